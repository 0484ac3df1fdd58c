// Satellite reports: the per-satellite values of the satellite table. A PRN outside
// the table's range lands in entry 0, which is never shown.
#include "link/tsip.h"
#include "receiver/panels.h"
#include "receiver/rcvr_state.h"
#include "receiver/reports.h"

static const double rad_to_deg = 57.29577951308238;

static uint8_t rd_u8() { return (uint8_t)(tsip_byte() & 0xFF); }
static int sat_index(uint8_t prn) { return prn > 32 ? 0 : prn; }

void decode_signal_levels()
{
    for (int prn = 1; prn <= 32; prn++) sat_info[prn].tracked = 0;
    int count = rd_u8();
    for (int k = 0; k < count; k++) {
        sat_record& s = sat_info[sat_index(rd_u8())];
        s.sig_level = (float)tsip_single();
        s.tracked = 'G';
    }
    tsip_end();
    if (tsip_error) return;
    draw_sat_panel();
}

void decode_almanac_health()
{
    for (int k = 0; k < 32; k++) (void)tsip_byte();
    tsip_end();
}

void decode_sat_enable()
{
    for (int k = 0; k < 33; k++) (void)tsip_byte(); // operation, one byte per PRN
    tsip_end();
}

void decode_raw_data()
{
    sat_record& s = sat_info[sat_index(rd_u8())];
    (void)tsip_single(); // sample length
    s.sig_level = (float)tsip_single();
    s.carrier = (float)tsip_single();
    s.doppler = (float)tsip_single();
    (void)tsip_double(); // measurement time
    tsip_end();
    if (tsip_error) return;
    draw_sat_panel();
}

void decode_eph_status()
{
    sat_record& s = sat_info[sat_index(rd_u8())];
    (void)tsip_single();
    (void)tsip_byte();
    (void)tsip_byte();
    (void)tsip_single();
    (void)tsip_byte();
    s.accu = (float)tsip_single();
    tsip_end();
}

void decode_track_status()
{
    sat_record& s = sat_info[sat_index(rd_u8())];
    for (int k = 0; k < 3; k++) (void)tsip_byte(); // slot and channel, acquisition, ephemeris
    s.sig_level = (float)tsip_single();
    (void)tsip_single(); // last measurement time
    s.elevation = (float)(tsip_single() * rad_to_deg);
    s.azimuth = (float)(tsip_single() * rad_to_deg);
    for (int k = 0; k < 4; k++) (void)tsip_byte();
    tsip_end();
    if (tsip_error) return;
    draw_sat_panel();
}

void decode_sat_selection()
{
    int n = rd_u8() >> 4;
    for (int k = 0; k < 4; k++) (void)tsip_single(); // dilutions of precision
    for (int prn = 1; prn <= 32; prn++) sat_info[prn].used = 0;
    for (int k = 0; k < n; k++) {
        int p = (int8_t)rd_u8();
        if (p > 32 || p < -32) p = 0;
        // A negative PRN is listed but not used in the fix.
        if (p >= 0)
            sat_info[p].used = (int16_t)p;
        else
            sat_info[-p].used = (int16_t)p;
    }
    tsip_end();
    if (tsip_error) return;
    draw_sat_panel();
}

void decode_sat_solutions()
{
    uint8_t format = rd_u8();
    (void)tsip_dword(); // time of week
    if (format == 0) {
        (void)tsip_single(); // the receiver's own clock bias and rate
        (void)tsip_single();
    } else if (format == 1) {
        (void)tsip_word();
        (void)tsip_word();
    }
    if (format == 0 || format == 1) {
        for (int k = 0; k < 8; k++) {
            sat_record& s = sat_info[sat_index(rd_u8())];
            if (format == 0)
                s.clock_bias = (float)tsip_single();
            else
                s.clock_bias = (float)((int16_t)tsip_word() * 0.0000000001);
        }
    }
    tsip_end();
}
