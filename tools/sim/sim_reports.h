// The reports the simulated receiver sends, each built from the receiver model in
// the layout the console decodes; the caller frames and queues them.
#pragma once
#include "sim_wire.h"
#include <cstdint>

void rep_primary_timing(tsip_pkt* p);          // 0x8F-AB
void rep_supplemental_timing(tsip_pkt* p);     // 0x8F-AC
void rep_sat_solutions(tsip_pkt* p);           // 0x8F-A7, format 0
void rep_signal_levels(tsip_pkt* p);           // 0x47
void rep_sat_selection(tsip_pkt* p);           // 0x6D
void rep_track_status(tsip_pkt* p, int prn);   // 0x5C
void rep_gnss_track_status(tsip_pkt* p, int prn, int channel); // 0x5D, multi-GNSS models
void rep_gnss_selection(tsip_pkt* p);          // 0x6C, multi-GNSS models
void rep_raw_data(tsip_pkt* p, int prn);       // 0x5A
void rep_eph_status(tsip_pkt* p, int prn);     // 0x5B
void rep_almanac_health(tsip_pkt* p);          // 0x49
void rep_sat_attributes(tsip_pkt* p, uint8_t op); // 0x59, op 3 enable or 6 health heed
void rep_last_fix(tsip_pkt* p);                // 0x57
void rep_utc_params(tsip_pkt* p);              // 0x58 type 5
void rep_sw_version(tsip_pkt* p);              // 0x45
void rep_health(tsip_pkt* p);                  // 0x46
void rep_machine_id(tsip_pkt* p);              // 0x4B
void rep_fw_version(tsip_pkt* p);              // 0x1C-81
void rep_hw_version(tsip_pkt* p);              // 0x1C-83
void rep_io_options(tsip_pkt* p);              // 0x55
void rep_filter_config(tsip_pkt* p);           // 0x70
void rep_rcvr_config(tsip_pkt* p);             // 0xBB
void rep_eeprom_status(tsip_pkt* p);           // 0x5F-11
void rep_datum(tsip_pkt* p);                   // 0x8F-15
void rep_mfg_params(tsip_pkt* p);              // 0x8F-41
void rep_prod_params(tsip_pkt* p);             // 0x8F-42
void rep_pps_config(tsip_pkt* p);              // 0x8F-4A
void rep_dac(tsip_pkt* p);                     // 0x8F-A0
void rep_osc_sense(tsip_pkt* p);               // 0x8F-A1
void rep_timing_mode(tsip_pkt* p);             // 0x8F-A2
void rep_packet_mask(tsip_pkt* p);             // 0x8F-A5
bool rep_disc_params(tsip_pkt* p, uint8_t type); // 0x8F-A8; false for an unknown type
void rep_survey_params(tsip_pkt* p);           // 0x8F-A9
void rep_unparsable(tsip_pkt* p, const uint8_t* cmd, int len); // 0x13
// Position and velocity reports as the I/O options ask; each call gives the next one
// (returns false when none is left): 0x84 or 0x4A, 0x83 or 0x42, 0x56, 0x43.
bool rep_fix(tsip_pkt* p, int which);
