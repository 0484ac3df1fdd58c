#include "link/commands.h"
#include "frame/settings.h"
#include "link/framing.h"
#include "link/tsip.h"
#include "receiver/model.h"
#include <cstdint>

float new_time_constant, new_damping, new_osc_gain, new_min_dac_volts, new_max_dac_volts;
float new_jam_sync_thresh, new_max_freq_offset, new_initial_dac;

int16_t poll_step;

// What the receiver has refused is not sent to it again (never on the Thunderbolt).
static bool refused(uint8_t id, int sub) { return model_refuses(id, sub); }

// Most commands are an id and zero to two fixed bytes.
static void send_0(uint8_t id)
{
    if (refused(id, -1)) return;
    send_msg_start(id);
    send_msg_end();
}

static void send_1(uint8_t id, uint8_t a)
{
    if (refused(id, a)) return;
    send_msg_start(id);
    send_byte(a);
    send_msg_end();
}

static void send_2(uint8_t id, uint8_t a, uint8_t b)
{
    if (refused(id, a)) return;
    send_msg_start(id);
    send_byte(a);
    send_byte(b);
    send_msg_end();
}

void request_fw_version() { send_1(0x1C, 0x01); }
void request_utc_params()
{
    if (refused(0x38, 0x01)) return;
    send_msg_start(0x38);
    send_byte(0x01);
    send_byte(0x05);
    send_byte(0x00);
    send_msg_end();
}
void request_hw_version() { send_1(0x1C, 0x03); }
void send_cold_reset() { send_1(0x1E, 0x4B); }
void send_factory_reset() { send_1(0x1E, 0x46); }
void request_sw_version() { send_0(0x1F); }
void request_fix_mode() { send_0(0x24); }
void send_warm_reset() { send_0(0x25); }
void request_health() { send_0(0x26); }
void request_signal_levels() { send_0(0x27); }
void request_almanac_health() { send_0(0x29); }
void request_io_options() { send_0(0x35); }

void set_io_options()
{
    // Position: ECEF and lat/lon/alt, double precision; velocity: ECEF and ENU;
    // timing byte 1; auxiliary: signal levels in dB-Hz.
    if (refused(0x35, 0x13)) return;
    send_msg_start(0x35);
    send_byte(0x13);
    send_byte(0x03);
    send_byte(0x01);
    send_byte(0x08);
    send_msg_end();
}

void request_last_fix() { send_0(0x37); }
void sat_attribute_cmd(uint8_t op, uint8_t prn) { send_2(0x39, op, prn); }

void request_sat_attributes()
{
    sat_attribute_cmd(0x03, 0x00); // enable state of all satellites
    sat_attribute_cmd(0x06, 0x00); // health-heed state of all satellites
}

void request_raw_data(uint8_t prn) { send_1(0x3A, prn); }
void request_eph_status(uint8_t prn) { send_1(0x3B, prn); }
void request_track_status(uint8_t prn) { send_1(0x3C, prn); }
void request_eeprom_status() { send_1(0x3F, 0x11); }
void request_filter_config() { send_0(0x70); }

void set_filter_config(uint8_t pv, uint8_t stat, uint8_t alt_f, uint8_t kalman)
{
    send_msg_start(0x70);
    send_byte(pv);
    send_byte(stat);
    send_byte(alt_f);
    send_byte(kalman);
    send_msg_end();
}

void request_rcvr_config() { send_1(0xBB, 0x00); }
void request_datum() { send_1(0x8E, 0x15); }
void request_mfg_params() { send_1(0x8E, 0x41); }
void request_prod_params() { send_1(0x8E, 0x42); }
void request_pps_config() { send_1(0x8E, 0x4A); }

void set_pps_config(uint8_t enable, uint8_t polarity, double delay, float threshold)
{
    if (refused(0x8E, 0x4A)) return;
    send_msg_start(0x8E);
    send_byte(0x4A);
    send_byte(enable);
    send_byte(0x00);
    send_byte(polarity);
    send_double(delay);
    send_single(threshold);
    send_msg_end();
}

void save_segments(uint8_t segment) { send_2(0x8E, 0x4C, segment); }
void request_dac() { send_1(0x8E, 0xA0); }

void set_dac_voltage(float volts)
{
    send_msg_start(0x8E);
    send_byte(0xA0);
    send_byte(0x00);
    send_single(volts);
    send_msg_end();
}

void request_osc_sense() { send_1(0x8E, 0xA1); }
void set_osc_sense(uint8_t edge) { send_2(0x8E, 0xA1, edge); }
void request_timing_mode() { send_1(0x8E, 0xA2); }
void set_timing_mode(uint8_t mode) { send_2(0x8E, 0xA2, mode); }
void discipline_cmd(uint8_t cmd) { send_2(0x8E, 0xA3, cmd); }
void request_packet_mask() { send_1(0x8E, 0xA5); }

void set_packet_mask(uint16_t mask0, uint16_t mask1)
{
    if (refused(0x8E, 0xA5)) return;
    send_msg_start(0x8E);
    send_byte(0xA5);
    send_word(mask0);
    send_word(mask1);
    send_msg_end();
}

void start_survey() { send_2(0x8E, 0xA6, 0x00); }
void request_disc_params(uint8_t type) { send_2(0x8E, 0xA8, type); }

void request_all_disc_params()
{
    for (uint8_t type = 0; type < 4; type++) request_disc_params(type);
}

static void disc_params_start(uint8_t type)
{
    send_msg_start(0x8E);
    send_byte(0xA8);
    send_byte(type);
}

void set_disc_params()
{
    disc_params_start(0); // loop dynamics
    send_single(new_time_constant);
    send_single(new_damping);
    send_msg_end();
    disc_params_start(1); // oscillator
    send_single(new_osc_gain);
    send_single(new_min_dac_volts);
    send_single(new_max_dac_volts);
    send_msg_end();
    disc_params_start(2); // recovery
    send_single(new_jam_sync_thresh);
    send_single(new_max_freq_offset);
    send_msg_end();
    disc_params_start(3); // initial DAC
    send_single(new_initial_dac);
    send_msg_end();
}

void request_survey_params() { send_1(0x8E, 0xA9); }

void set_survey_params(uint8_t enable, uint8_t save, uint32_t length)
{
    if (refused(0x8E, 0xA9)) return;
    send_msg_start(0x8E);
    send_byte(0xA9);
    send_byte(enable);
    send_byte(save);
    send_dword(length);
    send_dword(0); // reserved
    send_msg_end();
}

// No type byte: the receiver answers with the report itself.
void request_primary_timing() { send_1(0x8E, 0xAB); }

void request_config()
{
    request_sw_version();
    request_mfg_params();
    request_prod_params();
    request_fw_version();
    request_hw_version();
    request_pps_config();
    request_timing_mode();
    request_filter_config();
    request_survey_params();
    if (model().oscillator) request_all_disc_params();
}

void init_receiver()
{
    set_packet_mask(0x0055, 0x0000);
    set_io_options();
    request_primary_timing();
    request_config();
    request_health();
    request_signal_levels();
    request_raw_data(0);
    request_track_status(0);
    request_eph_status(0);
    if (cable_delay_set || pps_cfg_changed) set_pps_config(pps_cfg_enable, pps_cfg_polarity, cable_delay, 300.0f);
    if (req_utc) set_timing_mode(3);
    if (req_gps) set_timing_mode(0);
    if (osc_cfg_changed && model().oscillator) set_osc_sense(osc_cfg_polarity);
    if (survey_size) {
        set_survey_params(1, 1, survey_size);
        start_survey();
    }
}

// One step per primary timing report, so at most one request goes out a second.
void poll_next()
{
    poll_step++;
    // A receiver without an oscillator is not asked for its oscillator's settings.
    if (!model().oscillator && (poll_step == 14 || poll_step == 15 || poll_step == 20)) return;
    switch (poll_step) {
    case 1: request_io_options(); break;
    case 2: request_almanac_health(); break;
    case 3: request_mfg_params(); break;
    case 4: request_last_fix(); break;
    case 5: request_sw_version(); break;
    case 6: request_signal_levels(); break;
    case 7: request_eph_status(0); break;
    case 8: request_track_status(0); break;
    case 9: request_eeprom_status(); break;
    case 10: request_fix_mode(); break;
    case 11: request_filter_config(); break;
    case 12: request_prod_params(); break;
    case 13: request_pps_config(); break;
    case 14: request_dac(); break;
    case 15: request_osc_sense(); break;
    case 16: request_timing_mode(); break;
    case 17: request_packet_mask(); break;
    case 18: request_survey_params(); break;
    case 19: request_raw_data(0); break;
    case 20: request_all_disc_params(); break;
    case 21: request_sat_attributes(); break;
    case 22: request_rcvr_config(); break;
    case 23: request_datum(); break;
    case 24: break;
    default: poll_step = 0; break;
    }
}

void reset_commands()
{
    poll_step = 0;
    reset_framing();
}
