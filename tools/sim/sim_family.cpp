#include "sim_family.h"
#include "sim_opts.h"
#include <cmath>
#include <cstring>
#include <termios.h>

const sim_family sim_families[] = {
    {"thunderbolt", "Thunderbolt GPSDO simulator", 45, 0x5A, true, true, false, false, false, false},
    {"tbolt-e", "ThunderBolt E simulator", 3007, 0x96, true, true, false, false, false, false},
    {"res-t", "Resolution T simulator", 3002, 0x00, false, false, true, true, false, false},
    {"res-smt", "Resolution SMT simulator", 3009, 0x00, false, false, true, true, false, false},
    {"res-smt360", "ResSMT 360 simulator", 3023, 0x01, false, false, true, true, true, true},
    {"icm-smt360", "ICM SMT 360 simulator", 3026, 0x01, false, true, true, true, true, true},
    {"smtx", "Resolution SMTx simulator", 3017, 0x00, false, false, true, true, false, false},
};
const int sim_family_count = (int)(sizeof sim_families / sizeof sim_families[0]);

const sim_family& family() { return sim_families[opts.model >= 0 ? opts.model : 0]; }

int family_by_option(const char* name)
{
    for (int k = 0; k < sim_family_count; k++)
        if (!strcmp(name, sim_families[k].option)) return k;
    return -1;
}

void family_clock(int64_t tick, double* bias_ns, double* rate_ppb, double* quant_ns)
{
    // A TCXO some 200 ppb slow, wandering slowly; the receiver steps its clock back by
    // a millisecond before the bias passes one.
    double t = (double)tick;
    *rate_ppb = -200.0 + 30.0 * std::sin(t / 600.0);
    double b = -250000.0 + t * -200.0;
    *bias_ns = std::fmod(b, 1.0e6);
    // The PPS lands on the nearest tick of a 30 ns clock: a sawtooth of +-15 ns.
    *quant_ns = std::fmod(t * 7.3 + 15.0, 30.0) - 15.0;
}

bool family_framing_matches(int master_fd)
{
    if (opts.model < 0 || master_fd < 0) return true;
    termios t;
    if (tcgetattr(master_fd, &t) != 0) return true;
    // A pty keeps the odd-parity flag of its other end (it clears the parity enable).
    bool odd = (t.c_cflag & PARODD) != 0;
    return odd == family().odd_parity;
}

void family_garble(uint8_t* b, int n)
{
    // Read with the wrong parity setting, every byte whose parity bit lands where the
    // stop bit belongs arrives as a framing error: a NUL. DLE is one of them, so no
    // packet ever starts.
    for (int i = 0; i < n; i++)
        if (__builtin_popcount(b[i]) & 1) b[i] = 0;
}
