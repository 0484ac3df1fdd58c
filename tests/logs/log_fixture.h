// What the log tests share: clean state with queues, scratch files, the sample
// variables set in one call, and the queue filled with one-second entries.
#pragma once
#include "frame/settings.h"
#include "logs/log.h"
#include "queues/queues.h"
#include "receiver/rcvr_state.h"
#include "screen/video.h"
#include "support/test_env.h"
#include "support/tsip_fields.h"
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        test_reset();
        test_alloc_queues();
        layout_medium();
    }
    void TearDown() override
    {
        test_reset();
        for (const std::string& p : made) remove(p.c_str());
    }
    // A scratch file name of this test, removed at its end.
    std::string scratch(const std::string& name)
    {
        std::string p = test_path(name);
        remove(p.c_str());
        made.push_back(p);
        return p;
    }
    std::string write_file(const std::string& name, const std::string& text)
    {
        std::string p = scratch(name);
        FILE* f = fopen(p.c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return p;
    }
    std::vector<std::string> made;
};

// The file as another process sees it (nothing is flushed for the reader).
inline std::string file_text(const std::string& path)
{
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

inline std::vector<std::string> text_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

inline int count_prefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    int n = 0;
    for (const std::string& l : lines) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// Data lines of a log, and its header time lines.
inline std::vector<std::string> data_lines(const std::vector<std::string>& lines)
{
    std::vector<std::string> d;
    for (const std::string& l : lines)
        if (!l.empty() && l[0] != '#') d.push_back(l);
    return d;
}

inline int header_count(const std::vector<std::string>& lines)
{
    int n = 0;
    for (const std::string& l : lines) n += l.compare(0, 3, "#  ") == 0 && l.find(" - interval ") != std::string::npos;
    return n;
}

inline void set_time(int h, int m, int s, int day = 1, int month = 3, int year = 2026)
{
    time_hour = (uint8_t)h;
    time_min = (uint8_t)m;
    time_sec = (uint8_t)s;
    time_day = (uint16_t)day;
    time_month = (uint16_t)month;
    time_year = (uint16_t)year;
}

// Plot-queue entries of one second each from h:m:s on, with values that vary; the
// entries get the current time_flags and the counted satellites.
inline void fill_queue(int count, int h, int m, int s)
{
    for (int k = 0; k < count; k++) {
        int t = h * 3600 + m * 60 + s + k;
        set_time(t / 3600 % 24, t / 60 % 60, t % 60, 1 + t / 86400);
        pps_offset = 10.0f + (float)(k % 17) * 0.25f;
        osc_offset = -0.002f + (float)(k % 5) * 0.001f;
        dac_voltage = 0.25f + (float)(k % 3) * 1e-4f;
        temperature = 40.0f + (float)(k % 7) * 0.125f;
        sat_count = (int16_t)(6 + k % 5);
        update_plot_q(0);
    }
}

// The plot queue's entries, oldest first.
inline std::vector<plot_entry> queue_entries()
{
    std::vector<plot_entry> v;
    for (int32_t i = plot_q_out; i != plot_q_in; i = (i + 1) % plot_q_size) v.push_back(get_plot_q(i));
    return v;
}
