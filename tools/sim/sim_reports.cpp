#include "sim_reports.h"
#include "sim_family.h"
#include "sim_clock.h"
#include "sim_model.h"
#include "sim_opts.h"
#include "sim_sats.h"
#include <cmath>
#include <cstring>

static const uint8_t SW_VERSION[10] = {3, 0, 7, 12, 5, 11, 5, 6, 20, 5}; // app 3.0 12 Jul 05, core 11.5 20 Jun 05
static const uint16_t SERIAL_PREFIX = 45;
static const uint32_t SERIAL_NUMBER = 2123456;
static const double WGS84_A = 6378137.0;           // m
static const double WGS84_E2 = 0.00669437999014;   // first eccentricity squared

static void super(tsip_pkt* p, uint8_t sub)
{
    pkt_start(p, 0x8F);
    put_u8(p, sub);
}

void rep_primary_timing(tsip_pkt* p)
{
    ab_time t = model_time();
    super(p, 0xAB);
    put_u32(p, t.tow);
    put_u16(p, t.week);
    put_i16(p, t.utc_offset);
    put_u8(p, t.flags);
    put_u8(p, t.sec);
    put_u8(p, t.min);
    put_u8(p, t.hour);
    put_u8(p, t.day);
    put_u8(p, t.month);
    put_u16(p, t.year);
}

static uint32_t dac_code(double v)
{
    double c = (v - DAC_HW_MIN) / (DAC_HW_MAX - DAC_HW_MIN) * 1048576.0; // 20-bit DAC
    if (c < 0) c = 0;
    if (c > 1048575) c = 1048575;
    return (uint32_t)std::lround(c);
}

void rep_supplemental_timing(tsip_pkt* p)
{
    super(p, 0xAC);
    const bool disc = family().discipline, clock = family().clock_bias;
    put_u8(p, rx.rcvr_mode);
    put_u8(p, disc ? rx.disc_mode : 0);
    put_u8(p, rx.survey_pct);
    put_u32(p, disc ? rx.holdover_s : 0);
    put_u16(p, clock ? 0 : rx.critical);
    // Oscillator age, undisciplined and EEPROM are the oscillator models' bits.
    put_u16(p, clock ? (uint16_t)(rx.minor & ~0x0411) : rx.minor);
    put_u8(p, rx.gps_status);
    put_u8(p, disc ? rx.disc_activity : 0);
    put_u8(p, 0); // spare status
    put_u8(p, 0);
    const sim_family& f = family();
    if (f.clock_bias) {
        // The receiver's own free-running clock; no oscillator, no DAC.
        double bias, rate, quant;
        family_clock(rx.tick, &bias, &rate, &quant);
        put_single(p, (float)bias);
        put_single(p, (float)rate);
        put_u32(p, 0);
        put_single(p, 0.0f);
        put_single(p, (float)rx.temp_c);
        put_double(p, rx.lat);
        put_double(p, rx.lon);
        put_double(p, rx.alt);
        put_single(p, (float)quant);
        for (int i = 0; i < 4; i++) put_u8(p, 0); // reserved
        return;
    }
    put_single(p, (float)rx.pps_ns);
    put_single(p, (float)rx.osc_ppb);
    put_u32(p, dac_code(rx.dac_v));
    put_single(p, (float)rx.dac_v);
    put_single(p, (float)rx.temp_c);
    put_double(p, rx.lat);
    put_double(p, rx.lon);
    put_double(p, rx.alt);
    for (int i = 0; i < 8; i++) put_u8(p, 0); // spare
}

void rep_sat_solutions(tsip_pkt* p)
{
    super(p, 0xA7);
    put_u8(p, 0);
    put_u32(p, (uint32_t)model_tow());
    put_single(p, (float)(rx.x_ns * 1e-9));  // receiver clock bias, s
    put_single(p, (float)(rx.f_ppb * 1e-9)); // its rate, s/s
    int slots = 0;
    for (int i = 0; i < sky_n && slots < 8; i++) {
        if (!sky[i].used) continue;
        put_u8(p, sky[i].prn);
        put_single(p, (float)sky[i].clock_bias_s);
        slots++;
    }
    for (; slots < 8; slots++) {
        put_u8(p, 0);
        put_single(p, 0.0f);
    }
}

// Signal level in the unit the I/O options choose: dB-Hz, or amplitude measurement units.
static float level_of(const sim_sat* s)
{
    if (rx.io[3] & 0x08) return (float)s->snr_dbhz;
    return (float)std::pow(10.0, (s->snr_dbhz - 27.0) / 20.0);
}

void rep_signal_levels(tsip_pkt* p)
{
    pkt_start(p, 0x47);
    put_u8(p, (uint8_t)rx.tracked_count);
    for (int i = 0; i < sky_n; i++) {
        if (!sky[i].tracked) continue;
        put_u8(p, sky[i].prn);
        put_single(p, level_of(&sky[i]));
    }
}

void rep_sat_selection(tsip_pkt* p)
{
    int n = rx.tracked_count > 15 ? 15 : rx.tracked_count;
    int dim = rx.used_count >= 4 ? 4 : rx.used_count == 3 ? 3 : 0;
    pkt_start(p, 0x6D);
    put_u8(p, (uint8_t)(n << 4 | 0x08 | dim));
    double u = rx.used_count > 0 ? rx.used_count : 1;
    put_single(p, (float)(5.2 / std::sqrt(u)));  // PDOP
    put_single(p, (float)(2.9 / std::sqrt(u)));  // HDOP
    put_single(p, (float)(4.3 / std::sqrt(u)));  // VDOP
    put_single(p, (float)(2.4 / std::sqrt(u)));  // TDOP
    int listed = 0;
    for (int i = 0; i < sky_n && listed < n; i++) {
        if (!sky[i].tracked) continue;
        // Tracked but not in the fix: listed negated (a PRN above 127 cannot be).
        put_u8(p, (uint8_t)(sky[i].used || sky[i].prn > 127 ? sky[i].prn : -(int)sky[i].prn));
        listed++;
    }
}

void rep_track_status(tsip_pkt* p, int prn)
{
    int i = sat_index(prn);
    const sim_sat* s = i >= 0 ? &sky[i] : nullptr;
    bool tracked = s && s->tracked;
    pkt_start(p, 0x5C);
    put_u8(p, (uint8_t)prn);
    put_u8(p, (uint8_t)((i >= 0 ? i : 0) << 3)); // channel in bits 7-3, slot 0
    put_u8(p, tracked ? 1 : 0);                  // acquired
    put_u8(p, tracked && rx.time_known ? 1 : 0); // ephemeris
    put_single(p, tracked ? level_of(s) : 0.0f);
    put_single(p, (float)model_tow());
    put_single(p, s ? (float)(s->el_deg * M_PI / 180.0) : 0.0f);
    put_single(p, s ? (float)(s->az_deg * M_PI / 180.0) : 0.0f);
    put_u8(p, 0); // old measurement
    put_u8(p, tracked ? 1 : 0); // integer millisecond known
    put_u8(p, 0); // bad data
    put_u8(p, 0); // data collection
}

void rep_gnss_track_status(tsip_pkt* p, int prn, int channel)
{
    int i = sat_index(prn);
    const sim_sat* s = i >= 0 ? &sky[i] : nullptr;
    bool tracked = s && s->tracked;
    pkt_start(p, 0x5D);
    put_u8(p, (uint8_t)prn);
    put_u8(p, (uint8_t)channel);
    put_u8(p, tracked ? 1 : 0);            // acquired
    put_u8(p, s && s->used ? 1 : 0);       // in the position or time fix
    put_single(p, tracked ? level_of(s) : 0.0f);
    put_single(p, (float)model_tow());
    put_single(p, s ? (float)(s->el_deg * M_PI / 180.0) : 0.0f);
    put_single(p, s ? (float)(s->az_deg * M_PI / 180.0) : 0.0f);
    put_u8(p, 0);                          // old measurement
    put_u8(p, tracked ? 1 : 0);            // integer millisecond known
    put_u8(p, 0);                          // bad data
    put_u8(p, 0);                          // data collection
    put_u8(p, s && s->used ? 3 : 0);       // used for position and time
    put_u8(p, prn >= 120 ? 9 : 0);         // constellation: GPS, or SBAS
}

void rep_gnss_selection(tsip_pkt* p)
{
    int dim = rx.used_count >= 4 ? 4 : rx.used_count == 3 ? 3 : 0;
    pkt_start(p, 0x6C);
    put_u8(p, (uint8_t)(0x08 | dim));
    double u = rx.used_count > 0 ? rx.used_count : 1;
    put_single(p, (float)(5.2 / std::sqrt(u)));  // PDOP
    put_single(p, (float)(2.9 / std::sqrt(u)));  // HDOP
    put_single(p, (float)(4.3 / std::sqrt(u)));  // VDOP
    put_single(p, (float)(2.4 / std::sqrt(u)));  // TDOP
    int n = 0;
    for (int i = 0; i < sky_n; i++) n += sky[i].tracked && sky[i].used ? 1 : 0;
    put_u8(p, (uint8_t)n);
    for (int i = 0; i < sky_n; i++)
        if (sky[i].tracked && sky[i].used) put_u8(p, (uint8_t)sky[i].prn);
}

void rep_raw_data(tsip_pkt* p, int prn)
{
    int i = sat_index(prn);
    const sim_sat* s = i >= 0 ? &sky[i] : nullptr;
    pkt_start(p, 0x5A);
    put_u8(p, (uint8_t)prn);
    put_single(p, 1000.0f); // sample length, ms
    put_single(p, s && s->tracked ? level_of(s) : 0.0f);
    put_single(p, s ? (float)s->code_phase : 0.0f);
    put_single(p, s ? (float)s->doppler_hz : 0.0f);
    put_double(p, model_tow());
}

void rep_eph_status(tsip_pkt* p, int prn)
{
    int i = sat_index(prn);
    const sim_sat* s = i >= 0 ? &sky[i] : nullptr;
    double tow = model_tow();
    pkt_start(p, 0x5B);
    put_u8(p, (uint8_t)prn);
    put_single(p, (float)(tow - std::fmod(tow, 30.0))); // collection time
    put_u8(p, 0);                                       // health
    put_u8(p, s ? s->iode : 0);
    put_single(p, (float)(tow - std::fmod(tow, 7200.0))); // time of ephemeris
    put_u8(p, 0);                                        // fit interval flag
    put_single(p, s ? s->ura_m : 0.0f);
}

void rep_almanac_health(tsip_pkt* p)
{
    pkt_start(p, 0x49);
    for (int prn = 1; prn <= 32; prn++) put_u8(p, rx.almanac ? 0x00 : 0x3F);
}

void rep_sat_attributes(tsip_pkt* p, uint8_t op)
{
    pkt_start(p, 0x59);
    put_u8(p, op);
    for (int prn = 1; prn <= 32; prn++) {
        bool flag = op == 3 ? !rx.sat_enabled[prn] : !rx.sat_heed[prn];
        put_u8(p, flag ? 1 : 0);
    }
}

void rep_last_fix(tsip_pkt* p)
{
    pkt_start(p, 0x57);
    put_u8(p, rx.used_count >= 4 ? 1 : 0); // source: a regular fix, or none
    put_u8(p, 0);
    put_single(p, (float)model_tow());
    put_u16(p, (uint16_t)(rx.gps_s / 604800));
}

void rep_utc_params(tsip_pkt* p)
{
    int64_t week = rx.gps_s / SECS_PER_WEEK;
    int64_t lsf_week = week, dn = 1;
    int dt_lsf = rx.utc_offset;
    if (rx.leap_gps >= 0) {
        // The leap second ends the UTC day of the second before it.
        int64_t utc_day = (rx.leap_gps - 1 + GPS_EPOCH_UNIX - rx.utc_offset) / 86400;
        int64_t gps_day = utc_day - GPS_EPOCH_UNIX / 86400;
        lsf_week = gps_day / 7;
        dn = gps_day % 7 + 1;
        dt_lsf = rx.utc_offset + 1;
    }
    pkt_start(p, 0x58);
    put_u8(p, 2); // data out
    put_u8(p, 5); // UTC
    put_u8(p, 0);
    put_u8(p, 39);
    for (int i = 0; i < 13; i++) put_u8(p, 0);
    put_double(p, 0.0); // A0
    put_single(p, 0.0f); // A1
    put_i16(p, (int16_t)rx.utc_offset);
    put_single(p, 0.0f); // t_ot
    put_i16(p, (int16_t)week);
    put_i16(p, (int16_t)lsf_week);
    put_i16(p, (int16_t)dn);
    put_i16(p, (int16_t)dt_lsf);
}

void rep_sw_version(tsip_pkt* p)
{
    pkt_start(p, 0x45);
    put_bytes(p, SW_VERSION, 10);
}

void rep_health(tsip_pkt* p)
{
    pkt_start(p, 0x46);
    put_u8(p, rx.gps_status);
    uint8_t err = 0;
    if (rx.inj_minor & 0x0002) err |= 0x10;        // antenna feed line fault: open
    if (rx.inj_minor & 0x0004) err |= 0x30;        // ... short
    put_u8(p, err);
}

void rep_machine_id(tsip_pkt* p)
{
    pkt_start(p, 0x4B);
    put_u8(p, opts.model >= 0 ? family().machine_id : 0x5A);
    put_u8(p, rx.almanac ? 0x00 : 0x08); // almanac not complete
    put_u8(p, 0x01);                     // super-packets supported
}

static void put_text(tsip_pkt* p, const char* s)
{
    int n = (int)strlen(s);
    put_u8(p, (uint8_t)n);
    put_bytes(p, (const uint8_t*)s, n);
}

void rep_fw_version(tsip_pkt* p)
{
    pkt_start(p, 0x1C);
    put_u8(p, 0x81);
    put_u8(p, 0);  // reserved
    put_u8(p, 3);  // major
    put_u8(p, 0);  // minor
    put_u8(p, 1);  // build
    put_u8(p, 7);  // month
    put_u8(p, 12); // day
    put_u16(p, 2005);
    put_text(p, opts.model >= 0 ? family().product : "Thunderbolt simulated firmware");
}

void rep_hw_version(tsip_pkt* p)
{
    pkt_start(p, 0x1C);
    put_u8(p, 0x83);
    put_u32(p, SERIAL_NUMBER);
    put_u8(p, 12); // build day
    put_u8(p, 7);  // month
    put_u16(p, 2005);
    put_u8(p, 14); // hour
    put_u16(p, opts.model >= 0 ? family().hw_code : SERIAL_PREFIX);
    put_text(p, opts.model >= 0 ? family().product : "Thunderbolt GPSDO simulator");
}

void rep_io_options(tsip_pkt* p)
{
    pkt_start(p, 0x55);
    put_bytes(p, rx.io, 4);
}

void rep_filter_config(tsip_pkt* p)
{
    pkt_start(p, 0x70);
    put_bytes(p, rx.filt, 4);
}

void rep_rcvr_config(tsip_pkt* p)
{
    pkt_start(p, 0xBB);
    put_u8(p, 0x00);  // sub-code
    put_u8(p, 7);     // receiver mode: overdetermined clock
    put_u8(p, 0);     // reserved
    put_u8(p, 4);     // dynamics: stationary
    put_u8(p, 0);     // reserved
    put_single(p, (float)(10.0 * M_PI / 180.0)); // elevation mask, rad
    put_single(p, 4.0f);                          // signal mask
    put_single(p, 12.0f);                         // PDOP mask
    put_single(p, 8.0f);                          // PDOP switch
    put_u8(p, 0);
    put_u8(p, 0);
    for (int i = 0; i < 17; i++) put_u8(p, 0);
}

void rep_eeprom_status(tsip_pkt* p)
{
    pkt_start(p, 0x5F);
    put_u8(p, 0x11);
    put_u16(p, 0x0000); // every segment good
}

void rep_datum(tsip_pkt* p)
{
    super(p, 0x15);
    put_u16(p, 0); // WGS-84
    put_double(p, 0.0);
    put_double(p, 0.0);
    put_double(p, 0.0);
    put_double(p, WGS84_A);
    put_double(p, WGS84_E2);
}

void rep_mfg_params(tsip_pkt* p)
{
    super(p, 0x41);
    put_u16(p, SERIAL_PREFIX);
    put_u32(p, SERIAL_NUMBER);
    put_u8(p, 5);  // build year - 2000
    put_u8(p, 7);  // month
    put_u8(p, 12); // day
    put_u8(p, 14); // hour
    put_single(p, 0.0f); // oscillator offset at build
    put_u16(p, 0);       // test code
}

void rep_prod_params(tsip_pkt* p)
{
    super(p, 0x42);
    put_u8(p, 0);
    put_u8(p, 0);
    put_u16(p, SERIAL_PREFIX);
    put_u32(p, SERIAL_NUMBER);
    put_u32(p, 1234567); // production number
    put_u16(p, 0);
    put_u16(p, 0x5A);    // machine id
    put_u16(p, 0);
}

void rep_pps_config(tsip_pkt* p)
{
    super(p, 0x4A);
    put_u8(p, rx.pps_enable);
    put_u8(p, 0);
    put_u8(p, rx.pps_polarity);
    put_double(p, rx.pps_delay_s);
    put_single(p, rx.pps_threshold);
}

void rep_dac(tsip_pkt* p)
{
    super(p, 0xA0);
    put_u32(p, dac_code(rx.dac_v));
    put_single(p, (float)rx.dac_v);
    put_u8(p, 20); // resolution, bits
    put_u8(p, 0);  // data format: offset binary
    put_single(p, (float)DAC_HW_MIN);
    put_single(p, (float)DAC_HW_MAX);
}

void rep_osc_sense(tsip_pkt* p)
{
    super(p, 0xA1);
    put_u8(p, rx.osc_edge);
}

void rep_timing_mode(tsip_pkt* p)
{
    super(p, 0xA2);
    put_u8(p, rx.timing_mode);
}

void rep_packet_mask(tsip_pkt* p)
{
    super(p, 0xA5);
    put_u16(p, rx.mask0);
    put_u16(p, rx.mask1);
}

bool rep_disc_params(tsip_pkt* p, uint8_t type)
{
    super(p, 0xA8);
    put_u8(p, type);
    switch (type) {
    case 0:
        put_single(p, rx.time_constant);
        put_single(p, rx.damping);
        return true;
    case 1:
        put_single(p, rx.osc_gain);
        put_single(p, rx.min_dac);
        put_single(p, rx.max_dac);
        return true;
    case 2:
        put_single(p, rx.jam_thresh);
        put_single(p, rx.max_freq);
        return true;
    case 3:
        put_single(p, rx.initial_dac);
        return true;
    default:
        return false;
    }
}

void rep_survey_params(tsip_pkt* p)
{
    super(p, 0xA9);
    put_u8(p, rx.survey_enable);
    put_u8(p, rx.survey_save);
    put_u32(p, rx.survey_len);
    if (family().long_a9) { // the SMT 360 family's two limits in place of the reserved word
        put_single(p, 100.0f);
        put_single(p, 100.0f);
        return;
    }
    put_u32(p, 0);
}

void rep_unparsable(tsip_pkt* p, const uint8_t* cmd, int len)
{
    pkt_start(p, 0x13);
    put_bytes(p, cmd, len > 64 ? 64 : len);
}

static void ecef(double* x, double* y, double* z)
{
    double sl = std::sin(rx.lat), cl = std::cos(rx.lat);
    double n = WGS84_A / std::sqrt(1.0 - WGS84_E2 * sl * sl);
    *x = (n + rx.alt) * cl * std::cos(rx.lon);
    *y = (n + rx.alt) * cl * std::sin(rx.lon);
    *z = (n * (1.0 - WGS84_E2) + rx.alt) * sl;
}

bool rep_fix(tsip_pkt* p, int which)
{
    uint8_t pos = rx.io[0], vel = rx.io[1];
    bool dbl = pos & 0x10;
    float tow = (float)model_tow();
    float bias_m = (float)(rx.x_ns * 0.299792458); // clock bias as a range, m
    int k = 0;
    if ((pos & 0x02) && which == k++) {
        if (dbl) {
            pkt_start(p, 0x84);
            put_double(p, rx.lat);
            put_double(p, rx.lon);
            put_double(p, rx.alt);
            put_double(p, bias_m);
        } else {
            pkt_start(p, 0x4A);
            put_single(p, (float)rx.lat);
            put_single(p, (float)rx.lon);
            put_single(p, (float)rx.alt);
            put_single(p, bias_m);
        }
        put_single(p, tow);
        return true;
    }
    if ((pos & 0x01) && which == k++) {
        double x, y, z;
        ecef(&x, &y, &z);
        if (dbl) {
            pkt_start(p, 0x83);
            put_double(p, x);
            put_double(p, y);
            put_double(p, z);
            put_double(p, bias_m);
        } else {
            pkt_start(p, 0x42);
            put_single(p, (float)x);
            put_single(p, (float)y);
            put_single(p, (float)z);
        }
        put_single(p, tow);
        return true;
    }
    for (int kind = 0; kind < 2; kind++) {
        if (!(vel & (kind == 0 ? 0x02 : 0x01)) || which != k++) continue;
        pkt_start(p, kind == 0 ? 0x56 : 0x43);
        put_single(p, 0.0f); // a fixed antenna does not move
        put_single(p, 0.0f);
        put_single(p, 0.0f);
        put_single(p, (float)(rx.f_ppb * 0.299792458)); // clock bias rate, m/s
        put_single(p, tow);
        return true;
    }
    return false;
}
