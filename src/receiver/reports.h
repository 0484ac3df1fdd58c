// Report decoders: each reads its packet's fields in order, calls tsip_end and
// stores what it read into rcvr_state when the packet was sound.
#pragma once

void decode_version_1c();      // 0x1C
void decode_xyz_fix();         // 0x42
void decode_xyz_velocity();    // 0x43
void decode_sw_version();      // 0x45
void decode_health();          // 0x46
void decode_signal_levels();   // 0x47
void decode_almanac_health();  // 0x49
void decode_lla_fix();         // 0x4A
void decode_machine_id();      // 0x4B
void decode_io_options();      // 0x55
void decode_enu_velocity();    // 0x56
void decode_last_fix_info();   // 0x57
void decode_gps_system_data(); // 0x58
void decode_sat_enable();      // 0x59
void decode_raw_data();        // 0x5A
void decode_eph_status();      // 0x5B
void decode_track_status();    // 0x5C
void decode_diagnostic();      // 0x5F
void decode_sat_selection();   // 0x6D
void decode_gnss_track_status(); // 0x5D, multi-GNSS receivers
void decode_gnss_selection();  // 0x6C, multi-GNSS receivers
void decode_filter_config();   // 0x70
void decode_xyz_fix_double();  // 0x83
void decode_lla_fix_double();  // 0x84
void decode_rcvr_config();     // 0xBB
void decode_datum();           // 0x8F-15
void decode_mfg_params();      // 0x8F-41
void decode_prod_params();     // 0x8F-42
void decode_pps_config();      // 0x8F-4A
void decode_dac_value();       // 0x8F-A0
void decode_osc_sense();       // 0x8F-A1
void decode_timing_mode();     // 0x8F-A2
void decode_packet_mask();     // 0x8F-A5
void decode_sat_solutions();   // 0x8F-A7
void decode_disc_params();     // 0x8F-A8
void decode_survey_params();   // 0x8F-A9
void decode_primary_timing();  // 0x8F-AB
void decode_supplemental_timing(); // 0x8F-AC

// After an identity report: ident_seen, and the observers told (the screen widens the
// satellite table and, once, redraws).
void ident_layout();
