// The receive ring: capacity, the overrun rule and order across the wrap.
#include "link/com.h"
#include "support/test_env.h"
#include <gtest/gtest.h>

class Ring : public ::testing::Test {
  protected:
    void SetUp() override { test_reset(); }
    void TearDown() override { test_reset(); }
};

TEST_F(Ring, HoldsAtMost4095Bytes)
{
    for (int i = 0; i < 4095; i++) com_rx_byte((uint8_t)i);
    EXPECT_TRUE(com_q_ready());
    EXPECT_EQ(com_errors.load(), 0u);
    EXPECT_EQ(com_q_space(), 0);
    for (int i = 0; i < 4095; i++) ASSERT_EQ(com_q_read(), i & 0xFF);
    EXPECT_FALSE(com_q_ready());
}

TEST_F(Ring, The4096thByteLosesTheHeldBytes)
{
    for (int i = 0; i < 4096; i++) com_rx_byte((uint8_t)i);
    EXPECT_FALSE(com_q_ready());
    EXPECT_EQ(com_errors.load(), 1u);
    com_rx_byte(0x77); // reading resumes with the next byte that arrives
    EXPECT_EQ(com_q_read(), 0x77);
}

TEST_F(Ring, ReadsInArrivalOrderAcrossTheWrap)
{
    for (int i = 0; i < 4000; i++) com_rx_byte(0);
    for (int i = 0; i < 4000; i++) com_q_read();
    for (int i = 0; i < 200; i++) com_rx_byte((uint8_t)(i + 1));
    EXPECT_LT(com_q_in.load(), com_q_out.load()); // the indices wrapped
    for (int i = 0; i < 200; i++) ASSERT_EQ(com_q_read(), (i + 1) & 0xFF);
    EXPECT_EQ(com_errors.load(), 0u);
}

TEST_F(Ring, EmptyReadGivesUpOnBreak)
{
    com_read_timeout_ms = 60000;
    break_flag = 1;
    EXPECT_EQ(com_q_read(), -1);
}
