#include "sim_commands.h"
#include "sim_family.h"
#include "sim_model.h"
#include "sim_output.h"
#include "sim_reports.h"
#include "sim_sats.h"
#include <cmath>

static tsip_pkt out;

static void reply() { send_report(&out); }

static void unparsable(const uint8_t* b, int len)
{
    rep_unparsable(&out, b, len);
    reply();
}

// One report per satellite asked for: every tracked one for PRN 0; a satellite out
// of view answers with empty values.
static void per_sat(uint8_t prn, void (*build)(tsip_pkt*, int))
{
    if (prn > 32) return;
    if (prn != 0) {
        build(&out, prn);
        reply();
        return;
    }
    for (int i = 0; i < sky_n; i++) {
        if (!sky[i].tracked) continue;
        build(&out, sky[i].prn);
        reply();
    }
}

static void sat_attribute(uint8_t op, uint8_t prn)
{
    bool all = prn == 0;
    if (prn > 32) return;
    for (int k = all ? 1 : prn; k <= (all ? 32 : prn); k++) {
        if (op == 1) rx.sat_enabled[k] = true;
        if (op == 2) rx.sat_enabled[k] = false;
        if (op == 4) rx.sat_heed[k] = true;
        if (op == 5) rx.sat_heed[k] = false;
    }
}

static bool finite_in(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

// 0x8E super-packets; false when the packet is not one the receiver knows.
static bool handle_super(const uint8_t* b, int len)
{
    pkt_cursor c = cursor_of(b + 2, len - 2); // after id and sub-code
    int n = len - 2;                           // data bytes after the sub-code
    // A receiver without an oscillator, or without disciplining, refuses their commands.
    if (!family().oscillator && (b[1] == 0xA0 || b[1] == 0xA1 || b[1] == 0xA8)) return false;
    if (!family().discipline && b[1] == 0xA3) return false;
    switch (b[1]) {
    case 0x15:
        rep_datum(&out);
        reply();
        return true;
    case 0x41:
        if (n) return false;
        rep_mfg_params(&out);
        reply();
        return true;
    case 0x42:
        if (n) return false;
        rep_prod_params(&out);
        reply();
        return true;
    case 0x4A:
        if (n == 15) {
            uint8_t enable = get_u8(&c);
            get_u8(&c);
            uint8_t polarity = get_u8(&c);
            double delay = get_double(&c);
            float threshold = get_single(&c);
            if (!finite_in(delay, -1.0, 1.0) || !std::isfinite(threshold)) return false;
            rx.pps_enable = enable ? 1 : 0;
            rx.pps_polarity = polarity ? 1 : 0;
            rx.pps_delay_s = delay;
            rx.pps_threshold = threshold;
        } else if (n != 0) {
            return false;
        }
        rep_pps_config(&out);
        reply();
        return true;
    case 0x4C:
        return n == 1; // saved: the simulator keeps its settings anyway
    case 0xA0:
        if (n == 5 && b[2] == 0) {
            get_u8(&c);
            float v = get_single(&c);
            if (!finite_in(v, DAC_HW_MIN, DAC_HW_MAX)) return false;
            model_set_dac(v);
        } else if (n == 5 && b[2] == 1) {
            get_u8(&c);
            uint32_t code = get_u32(&c);
            if (code > 1048575) return false;
            model_set_dac(DAC_HW_MIN + (DAC_HW_MAX - DAC_HW_MIN) * code / 1048576.0);
        } else if (n != 0) {
            return false;
        }
        rep_dac(&out);
        reply();
        return true;
    case 0xA1:
        if (n == 1)
            rx.osc_edge = b[2] ? 1 : 0;
        else if (n != 0)
            return false;
        rep_osc_sense(&out);
        reply();
        return true;
    case 0xA2:
        if (n == 1)
            rx.timing_mode = b[2] & 0x03;
        else if (n != 0)
            return false;
        rep_timing_mode(&out);
        reply();
        return true;
    case 0xA3:
        if (n != 1) return false;
        model_discipline(b[2]);
        return true;
    case 0xA5:
        if (n == 4) {
            rx.mask0 = get_u16(&c);
            rx.mask1 = get_u16(&c);
        } else if (n != 0) {
            return false;
        }
        rep_packet_mask(&out);
        reply();
        return true;
    case 0xA6:
        if (n != 1) return false;
        if (b[2] == 0) model_start_survey();
        return true;
    case 0xA8: {
        if (n < 1) return false;
        uint8_t type = get_u8(&c);
        static const int sizes[4] = {8, 12, 8, 4};
        if (type > 3) return false;
        if (n - 1 == sizes[type]) {
            float v[3];
            for (int i = 0; i < sizes[type] / 4; i++) {
                v[i] = get_single(&c);
                if (!std::isfinite(v[i])) return false;
            }
            switch (type) {
            case 0: rx.time_constant = v[0]; rx.damping = v[1]; break;
            case 1: rx.osc_gain = v[0]; rx.min_dac = v[1]; rx.max_dac = v[2]; break;
            case 2: rx.jam_thresh = v[0]; rx.max_freq = v[1]; break;
            case 3: rx.initial_dac = v[0]; break;
            }
        } else if (n != 1) {
            return false;
        }
        rep_disc_params(&out, type);
        reply();
        return true;
    }
    case 0xA9:
        if (n == 10) {
            rx.survey_enable = get_u8(&c) ? 1 : 0;
            rx.survey_save = get_u8(&c) ? 1 : 0;
            uint32_t length = get_u32(&c);
            if (length == 0) return false;
            rx.survey_len = length;
        } else if (n != 0) {
            return false;
        }
        rep_survey_params(&out);
        reply();
        return true;
    case 0xAB:
        rep_primary_timing(&out);
        reply();
        return true;
    case 0xAC:
        rep_supplemental_timing(&out);
        reply();
        return true;
    default:
        return false;
    }
}

static bool handle(const uint8_t* b, int len)
{
    int n = len - 1; // data bytes after the id
    const uint8_t* d = b + 1;
    switch (b[0]) {
    case 0x1C:
        if (n != 1) return false;
        if (d[0] == 0x01)
            rep_fw_version(&out);
        else if (d[0] == 0x03)
            rep_hw_version(&out);
        else
            return false;
        reply();
        return true;
    case 0x1E:
        if (n != 1) return false;
        if (d[0] == 0x4B)
            model_reset(RESET_COLD);
        else if (d[0] == 0x46)
            model_reset(RESET_FACTORY);
        else
            return false;
        return true;
    case 0x1F:
        rep_sw_version(&out);
        reply();
        return true;
    case 0x24:
        rep_sat_selection(&out);
        reply();
        return true;
    case 0x25:
        model_reset(RESET_WARM);
        return true;
    case 0x26:
        rep_health(&out);
        reply();
        rep_machine_id(&out);
        reply();
        return true;
    case 0x27:
        rep_signal_levels(&out);
        reply();
        return true;
    case 0x29:
        rep_almanac_health(&out);
        reply();
        return true;
    case 0x35:
        if (n == 4)
            for (int i = 0; i < 4; i++) rx.io[i] = d[i];
        else if (n != 0)
            return false;
        rep_io_options(&out);
        reply();
        return true;
    case 0x38: // system data: only the UTC parameters are kept here
        if (n != 3 || d[0] != 1 || d[1] != 5) return false;
        rep_utc_params(&out);
        reply();
        return true;
    case 0x37:
        rep_last_fix(&out);
        reply();
        return true;
    case 0x39:
        if (n != 2 || d[0] < 1 || d[0] > 6) return false;
        if (d[0] == 3 || d[0] == 6) {
            rep_sat_attributes(&out, d[0]);
            reply();
        } else {
            sat_attribute(d[0], d[1]);
        }
        return true;
    case 0x3A:
        if (n != 1) return false;
        per_sat(d[0], rep_raw_data);
        return true;
    case 0x3B:
        if (n != 1) return false;
        per_sat(d[0], rep_eph_status);
        return true;
    case 0x3C:
        if (n != 1) return false;
        per_sat(d[0], rep_track_status);
        return true;
    case 0x3F:
        if (n != 1 || d[0] != 0x11) return false;
        rep_eeprom_status(&out);
        reply();
        return true;
    case 0x70:
        if (n == 4)
            for (int i = 0; i < 4; i++) rx.filt[i] = d[i] ? 1 : 0;
        else if (n != 0)
            return false;
        rep_filter_config(&out);
        reply();
        return true;
    case 0xBB:
        if (n < 1 || d[0] != 0x00) return false;
        rep_rcvr_config(&out);
        reply();
        return true;
    case 0x8E:
        return n >= 1 && handle_super(b, len);
    default:
        return false;
    }
}

void handle_command(const uint8_t* b, int len)
{
    if (len < 1) return;
    if (!handle(b, len)) unparsable(b, len);
}
