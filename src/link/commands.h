// Receiver commands: one sender per TSIP command, the start-up configuration,
// the configuration request group and the rotating poll (owns poll_step).
#pragma once
#include <cstdint>

extern int16_t poll_step; // step 0..25 of the rotating poll

// Start-up configuration, configuration request group, one poll step.
void init_receiver();
void request_config();
void poll_next();
void reset_commands();

// Single senders; each writes one whole packet (or its fixed group of packets).
void request_fw_version();
// The UTC parameters (0x38 type 5: the leap second's day and direction).
void request_utc_params();
void request_hw_version();
void send_cold_reset();
void send_factory_reset();
void request_sw_version();
void request_fix_mode();
void send_warm_reset();
void request_health();
void request_signal_levels();
void request_almanac_health();
void request_io_options();
void set_io_options();
void request_last_fix();
void sat_attribute_cmd(uint8_t op, uint8_t prn);
void request_sat_attributes();
void request_raw_data(uint8_t prn);     // prn 0 = all
void request_eph_status(uint8_t prn);   // prn 0 = all
void request_track_status(uint8_t prn); // prn 0 = all
void request_eeprom_status();
void request_filter_config();
void set_filter_config(uint8_t pv, uint8_t stat, uint8_t alt_f, uint8_t kalman); // 1 on, 0 off
void request_rcvr_config();
void request_datum();
void request_mfg_params();
void request_prod_params();
void request_pps_config();
// enable 1 on; polarity 0 rising; delay seconds; threshold (always 300.0)
void set_pps_config(uint8_t enable, uint8_t polarity, double delay, float threshold);
void save_segments(uint8_t segment); // 0xFF = all
void request_dac();
void set_dac_voltage(float volts);
void request_osc_sense();
void set_osc_sense(uint8_t edge);    // 0 rising, 1 falling
void request_timing_mode();
void set_timing_mode(uint8_t mode);  // 0 GPS time, 3 UTC time
void discipline_cmd(uint8_t cmd);    // 0 jam sync, 2/3 enter/leave holdover, 4/5 disable/enable
void request_packet_mask();
void set_packet_mask(uint16_t mask0, uint16_t mask1);
void start_survey();
void request_disc_params(uint8_t type);
void request_all_disc_params();
void set_disc_params();
void request_survey_params();
void set_survey_params(uint8_t enable, uint8_t save, uint32_t length); // length in fixes
void request_primary_timing();

// The disciplining parameters the keys edit and set_disc_params sends.
extern float new_time_constant;      // seconds
extern float new_damping;            // factor
extern float new_osc_gain;           // Hz/V
extern float new_min_dac_volts;      // volts
extern float new_max_dac_volts;      // volts
extern float new_jam_sync_thresh;    // ns
extern float new_max_freq_offset;    // ppb
extern float new_initial_dac;        // volts
