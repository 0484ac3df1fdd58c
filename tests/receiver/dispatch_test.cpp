// The dispatcher: one packet per call, routing of dropped ids and resynchronisation.
#include "link/com.h"
#include "link/tsip.h"
#include "receiver/dispatch.h"
#include "receiver/rcvr_state.h"
#include "support/test_env.h"
#include <gtest/gtest.h>

class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override { test_reset(); }
    void TearDown() override { test_reset(); }
};

TEST_F(Dispatch, UnparsableNoticeIsDroppedWithItsId)
{
    inject(frame(0x13, {0x8E}));
    inject(frame(0x41, {0x01, 0x02}));
    dispatch_report();
    EXPECT_EQ(packet_count, 1u);
    EXPECT_EQ(msg_id, 0x13);
    dispatch_report();
    EXPECT_EQ(packet_count, 2u);
    EXPECT_EQ(msg_id, 0x41);
    EXPECT_EQ(bad_packets, 0u);
    EXPECT_FALSE(com_q_ready());
}

TEST_F(Dispatch, StrayByteCountsBadAndResynchronises)
{
    inject({0x55});
    inject(frame(0x41, {0x01}));
    inject(frame(0x41, {0x02}));
    dispatch_report(); // the stray byte, skipped to the end of the first packet
    EXPECT_EQ(bad_packets, 1u);
    EXPECT_EQ(packet_count, 0u);
    dispatch_report();
    EXPECT_EQ(packet_count, 1u);
    EXPECT_FALSE(com_q_ready());
}

TEST_F(Dispatch, StrayByteAfterADroppedPacketCountsOnce)
{
    inject(frame(0x41, {0x01}));
    inject({0x55});
    inject(frame(0x41, {0x02}));
    dispatch_report();
    EXPECT_EQ(tsip_error, 0);
    dispatch_report();
    EXPECT_EQ(bad_packets, 1u);
}

TEST_F(Dispatch, DroppedPacketEndsAtTheFirstPacketEnd)
{
    // Doubled DLEs and a stray DLE-id pair inside do not end it; DLE ETX does.
    inject({0x10, 0x41, 0x10, 0x10, 0x10, 0x47, 0x05, 0x10, 0x03});
    inject(frame(0x42, {0x00}));
    dispatch_report();
    EXPECT_EQ(bad_packets, 0u);
    dispatch_report();
    EXPECT_EQ(msg_id, 0x42);
    EXPECT_EQ(packet_count, 2u);
    EXPECT_FALSE(com_q_ready());
}

TEST_F(Dispatch, UnlistedSuperPacketIsDropped)
{
    inject(frame(0x8F, {0x77, 0x01, 0x02}));
    dispatch_report();
    EXPECT_EQ(subcode, 0x77);
    EXPECT_EQ(packet_count, 1u);
    EXPECT_EQ(bad_packets, 0u);
    EXPECT_FALSE(com_q_ready());
}
