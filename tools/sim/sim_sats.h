// The simulated sky: 8 to 12 satellites in view, moving slowly in azimuth and
// elevation, with signal levels, Doppler and clock bias; now and then one sets and
// another rises. Tracking and use in the fix are decided by the receiver model.
#pragma once
#include <cstdint>

const int SATS_MAX = 12;  // satellites in view at most
const int SATS_MIN = 8;   // satellites in view at least

struct sim_sat {
    uint8_t prn;          // 1-32, or 120-138 for an SBAS-style satellite
    double az_deg;        // degrees, 0-360
    double el_deg;        // degrees above the horizon
    double az_rate;       // degrees per second
    double el_rate;       // degrees per second; negative while setting
    double snr_dbhz;      // dB-Hz
    double doppler_hz;    // Hz
    double code_phase;    // 1/16 chip, 0-16368
    double clock_bias_s;  // s, satellite clock bias seen in the solution
    float ura_m;          // m, user range accuracy of the ephemeris
    uint8_t iode;         // issue of data
    bool tracked;         // set by the receiver model each second
    bool used;            // used in the fix; set by the receiver model
    int64_t tracked_since; // tick it was first tracked; -1 not tracked
};

extern sim_sat sky[SATS_MAX];
extern int sky_n;              // satellites in view
extern uint32_t sky_changes;   // changes of the satellite set so far

// count satellites in view, sbas of them with PRNs 120-138.
void sats_init(int count, int sbas);
// Moves the satellites one second on; at tick multiples of change_s the set changes.
void sats_tick(int64_t tick, int change_s);
// Index of PRN in the sky, or -1.
int sat_index(int prn);
