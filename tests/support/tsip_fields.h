// Field encoders for building report packets in tests (most significant byte
// first, as the receiver sends them), and helpers to read what the console wrote.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct fields {
    std::vector<uint8_t> b;
    fields& u8(int v);
    fields& u16(int v);
    fields& u32(uint32_t v);
    fields& f32(float v);
    fields& f64(double v);
    fields& bytes(int n, int v = 0);
};

// A primary timing report (0x8F-AB) and a supplemental one (0x8F-AC), as frames.
struct primary_report {
    uint32_t tow = 520351;
    int week = 1849;
    int offset = 16;
    int flags = 0x03;
    int sec = 15, min = 32, hour = 0, day = 20, month = 6, year = 2015;
};
std::vector<uint8_t> primary_frame(const primary_report& r);

struct supp_report {
    int rcvr_mode = 7, disc_mode = 0, survey = 100;
    uint32_t holdover = 0;
    int critical = 0, minor = 0, gps_status = 0, activity = 0;
    float pps = 7.5f, osc = 0.02f;
    float dac = 0.8894f, temp = 42.75f;
    double lat = -0.6594, lon = 2.5329, alt = 157.55;
};
std::vector<uint8_t> supp_frame(const supp_report& r);

// Feeds one report of id with the given fields and decodes it.
void decode_report(uint8_t id, const fields& f);

// A log file the console writes into (log_file, opened by open_log under a scratch
// name), and what it holds so far.
void open_test_log();
std::string test_log_text();
// Only its "#!" event lines.
std::string test_log_events();

// Geometry of the medium screen (1024 x 768), as the layout gives it.
void layout_medium();
// Text of `len` cells from (row, col) of page 0.
std::string cells(int row, int col, int len);
