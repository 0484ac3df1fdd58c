// Placeholder decoders: each drops its packet up to the packet end, as an unknown id is dropped.
#include "receiver/reports.h"
#include "receiver/dispatch.h"
#include "receiver/rcvr_state.h"

void decode_version_1c() { skip_report((uint16_t)msg_id); }
void decode_xyz_fix() { skip_report((uint16_t)msg_id); }
void decode_xyz_velocity() { skip_report((uint16_t)msg_id); }
void decode_sw_version() { skip_report((uint16_t)msg_id); }
void decode_health() { skip_report((uint16_t)msg_id); }
void decode_signal_levels() { skip_report((uint16_t)msg_id); }
void decode_almanac_health() { skip_report((uint16_t)msg_id); }
void decode_lla_fix() { skip_report((uint16_t)msg_id); }
void decode_machine_id() { skip_report((uint16_t)msg_id); }
void decode_io_options() { skip_report((uint16_t)msg_id); }
void decode_enu_velocity() { skip_report((uint16_t)msg_id); }
void decode_last_fix_info() { skip_report((uint16_t)msg_id); }
void decode_gps_system_data() { skip_report((uint16_t)msg_id); }
void decode_sat_enable() { skip_report((uint16_t)msg_id); }
void decode_raw_data() { skip_report((uint16_t)msg_id); }
void decode_eph_status() { skip_report((uint16_t)msg_id); }
void decode_track_status() { skip_report((uint16_t)msg_id); }
void decode_diagnostic() { skip_report((uint16_t)msg_id); }
void decode_sat_selection() { skip_report((uint16_t)msg_id); }
void decode_filter_config() { skip_report((uint16_t)msg_id); }
void decode_xyz_fix_double() { skip_report((uint16_t)msg_id); }
void decode_lla_fix_double() { skip_report((uint16_t)msg_id); }
void decode_rcvr_config() { skip_report((uint16_t)msg_id); }
void decode_datum() { skip_report((uint16_t)msg_id); }
void decode_mfg_params() { skip_report((uint16_t)msg_id); }
void decode_prod_params() { skip_report((uint16_t)msg_id); }
void decode_pps_config() { skip_report((uint16_t)msg_id); }
void decode_dac_value() { skip_report((uint16_t)msg_id); }
void decode_osc_sense() { skip_report((uint16_t)msg_id); }
void decode_timing_mode() { skip_report((uint16_t)msg_id); }
void decode_packet_mask() { skip_report((uint16_t)msg_id); }
void decode_sat_solutions() { skip_report((uint16_t)msg_id); }
void decode_disc_params() { skip_report((uint16_t)msg_id); }
void decode_survey_params() { skip_report((uint16_t)msg_id); }
void decode_primary_timing() { skip_report((uint16_t)msg_id); }
void decode_supp_timing() { skip_report((uint16_t)msg_id); }
