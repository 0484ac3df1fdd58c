// The deviation tables of a console fed by the simulator: after twenty simulated
// minutes both tables stand at the top right with one row per tau of the ladder that
// the sample count allows.
#include "harness.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Rows of an overlapping ADEV table over n samples: taus 1, 2, 5, 10, ... with n - 2 tau >= 4.
int adev_rows(long n)
{
    int rows = 0;
    for (long m = 1; n - 2 * m >= 4; rows++) {
        long d = m, p = 1;
        while (d >= 10) {
            d /= 10;
            p *= 10;
        }
        m = d == 2 ? 5 * p : 2 * d * p;
    }
    return rows;
}

// Screen column of byte pos of a snapshot row (UTF-8: the degree sign and the arrows
// take more than one byte).
size_t column_of(const std::string& row, size_t pos)
{
    size_t col = 0;
    for (size_t i = 0; i < pos && i < row.size(); i++) col += ((unsigned char)row[i] & 0xC0) != 0x80;
    return col;
}

// Header row of a series' table (at column 87) and its sample count; -1 when absent.
int find_table(const std::vector<std::string>& rows, const std::string& series, long* points)
{
    std::string head = series + " OADEV over ";
    for (size_t r = 0; r < rows.size(); r++) {
        size_t p = rows[r].find(head);
        if (p != std::string::npos && column_of(rows[r], p) == 87) {
            *points = atol(rows[r].c_str() + p + head.size());
            return (int)r;
        }
    }
    return -1;
}

// Table rows under a header: "tau" at column 93 (the row text starts at column 84).
int rows_below(const std::vector<std::string>& rows, int head)
{
    int n = 0;
    for (size_t r = head + 1; r < rows.size(); r++, n++) {
        size_t p = rows[r].find(" tau  ");
        if (p == std::string::npos || column_of(rows[r], p) != 92) break;
    }
    return n;
}

} // namespace

TEST(StatsWithSim, BothTablesAfterTwentyMinutes)
{
    e2e_case c;
    c.sim_args = {"--locked", "--speed=50", "--seconds=1200", "--seed=5"};
    c.snapshot = "screen.txt";
    c.timeout_ms = 120000;
    e2e_result r = run_console_with_sim(c);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> rows = e2e_lines(r.snapshot);
    long pps_points = 0, osc_points = 0;
    int pps = find_table(rows, "PPS", &pps_points), osc = find_table(rows, "OSC", &osc_points);
    ASSERT_EQ(pps, 0) << r.snapshot;
    // The default queue of 33000 samples reserves 13 rows per table.
    ASSERT_EQ(osc, 14) << r.snapshot;
    EXPECT_GT(pps_points, 1000);
    EXPECT_LE(pps_points, 1200);
    EXPECT_EQ(osc_points, pps_points);
    EXPECT_EQ(rows_below(rows, pps), adev_rows(pps_points)) << r.snapshot;
    EXPECT_EQ(rows_below(rows, osc), adev_rows(osc_points)) << r.snapshot;
    size_t first = rows[pps + 1].find("       1 tau  ");
    ASSERT_NE(first, std::string::npos) << r.snapshot;
    EXPECT_EQ(column_of(rows[pps + 1], first), 84u);
    EXPECT_NE(rows[pps + 1].find("(n=" + std::to_string(pps_points - 2) + ")"), std::string::npos) << r.snapshot;
}
