#include "support/tsip_fields.h"
#include "receiver/dispatch.h"
#include "frame/settings.h"
#include "logs/log.h"
#include "screen/video.h"
#include "support/test_env.h"
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

fields& fields::u8(int v)
{
    b.push_back((uint8_t)v);
    return *this;
}
fields& fields::u16(int v)
{
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
    return *this;
}
fields& fields::u32(uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) b.push_back((uint8_t)(v >> s));
    return *this;
}
fields& fields::f32(float v)
{
    uint32_t u;
    memcpy(&u, &v, 4);
    return u32(u);
}
fields& fields::f64(double v)
{
    uint64_t u;
    memcpy(&u, &v, 8);
    for (int s = 56; s >= 0; s -= 8) b.push_back((uint8_t)(u >> s));
    return *this;
}
fields& fields::bytes(int n, int v)
{
    for (int k = 0; k < n; k++) b.push_back((uint8_t)v);
    return *this;
}

std::vector<uint8_t> primary_frame(const primary_report& r)
{
    fields f;
    f.u8(0xAB).u32(r.tow).u16(r.week).u16(r.offset).u8(r.flags);
    f.u8(r.sec).u8(r.min).u8(r.hour).u8(r.day).u8(r.month).u16(r.year);
    return frame(0x8F, f.b);
}

std::vector<uint8_t> supp_frame(const supp_report& r)
{
    fields f;
    f.u8(0xAC).u8(r.rcvr_mode).u8(r.disc_mode).u8(r.survey).u32(r.holdover);
    f.u16(r.critical).u16(r.minor).u8(r.gps_status).u8(r.activity).u8(0).u8(0);
    f.f32(r.pps).f32(r.osc).u32(0x8000).f32(r.dac).f32(r.temp);
    f.f64(r.lat).f64(r.lon).f64(r.alt).bytes(8);
    return frame(0x8F, f.b);
}

void decode_report(uint8_t id, const fields& f)
{
    inject(frame(id, f.b));
    dispatch_report();
}

// The test log is a real file under its own name, so that the writer's hourly and
// time-reference reopens find it again.
static std::string test_log_path()
{
    return test_path("test.log");
}

void open_test_log()
{
    close_log();
    std::string path = test_log_path();
    remove(path.c_str());
    snprintf(log_name, sizeof log_name, "%s", path.c_str());
    open_log();
}

std::string test_log_text()
{
    if (log_file) fflush(log_file);
    std::string s;
    if (test_log_path() != log_name) return s; // this test opened none
    FILE* f = fopen(test_log_path().c_str(), "r");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

std::string test_log_events()
{
    std::string all = test_log_text(), s;
    for (size_t pos = 0; pos < all.size();) {
        size_t end = all.find('\n', pos);
        end = end == std::string::npos ? all.size() : end + 1;
        if (all.compare(pos, 2, "#!") == 0) s.append(all, pos, end - pos);
        pos = end;
    }
    return s;
}

void layout_medium()
{
    scr_width = 1024;
    scr_height = 768;
    text_cols = 128;
    text_rows = 48;
    plot_top = 468;
    plot_left = 0;
    plot_width = 1020;
    plot_height = 300;
    plot_row = 29;
    plot_col = 0;
    filter_row = 18;
    filter_col = 66;
    panel_top = 1;
    memset(blank_line, ' ', (size_t)text_cols);
    blank_line[text_cols] = 0;
}

std::string cells(int row, int col, int len)
{
    std::string s;
    for (int c = col; c < col + len; c++) {
        uint8_t ch = screen_cell_char(0, row, c);
        s += ch ? (char)ch : ' ';
    }
    return s;
}
