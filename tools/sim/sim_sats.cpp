#include "sim_sats.h"
#include "sim_rand.h"
#include <cmath>

sim_sat sky[SATS_MAX];
int sky_n;
uint32_t sky_changes;

static bool prn_in_sky(int prn)
{
    return sat_index(prn) >= 0;
}

int sat_index(int prn)
{
    for (int i = 0; i < sky_n; i++)
        if (sky[i].prn == prn) return i;
    return -1;
}

static void new_sat(sim_sat* s, bool rising, bool sbas = false)
{
    int prn;
    do prn = sbas ? 120 + (int)rng_below(&model_rng, 19) : 1 + (int)rng_below(&model_rng, 32);
    while (prn_in_sky(prn));
    s->prn = (uint8_t)prn;
    s->az_deg = rng_uniform(&model_rng) * 360.0;
    s->el_deg = rising ? 6.0 + rng_uniform(&model_rng) * 2.0 : 10.0 + rng_uniform(&model_rng) * 70.0;
    // Real satellites cross the sky in hours: some thousandths of a degree per second.
    s->az_rate = (rng_uniform(&model_rng) - 0.5) * 0.008;
    double el_speed = 0.001 + rng_uniform(&model_rng) * 0.004;
    s->el_rate = rising || rng_uniform(&model_rng) < 0.5 ? el_speed : -el_speed;
    s->snr_dbhz = 0.0;
    s->code_phase = rng_uniform(&model_rng) * 16368.0;
    s->clock_bias_s = rng_gauss(&model_rng) * 3e-9;
    s->ura_m = (float)(2.0 + rng_below(&model_rng, 4) * 1.5);
    s->iode = (uint8_t)rng_below(&model_rng, 256);
    s->tracked = false;
    s->used = false;
    s->tracked_since = -1;
}

void sats_init(int count, int sbas)
{
    sky_n = 0;
    sky_changes = 0;
    if (count < SATS_MIN) count = SATS_MIN;
    if (count > SATS_MAX) count = SATS_MAX;
    for (int i = 0; i < count; i++) {
        new_sat(&sky[sky_n], false, i < sbas);
        sky_n++;
    }
}

static void remove_sat(int i)
{
    for (int j = i; j + 1 < sky_n; j++) sky[j] = sky[j + 1];
    sky_n--;
}

static int lowest_sat()
{
    int lo = 0;
    for (int i = 1; i < sky_n; i++)
        if (sky[i].el_deg < sky[lo].el_deg) lo = i;
    return lo;
}

static void change_set()
{
    sky_changes++;
    uint32_t what = rng_below(&model_rng, 3); // 0 one sets, 1 one rises, 2 both
    if (sky_n <= SATS_MIN) what = (what == 0) ? 1 : what;
    if (sky_n >= SATS_MAX) what = (what == 1) ? 0 : what;
    if (what != 1) remove_sat(lowest_sat());
    if (what != 0 && sky_n < SATS_MAX) {
        new_sat(&sky[sky_n], true);
        sky_n++;
    }
}

void sats_tick(int64_t tick, int change_s)
{
    for (int i = 0; i < sky_n; i++) {
        sim_sat* s = &sky[i];
        s->az_deg = std::fmod(s->az_deg + s->az_rate + 360.0, 360.0);
        s->el_deg += s->el_rate;
        if (s->el_deg > 85.0) {
            s->el_deg = 85.0;
            s->el_rate = -s->el_rate; // past its highest point: now setting
        }
        double el = s->el_deg * M_PI / 180.0;
        double target = 30.0 + 18.0 * std::sin(el > 0 ? el : 0);
        s->snr_dbhz = s->snr_dbhz <= 0.0 ? target : s->snr_dbhz + 0.2 * (target - s->snr_dbhz) +
                                                         0.3 * rng_gauss(&model_rng);
        s->doppler_hz = -4200.0 * std::cos(el) * (s->el_rate > 0 ? 1.0 : -1.0) + 20.0 * rng_gauss(&model_rng);
        s->code_phase = std::fmod(s->code_phase + 16368.0 + s->doppler_hz / 1540.0 * 16.0, 16368.0);
        s->clock_bias_s += rng_gauss(&model_rng) * 1e-11;
    }
    // A satellite that has set leaves; one rises in its place while fewer than the minimum.
    for (int i = sky_n - 1; i >= 0; i--)
        if (sky[i].el_deg < 5.0) {
            remove_sat(i);
            sky_changes++;
        }
    while (sky_n < SATS_MIN) {
        new_sat(&sky[sky_n], true);
        sky_n++;
    }
    if (change_s > 0 && tick > 0 && tick % change_s == 0) change_set();
}
