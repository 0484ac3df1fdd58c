// Satellite reports: the per-satellite record, out-of-range PRNs, the used-in-fix
// marks and the table redraws.
#include "link/tsip.h"
#include "receiver/dispatch.h"
#include "receiver/rcvr_state.h"
#include "screen/video.h"
#include "support/test_env.h"
#include "support/tsip_fields.h"
#include <cfenv>
#include <cstring>
#include <gtest/gtest.h>

class SatReports : public ::testing::Test {
  protected:
    void SetUp() override
    {
        test_reset();
        layout_medium();
    }
    void TearDown() override { test_reset(); }
};

static const int table = 12; // first row of the satellite table (header)

TEST_F(SatReports, SignalLevelsMarkTheTrackedSatellites)
{
    decode_report(0x47, fields().u8(2).u8(3).f32(45.5f).u8(17).f32(38.0f));
    EXPECT_EQ(tsip_error, 0);
    EXPECT_EQ(sat_info[3].tracked, 'G');
    EXPECT_EQ(sat_info[17].tracked, 'G');
    EXPECT_EQ(sat_info[3].sig_level, 45.5f);
    int tracked = 0;
    for (int prn = 1; prn <= 32; prn++) tracked += sat_info[prn].tracked != 0;
    EXPECT_EQ(tracked, 2);
    EXPECT_EQ(cells(table + 1, 0, 3), " 03");
    EXPECT_EQ(cells(table + 2, 0, 3), " 17");

    decode_report(0x47, fields().u8(1).u8(3).f32(44.0f));
    EXPECT_EQ(sat_info[17].tracked, 0);
    EXPECT_EQ(cells(table + 2, 0, 3), " ..");
}

TEST_F(SatReports, PrnAbove32GoesToEntryZero)
{
    sat_record before[33];
    memcpy(before, sat_info, sizeof before);
    decode_report(0x5C, fields().u8(40).u8(0).u8(0).u8(0).f32(30.0f).f32(0).f32(0.5f).f32(1.0f).bytes(4));
    EXPECT_EQ(tsip_error, 0);
    EXPECT_EQ(sat_info[0].sig_level, 30.0f);
    EXPECT_EQ(memcmp(before + 1, sat_info + 1, sizeof(sat_record) * 32), 0);
    decode_report(0x47, fields().u8(1).u8(0xFF).f32(20.0f));
    EXPECT_EQ(sat_info[0].sig_level, 20.0f);
    EXPECT_EQ(memcmp(before + 1, sat_info + 1, sizeof(sat_record) * 32), 0);
}

TEST_F(SatReports, TrackingStatusInDegrees)
{
    decode_report(0x5C, fields().u8(7).u8(0x10).u8(1).u8(1).f32(41.0f).f32(12.0f).f32(0.5f).f32(-1.0f).bytes(4));
    EXPECT_EQ(tsip_error, 0); // the stuffed slot byte read as one byte
    EXPECT_FLOAT_EQ(sat_info[7].elevation, 28.647890f);
    EXPECT_FLOAT_EQ(sat_info[7].azimuth, -57.295780f);
    EXPECT_EQ(sat_info[7].sig_level, 41.0f);
}

// A damaged angle far beyond a turn would overflow a float on its way to degrees (a
// math error of the pass) and is no angle: the report is refused whole.
TEST_F(SatReports, ADamagedAngleRefusesTheReportWithoutAMathError)
{
    decode_report(0x5C, fields().u8(7).u8(0x10).u8(1).u8(1).f32(41.0f).f32(12.0f).f32(0.5f).f32(-1.0f).bytes(4));
    for (float bad : {3.4e38f, -3.0e38f, 1e30f}) {
        feclearexcept(FE_ALL_EXCEPT);
        decode_report(0x5C, fields().u8(7).u8(0x10).u8(1).u8(1).f32(30.0f).f32(12.0f).f32(bad).f32(1.0f).bytes(4));
        EXPECT_EQ(fetestexcept(FE_DIVBYZERO | FE_OVERFLOW), 0) << bad;
        decode_report(0x5C, fields().u8(7).u8(0x10).u8(1).u8(1).f32(30.0f).f32(12.0f).f32(0.5f).f32(bad).bytes(4));
        EXPECT_EQ(fetestexcept(FE_DIVBYZERO | FE_OVERFLOW), 0) << bad;
        EXPECT_FLOAT_EQ(sat_info[7].elevation, 28.647890f) << bad;
        EXPECT_FLOAT_EQ(sat_info[7].azimuth, -57.295780f) << bad;
        EXPECT_EQ(sat_info[7].sig_level, 41.0f) << bad;
    }
}

TEST_F(SatReports, RawMeasurementAndEphemeris)
{
    decode_report(0x5A, fields().u8(9).f32(0.1f).f32(42.0f).f32(-321.5f).f32(1234.25f).f64(123456.0));
    EXPECT_EQ(sat_info[9].sig_level, 42.0f);
    EXPECT_EQ(sat_info[9].carrier, -321.5f);
    EXPECT_EQ(sat_info[9].doppler, 1234.25f);
    decode_report(0x5B, fields().u8(9).f32(0).u8(1).u8(2).f32(0).u8(3).f32(4.5f));
    EXPECT_EQ(tsip_error, 0);
    EXPECT_EQ(sat_info[9].accu, 4.5f);
}

TEST_F(SatReports, SelectionMarksUsedAndUnusedSatellites)
{
    decode_report(0x47, fields().u8(3).u8(5).f32(40.0f).u8(9).f32(35.0f).u8(12).f32(30.0f));
    // n = 4: 5 used, 9 listed unused, two values out of range
    decode_report(0x6D, fields().u8(0x44).f32(1).f32(1).f32(1).f32(1).u8(5).u8((uint8_t)-9).u8(40).u8((uint8_t)-40));
    EXPECT_EQ(tsip_error, 0);
    EXPECT_EQ(sat_info[5].used, 5);
    EXPECT_EQ(sat_info[9].used, -9);
    EXPECT_EQ(sat_info[12].used, 0);
    EXPECT_EQ(sat_count, 1);
    EXPECT_EQ(sats_used_mask, 1u << 4);
    EXPECT_EQ(screen_cell_colour(0, table + 1, 1), GREEN);  // PRN 5
    EXPECT_EQ(screen_cell_colour(0, table + 2, 1), YELLOW); // PRN 9

    // The next selection starts from a clean slate.
    decode_report(0x6D, fields().u8(0x14).f32(1).f32(1).f32(1).f32(1).u8(12));
    EXPECT_EQ(sat_info[5].used, 0);
    EXPECT_EQ(sat_info[12].used, 12);
    EXPECT_EQ(sat_change, 0x81);
}

TEST_F(SatReports, SatelliteSolutionFormats)
{
    fields f0 = fields().u8(0xA7).u8(0).u32(1000).f32(1e-3f).f32(0);
    for (int k = 0; k < 8; k++) f0.u8(k + 1).f32(1e-9f * (k + 1));
    decode_report(0x8F, f0);
    EXPECT_EQ(tsip_error, 0);
    EXPECT_FLOAT_EQ(sat_info[1].clock_bias, 1e-9f);
    EXPECT_FLOAT_EQ(sat_info[8].clock_bias, 8e-9f);

    fields f1 = fields().u8(0xA7).u8(1).u32(1000).u16(5).u16(0);
    for (int k = 0; k < 8; k++) f1.u8(k + 10).u16(k == 0 ? 25 : (uint16_t)-3);
    decode_report(0x8F, f1);
    EXPECT_EQ(tsip_error, 0);
    EXPECT_FLOAT_EQ(sat_info[10].clock_bias, 2.5e-9f);
    EXPECT_FLOAT_EQ(sat_info[11].clock_bias, -3e-10f);

    sat_record before[33];
    memcpy(before, sat_info, sizeof before);
    decode_report(0x8F, fields().u8(0xA7).u8(2).u32(1000));
    EXPECT_EQ(tsip_error, 0);
    EXPECT_EQ(memcmp(before, sat_info, sizeof before), 0);
}

TEST_F(SatReports, DamagedReportsDoNotRedraw)
{
    decode_report(0x47, fields().u8(2).u8(3).f32(45.5f).u8(17)); // one satellite short
    EXPECT_NE(tsip_error, 0);
    EXPECT_EQ(sat_info[3].tracked, 0); // nothing of a damaged report is taken
    EXPECT_EQ(sat_info[3].sig_level, 0.0f);
    EXPECT_EQ(cells(table, 0, 3), "   ");
}

TEST_F(SatReports, StatusReportsAreDropped)
{
    decode_report(0x49, fields().bytes(32, 1));
    EXPECT_EQ(tsip_error, 0);
    decode_report(0x59, fields().u8(3).bytes(32, 0));
    EXPECT_EQ(tsip_error, 0);
    EXPECT_EQ(bad_packets, 0u);
    EXPECT_EQ(cells(table, 0, 3), "   ");
}
