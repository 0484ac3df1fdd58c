// Satellite reports: the per-satellite values of the satellite table. A PRN outside
// the table's range lands in entry 0, which is never shown.
#include "link/tsip.h"
#include "receiver/changes.h"
#include "receiver/model.h"
#include "receiver/rcvr_state.h"
#include "receiver/reports.h"
#include <cmath>
#include <cstring>

static const double rad_to_deg = 57.29577951308238;

static uint8_t rd_u8() { return (uint8_t)(tsip_byte() & 0xFF); }
static int sat_index(uint8_t prn) { return prn > sat_prn_last() ? 0 : prn; }

// The letter a listed satellite is marked with: 'G' on the Thunderbolt, else its
// constellation's: as a report gave it, guessed from the PRN's numbering only when
// none has (SBAS 120-158 of 0x5D would pass for Galileo 97-133 of the old numbering).
static void mark_used(const int8_t* list, int n);

static uint8_t tracked_mark(int prn)
{
    if (!model_other()) return 'G';
    if (!sat_gnss_reported[prn]) sat_gnss[prn] = gnss_of_prn(prn);
    return (uint8_t)gnss_letter(sat_gnss[prn]);
}

void decode_signal_levels()
{
    // At most one entry per PRN byte value (a repeated PRN: its last level).
    static float level[SAT_SLOTS];
    static uint8_t listed[SAT_SLOTS];
    memset(listed, 0, sizeof listed);
    int count = rd_u8();
    for (int k = 0; k < count; k++) {
        int prn = sat_index(rd_u8());
        level[prn] = (float)tsip_single();
        listed[prn] = 1;
    }
    tsip_end();
    if (tsip_error) return;
    for (int prn = 1; prn <= sat_prn_last(); prn++) sat_info[prn].tracked = 0;
    for (int prn = 0; prn < SAT_SLOTS; prn++) {
        if (!listed[prn]) continue;
        sat_info[prn].sig_level = level[prn];
        sat_info[prn].tracked = tracked_mark(prn);
    }
    tell(CHANGE_SATELLITES);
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
    float sig = (float)tsip_single(), car = (float)tsip_single(), dop = (float)tsip_single();
    (void)tsip_double(); // measurement time
    tsip_end();
    if (tsip_error) return;
    s.sig_level = sig;
    s.carrier = car;
    s.doppler = dop;
    tell(CHANGE_SATELLITES);
}

void decode_eph_status()
{
    sat_record& s = sat_info[sat_index(rd_u8())];
    (void)tsip_single();
    (void)tsip_byte();
    (void)tsip_byte();
    (void)tsip_single();
    (void)tsip_byte();
    float accu = (float)tsip_single();
    tsip_end();
    if (!tsip_error) s.accu = accu;
}

// An angle in radians, as degrees. A damaged one far beyond a turn would overflow a float
// (a math error) and mean nothing: the report is refused then.
static float angle_deg(double rad, bool* bad)
{
    if (!(std::fabs(rad) < 8.0)) {
        *bad = true;
        return 0.0f;
    }
    return (float)(rad * rad_to_deg);
}

void decode_track_status()
{
    sat_record& s = sat_info[sat_index(rd_u8())];
    for (int k = 0; k < 3; k++) (void)tsip_byte(); // slot and channel, acquisition, ephemeris
    float sig = (float)tsip_single();
    (void)tsip_single(); // last measurement time
    bool bad = false;
    float el = angle_deg(tsip_single(), &bad);
    float az = angle_deg(tsip_single(), &bad);
    for (int k = 0; k < 4; k++) (void)tsip_byte();
    tsip_end();
    if (tsip_error || bad) return;
    s.sig_level = sig;
    s.elevation = el;
    s.azimuth = az;
    tell(CHANGE_SATELLITES);
}

void decode_sat_selection()
{
    int n = rd_u8() >> 4;
    for (int k = 0; k < 4; k++) (void)tsip_single(); // dilutions of precision
    int8_t list[16];
    for (int k = 0; k < n; k++) list[k] = (int8_t)rd_u8();
    tsip_end();
    if (tsip_error) return;
    mark_used(list, n);
    tell(CHANGE_SATELLITES);
}

// The satellites of the fix: n signed PRNs, a negative one listed but not used.
static void mark_used(const int8_t* list, int n)
{
    int last = sat_prn_last() > 127 ? 127 : sat_prn_last();
    for (int prn = 1; prn <= sat_prn_last(); prn++) sat_info[prn].used = 0;
    for (int k = 0; k < n; k++) {
        int p = list[k];
        if (p > last || p < -last) p = 0;
        // A negative PRN is listed but not used in the fix.
        if (p >= 0)
            sat_info[p].used = (int16_t)p;
        else
            sat_info[-p].used = (int16_t)p;
    }
}

void decode_gnss_selection()
{
    (void)rd_u8(); // fix dimension and mode
    for (int k = 0; k < 4; k++) (void)tsip_single(); // dilutions of precision
    int n = rd_u8();
    uint8_t list[255];
    for (int k = 0; k < n; k++) list[k] = rd_u8();
    tsip_end();
    if (tsip_error) return;
    for (int prn = 1; prn < SAT_SLOTS; prn++) sat_info[prn].used = 0;
    // Unsigned PRNs here: Galileo and BeiDou are numbered past 127.
    for (int k = 0; k < n; k++) {
        int p = sat_index(list[k]);
        sat_info[p].used = (int16_t)p;
    }
    tell(CHANGE_SATELLITES);
}

void decode_gnss_track_status()
{
    int prn = sat_index(rd_u8());
    uint8_t channel = rd_u8();
    (void)rd_u8(); // acquisition
    uint8_t in_fix = rd_u8();
    float sig = (float)tsip_single();
    (void)tsip_single(); // time of the last measurement
    bool bad = false;
    float el = angle_deg(tsip_single(), &bad);
    float az = angle_deg(tsip_single(), &bad);
    for (int k = 0; k < 5; k++) (void)tsip_byte(); // measurement flags, used flags
    uint8_t gnss = rd_u8();
    tsip_end();
    if (tsip_error || bad) return;
    // Channel 0 begins the receiver's round of every satellite it tracks.
    if (channel == 0)
        for (int p = 1; p < SAT_SLOTS; p++) sat_info[p].tracked = 0;
    sat_record& s = sat_info[prn];
    s.sig_level = sig;
    s.elevation = el;
    s.azimuth = az;
    sat_gnss[prn] = gnss;
    sat_gnss_reported[prn] = 1;
    if (prn) {
        s.tracked = (uint8_t)gnss_letter(gnss);
        s.used = (int16_t)(in_fix ? prn : -prn);
    }
    tell(CHANGE_SATELLITES);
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
    int prn[8];
    float bias[8];
    int n = format == 0 || format == 1 ? 8 : 0;
    for (int k = 0; k < n; k++) {
        prn[k] = sat_index(rd_u8());
        if (format == 0)
            bias[k] = (float)tsip_single();
        else
            bias[k] = (float)((int16_t)tsip_word() * 0.0000000001);
    }
    tsip_end();
    if (tsip_error) return;
    for (int k = 0; k < n; k++) sat_info[prn[k]].clock_bias = bias[k];
}
