// Version, configuration and position reports: the values the panels and keys need,
// the version and manufacturing lines, the PPS and filter settings, and the reports
// that are read only so that the packet end is found.
#include "frame/settings.h"
#include "link/tsip.h"
#include "receiver/changes.h"
#include "receiver/model.h"
#include "receiver/rcvr_state.h"
#include "receiver/reports.h"
#include <cstdio>
#include <cstring>

static uint8_t rd_u8() { return (uint8_t)(tsip_byte() & 0xFF); }
static void skip_bytes(int n)
{
    for (int k = 0; k < n; k++) (void)tsip_byte();
}
static void skip_singles(int n)
{
    for (int k = 0; k < n; k++) (void)tsip_single();
}
static void skip_doubles(int n)
{
    for (int k = 0; k < n; k++) (void)tsip_double();
}

void ident_layout()
{
    ident_seen = 1;
    tell(CHANGE_IDENTITY);
}

static void show_mfg(unsigned hour, unsigned day, unsigned month, unsigned year, unsigned code, uint32_t serial)
{
    rcvr_serial_number = serial;
    const mfg_note note{hour, day, month, year, code, serial};
    tell(CHANGE_MFG, 0, &note);
}

void decode_version_1c()
{
    subcode = rd_u8();
    if (subcode == 0x81) { // firmware version
        firmware_ident f{};
        (void)rd_u8(); // reserved
        f.major = rd_u8();
        f.minor = rd_u8();
        f.build = rd_u8();
        f.month = rd_u8();
        f.day = rd_u8();
        f.year = tsip_word();
        int len = rd_u8();
        for (int k = 0; k < len; k++) {
            int c = tsip_byte() & 0xFF;
            if (k < (int)sizeof f.product - 1) f.product[k] = (char)(c >= 0x20 && c < 0x7F ? c : '?');
        }
        tsip_end();
        if (tsip_error) return;
        f.seen = 1;
        fw_ident = f;
        ident_layout();
    } else if (subcode == 0x83) { // hardware version
        uint32_t serial = tsip_dword();
        uint8_t day = rd_u8();
        uint8_t month = rd_u8();
        uint16_t year = tsip_word();
        uint8_t hour = rd_u8();
        uint16_t code = tsip_word();
        skip_bytes(rd_u8()); // id text
        tsip_end();
        if (tsip_error) return;
        ident_layout();
        model_hw_code_seen(code);
        show_mfg(hour, day, month, year, code, serial);
    } else {
        tsip_end();
        if (tsip_error) return;
        ident_layout();
    }
}

void decode_sw_version()
{
    uint8_t v[10]; // application major, minor, month, day, year-2000; the same of the GPS core
    for (uint8_t& b : v) b = rd_u8();
    tsip_end();
    if (tsip_error) return;

    snprintf(rcvr_firmware, sizeof rcvr_firmware, "%u.%u", (unsigned)v[0], (unsigned)v[1]);
    tell(CHANGE_SW_VERSION, 0, v);
}

void decode_health()
{
    skip_bytes(2); // status, error code
    tsip_end();
    if (tsip_error) return;
    ident_layout();
}

void decode_machine_id()
{
    uint8_t id = rd_u8();
    skip_bytes(2); // status bytes
    tsip_end();
    if (tsip_error) return;
    ident_layout();
    model_machine_id_seen(id);
}

void decode_lla_fix()
{
    double la = tsip_single(), lo = tsip_single(), al = tsip_single();
    skip_singles(2);
    tsip_end();
    if (tsip_error) return;
    lat = la;
    lon = lo;
    alt = al;
    tell(CHANGE_POSITION);
}

void decode_lla_fix_double()
{
    double la = tsip_double(), lo = tsip_double(), al = tsip_double();
    skip_doubles(1);
    skip_singles(1);
    tsip_end();
    if (tsip_error) return;
    lat = la;
    lon = lo;
    alt = al;
    tell(CHANGE_POSITION);
}

void decode_io_options()
{
    skip_bytes(3);
    uint8_t aux = rd_u8();
    tsip_end();
    if (tsip_error) return;
    snprintf(sig_units, sizeof sig_units, "%s", (aux & 0x08) ? "dB " : "AMU");
}

void decode_filter_config()
{
    uint8_t pv = rd_u8(), stat = rd_u8(), alt_f = rd_u8(), kalman = rd_u8();
    tsip_end();
    if (tsip_error) return;
    filter_pv = pv;
    filter_static = stat;
    filter_alt = alt_f;
    filter_kalman = kalman;
    tell(CHANGE_FILTERS);
}

void decode_mfg_params()
{
    uint16_t prefix = tsip_word();
    uint32_t serial = tsip_dword();
    uint8_t year = rd_u8();
    uint8_t month = rd_u8();
    uint8_t day = rd_u8();
    uint8_t hour = rd_u8();
    skip_singles(1);
    (void)tsip_word();
    tsip_end();
    if (tsip_error) return;
    show_mfg(hour, day, month, year + 2000u, prefix, serial);
}

void decode_pps_config()
{
    uint8_t enabled = rd_u8();
    (void)rd_u8();
    uint8_t polarity = rd_u8();
    double delay = tsip_double();
    skip_singles(1);
    tsip_end();
    if (tsip_error) return;
    pps_enabled = enabled;
    pps_polarity = polarity;
    pps_delay = delay;
    tell(CHANGE_PPS_CONFIG);
}

void decode_osc_sense()
{
    uint8_t edge = rd_u8();
    tsip_end();
    if (!tsip_error) osc_polarity = edge;
}

void decode_timing_mode()
{
    uint8_t mode = rd_u8();
    tsip_end();
    if (!tsip_error) timing_mode = mode;
}

void decode_disc_params()
{
    uint8_t type = rd_u8();
    float v[3] = {0.0f, 0.0f, 0.0f};
    int n = type == 0 || type == 2 ? 2 : type == 1 ? 3 : type == 3 ? 1 : 0;
    for (int k = 0; k < n; k++) v[k] = (float)tsip_single();
    tsip_end();
    if (tsip_error) return;
    switch (type) {
    case 0:
        time_constant = v[0];
        damping = v[1];
        break;
    case 1:
        osc_gain = v[0];
        min_dac_volts = v[1];
        max_dac_volts = v[2];
        break;
    case 2:
        jam_sync_thresh = v[0];
        max_freq_offset = v[1];
        break;
    case 3: initial_dac = v[0]; break;
    default: break;
    }
}

void decode_survey_params()
{
    (void)rd_u8(); // enable
    uint8_t save = rd_u8();
    uint32_t length = tsip_dword();
    if (rcvr_model == MODEL_RES_SMT360 || rcvr_model == MODEL_ICM_SMT360)
        skip_singles(2); // the SMT 360 family's two limits in place of the reserved word
    else
        (void)tsip_dword();
    tsip_end();
    if (tsip_error) return;
    survey_save = save;
    survey_length = length;
}

// Reports read and dropped.

void decode_xyz_fix()
{
    skip_singles(4);
    tsip_end();
}

void decode_xyz_velocity()
{
    skip_singles(5);
    tsip_end();
}

void decode_enu_velocity()
{
    skip_singles(5);
    tsip_end();
}

void decode_last_fix_info()
{
    skip_bytes(2);
    skip_singles(1);
    (void)tsip_word();
    tsip_end();
}

// Only the UTC parameters (type 5) are kept; the other system data is dropped.
void decode_gps_system_data()
{
    uint8_t op = rd_u8();
    uint8_t type = rd_u8();
    skip_bytes(1); // PRN
    uint8_t len = rd_u8();
    if (op != 2 || type != 5 || len != 39) {
        skip_bytes(len);
        tsip_end();
        return;
    }
    skip_bytes(13);
    skip_doubles(1); // A0
    skip_singles(1); // A1
    int16_t dt_ls = (int16_t)tsip_word();
    skip_singles(1); // t_ot
    (void)tsip_word(); // WN_t
    uint16_t wn_lsf = tsip_word();
    uint16_t dn = tsip_word();
    int16_t dt_lsf = (int16_t)tsip_word();
    tsip_end();
    // Kept only when they agree with the timing report's offset and announce at most
    // one second: a time server must not act on a misread report.
    if (tsip_error || utc_offset == -32768 || dt_ls != utc_offset || dn < 1 || dn > 7 || dt_lsf - dt_ls > 1 ||
        dt_ls - dt_lsf > 1)
        return;
    utc_dt_ls = dt_ls;
    utc_dt_lsf = dt_lsf;
    utc_wn_lsf = wn_lsf;
    utc_dn = dn;
    utc_params_seen = 1;
}

void decode_diagnostic()
{
    if (rd_u8() == 0x11) (void)tsip_word();
    tsip_end();
}

void decode_xyz_fix_double()
{
    skip_doubles(4);
    skip_singles(1);
    tsip_end();
}

void decode_rcvr_config()
{
    subcode = rd_u8();
    skip_bytes(4);
    skip_singles(4);
    skip_bytes(2);
    skip_bytes(17);
    tsip_end();
}

void decode_datum()
{
    (void)tsip_word();
    skip_doubles(5);
    tsip_end();
}

void decode_prod_params()
{
    skip_bytes(2);
    (void)tsip_word();
    (void)tsip_dword();
    (void)tsip_dword();
    for (int k = 0; k < 3; k++) (void)tsip_word();
    tsip_end();
}

void decode_dac_value()
{
    (void)tsip_dword();
    skip_singles(1);
    skip_bytes(2);
    skip_singles(2);
    tsip_end();
}

void decode_packet_mask()
{
    (void)tsip_word();
    (void)tsip_word();
    tsip_end();
}
