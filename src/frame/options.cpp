#include "frame/options.h"
#include "frame/settings.h"
#include "link/com.h"
#include "link/framing.h"
#include "logs/log.h"
#include "platform/os/ems.h"
#include "platform/os/files.h"
#include "platform/time/refclock.h"
#include "receiver/model.h"
#include "receiver/rcvr_state.h"
#include "remote/remote.h"
#include "remote/mqtt.h"
#include "timesvc/timesvc.h"
#include "timesvc/nmea_out.h"
#include "timesvc/ptp_quality.h"
#include "version.h"
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// The value of an option starts at character 3 when character 2 is present.
static const char* value_of(const char* arg) { return arg[2] ? arg + 3 : nullptr; }

// "%ld" read, kept within 32 bits so a huge number cannot wrap into a small one.
static bool read_long(const char* text, int32_t* out)
{
    long v;
    if (!text || sscanf(text, "%ld", &v) != 1) return false;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    *out = (int32_t)v;
    return true;
}

// A decimal number read with "%lf". One that is not finite, or (for a float setting)
// beyond what a float holds, is no number: a NaN or infinity would reach the
// receiver and every later computation.
static bool read_real(const char* text, bool to_float, double* out)
{
    double v;
    if (!text || sscanf(text, "%lf", &v) != 1 || !std::isfinite(v)) return false;
    if (to_float && std::fabs(v) > FLT_MAX) return false;
    *out = v;
    return true;
}

static void toggle(uint8_t* f) { *f = (uint8_t)(*f ^ 1); }
static void toggle16(int16_t* f) { *f = (int16_t)(*f ^ 1); }

static void copy_name(char* dst, size_t size, const char* src) { snprintf(dst, size, "%s", src); }

int parse_option(const char* arg)
{
    int c1 = tolower((unsigned char)arg[1]);
    int c2 = arg[1] ? tolower((unsigned char)arg[2]) : 0;
    const char* val = arg[1] ? value_of(arg) : nullptr;

    switch (c1) {
    case '0':
        toggle(&com_enabled);
        return 0;
    case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
        long n = strtol(arg + 1, nullptr, 10);
        com_port = (int16_t)(n > 99 ? 99 : n);
        return 0;
    }
    case 'a':
        if (val)
            read_long(val, &adev_q_size);
        else
            adev_q_size = 33000;
        if (adev_q_size <= 2200) adev_q_size = 2200;
        if (adev_q_size >= 50000000) adev_q_size = 50000000;
        adev_q_size_set = 1;
        return 0;
    case 'c':
        cable_delay_set++;
        // Only a number that was read is a delay in ns; a bad value leaves the delay alone
        // instead of shrinking it a billionfold.
        double ns;
        if (val && read_real(val, false, &ns)) cable_delay = ns / 1000000000.0;
        return 0;
    case 'd':
        return 0;
    case 'e':
        toggle(&event_log);
        return 0;
    case 'f':
        // Paged memory is only used when start-up found it. ems_use may hold the
        // version byte (0x40), which a plain XOR with 1 would leave on.
        ems_use = (int16_t)(ems_use == 0 && ems_q_entries ? 1 : 0);
        return 0;
    case 'g':
        for (const char* p = arg + 2; *p; p++) {
            switch (tolower((unsigned char)*p)) {
            case 'a': toggle(&graph_adev); break;
            case 'c': toggle(&graph_count); break;
            case 'd': toggle(&graph_dac); break;
            case 'o': toggle(&graph_osc); break;
            case 'p': toggle(&graph_pps); break;
            case 't': toggle(&graph_temp); break;
            case 'k': toggle(&graph_constel); break;
            case 's': case 'e': skip_marks = (uint8_t)((skip_marks & 1) ^ 1); break;
            case 'b': skip_marks = (uint8_t)((skip_marks & 2) ^ 2); break;
            default: return 'g';
            }
        }
        return 0;
    case 'i':
        if (val) {
            read_long(val, &queue_interval);
            if (queue_interval < 1) queue_interval = 0;
        } else {
            day_plot = 24;
            auto_interval = 1;
        }
        return 0;
    case 'j':
        if (val) {
            read_long(val, &adev_period);
            if (adev_period < 1) adev_period = 0;
        } else {
            adev_period = (adev_period == 1) ? 10 : 1;
        }
        return 0;
    case 'k':
        if (arg[2])
            kbd_mouse_busy = (uint8_t)arg[2];
        else
            kbd_lock++;
        return 0;
    case 'l':
        if (val) {
            unsigned v;
            if (sscanf(val, "%u", &v) == 1) log_interval = (int32_t)(v & 0xFFFF);
            if (log_interval < 1) log_interval = 1;
            log_count = log_interval + 1;
        }
        open_log();
        return 0;
    case 'm':
        if (c2 == 'd' || c2 == 'o' || c2 == 'p' || c2 == 't') {
            float* scale = c2 == 'd' ? &dac_scale : c2 == 'o' ? &osc_scale : c2 == 'p' ? &pps_scale : &temp_scale;
            uint8_t* fixed = c2 == 'd' ? &dac_scale_fixed : c2 == 'o' ? &osc_scale_fixed
                           : c2 == 'p' ? &pps_scale_fixed : &temp_scale_fixed;
            if (arg[3] == '=' || arg[3] == ':') {
                double v;
                if (read_real(arg + 4, true, &v)) *scale = (float)v;
                if (!(*scale > 0.0f)) *scale = 100.0f;
            } else {
                *scale *= 2.0f;
            }
            *fixed = 1;
        } else {
            double factor = 2.0;
            if (val && !read_real(val, true, &factor)) factor = 2.0;
            if (!(factor > 0.0)) factor = 2.0;
            // A factor that would carry a scale beyond a float is no number either.
            float most = std::max(std::max(osc_scale, pps_scale), std::max(dac_scale, temp_scale));
            if ((double)most * factor > FLT_MAX) factor = 2.0;
            osc_scale = (float)(osc_scale * factor);
            pps_scale = (float)(pps_scale * factor);
            dac_scale = (float)(dac_scale * factor);
            temp_scale = (float)(temp_scale * factor);
            osc_scale_fixed = pps_scale_fixed = dac_scale_fixed = temp_scale_fixed = 1;
        }
        return 0;
    case 'o':
        switch (c2) {
        case 'a': adev_type = 0; adev_show = 0; break;
        case 'h': adev_type = 2; adev_show = 0; break;
        case 'm': adev_type = 4; adev_show = 0; break;
        case 't': adev_type = 6; adev_show = 0; break;
        case 'o': adev_show = 1; break;
        case 'p': adev_show = 2; break;
        case 'n': case 0: toggle(&adev_overlap); break;
        default: return 'o';
        }
        return 0;
    case 'p':
        pps_cfg_changed++;
        toggle(&pps_cfg_enable);
        return 0;
    case 'q':
        if (val)
            read_long(val, &plot_q_size);
        else
            plot_q_size = ems_use ? 604800 : 10800;
        if (plot_q_size <= 10) plot_q_size = 10;
        if (plot_q_size >= 31622400) plot_q_size = 31622400;
        plot_q_size_set = 1;
        return 0;
    case 'r':
        // A cut name would read another file than the one asked for.
        if (val && strlen(val) >= sizeof read_log_name) return 'r';
        copy_name(read_log_name, sizeof read_log_name, val ? val : log_name);
        toggle(&updates_paused);
        return 0;
    case 's':
        if (c2 != 's') return 's';
        survey_size = 2000;
        if (arg[3]) {
            unsigned long v;
            if (sscanf(arg + 4, "%lu", &v) == 1) survey_size = (uint32_t)v;
        }
        return 0;
    case 't':
        for (const char* p = arg + 2; *p; p++) {
            int c = tolower((unsigned char)*p);
            switch (c) {
            case 'u': req_utc++; req_gps = 0; break;
            case 'g': req_gps++; req_utc = 0; break;
            case 'f': case 'r': case 'k': case 'd': case 'n': case 'e': case 'o': case 'c':
                temp_unit = (char)toupper(c);
                break;
            case 'm': alt_unit = 'm'; break;
            case '\'': alt_unit = 'f'; break;
            default: return 't';
            }
        }
        return 0;
    case 'u':
        toggle(&pause_opt);
        updates_paused = pause_opt;
        return 0;
    case 'v':
        screen_size = (char)c2;
        if (c2 == 't') text_mode = 2;
        return 0;
    case 'w':
        if (val && strlen(val) >= sizeof log_name) return 'w';
        if (val && *val) copy_name(log_name, sizeof log_name, val);
        return 0;
    case 'x':
        toggle(&no_mouse);
        return 0;
    case 'y':
        if (val) {
            read_long(val, &view_stride_user);
            if (view_stride_user < 0) view_stride_user = 0;
        } else {
            day_plot = (day_plot == 24) ? 12 : 24;
            day_plot_hours = day_plot;
            view_stride_user = day_plot;
        }
        return 0;
    case 'z':
        if (!arg[2]) {
            toggle16(&dac_zero_auto);
            toggle16(&temp_zero_auto);
        } else if (arg[3] == '=') {
            double d = strtod(arg + 4, nullptr);
            if (!std::isfinite(d) || std::fabs(d) > FLT_MAX) return 0;
            float v = (float)d;
            switch (c2) {
            case 'd': dac_zero = v; dac_zero_auto = 0; break;
            case 'o': osc_zero = v; osc_zero_auto = 0; break;
            case 'p': pps_zero = v; pps_zero_auto = 0; break;
            case 't': temp_zero = v; temp_zero_auto = 0; break;
            default: break;
            }
        } else {
            for (const char* p = arg + 2; *p; p++) {
                switch (tolower((unsigned char)*p)) {
                case 'd': toggle16(&dac_zero_auto); break;
                case 'o': toggle16(&osc_zero_auto); break;
                case 'p': toggle16(&pps_zero_auto); break;
                case 't': toggle16(&temp_zero_auto); break;
                default: break;
                }
            }
        }
        return 0;
    case '+':
        pps_cfg_changed++;
        pps_cfg_polarity = 0;
        pps_cfg_enable = 1;
        return 0;
    case '-':
        pps_cfg_changed++;
        pps_cfg_polarity = 1;
        pps_cfg_enable = 1;
        return 0;
    case '^':
        osc_cfg_changed++;
        toggle(&osc_cfg_polarity);
        return 0;
    default:
        return c1 ? c1 : '?';
    }
}

void print_usage(FILE* out)
{
    long q = (long)plot_q_size;
    if ((long)ems_q_entries > q) q = (long)ems_q_entries;
    fprintf(out, "Quorvel's Disciplined Oscillator Control Program\n");
    fprintf(out, "Trimble Thunderbolt Version: %s - %s\n", QUORVEL_REVISION, QUORVEL_BUILD_DATE);
    fprintf(out, "\n");
    fprintf(out, "Valid options are:\n");
    fprintf(out, "   /0     - disable com port processing (if just reading a log file)\n");
    fprintf(out, "   /2     - use COM2\n");
    fprintf(out, "   /a[=#] - number of points to calc Adevs over (default=33000)\n");
    fprintf(out, "   /c[=#] - set cable delay to # ns (default=77.03 ns (50 ft))\n");
    fprintf(out, "   /e     - do not log message/time Errors and state changes\n");
    fprintf(out, "   /f     - do not use EMS memory for the plot queue\n");
    fprintf(out, "   /g[#]  - toggle Graph enable (#= a,c,d,o,p,s,t)\n");
    fprintf(out, "            (Adevs  sat_Count  Dac  Osc  Pps  Skips  Temperature)\n");
    fprintf(out, "   /i[=#] - set plot Interval to # seconds (default=10 seconds)\n");
    fprintf(out, "   /j[=#] - set ADEV period to # seconds (default=10 seconds)\n");
    fprintf(out, "   /k     - disable Keyboard commands\n");
    fprintf(out, "   /l[=#] - write Log file %s every # seconds (default=1)\n", log_name);
    fprintf(out, "   /m[=#] - Multiply all plot scale factors by # (default is to double)\n");
    fprintf(out, "   /md[=#]- set DAC plot scale factor (microvolts/divison)\n");
    fprintf(out, "   /mo[=#]- set OSC plot scale factor (parts per trillion/divison)\n");
    fprintf(out, "   /mp[=#]- set PPS plot scale factor (nanoseconds/divison)\n");
    fprintf(out, "   /mt[=#]- set TEMPERATURE plot scale factor (millidegrees/divison)\n");
    fprintf(out, "   /o[#]  - select ADEV type (#=A,H,M,T, O,P)  (/on=non-overlapping)\n");
    fprintf(out, "   /p     - disable PPS output signal\n");
    fprintf(out, "   /q[=#] - set size of plot Queue (default=%ld (%ld hours))\n", q, q / 3600);
    fprintf(out, "   /r[=file] - Read log file data into queues (default=%s)\n", log_name);
    fprintf(out, "   /ss[=#]   - do Self Survey (# fixes, default=%ld)\n", 2000L);
    fprintf(out, "   /tg    - sync outputs to GPS Time (default is GPS time)\n");
    fprintf(out, "   /tu    - sync outputs to UTC Time (default is GPS time)\n");
    fprintf(out, "   /tf    - use Fahrenheit temperature (default is Celcius)\n");
    fprintf(out, "   /vs    - Small Video screen (mode 258: 800x600x16)\n");
    fprintf(out, "   /u     - toggle plot/adev queue Updates\n");
    fprintf(out, "   /vm    - Medium Video screen (mode 260: 1024x768x16 - default)\n");
    fprintf(out, "   /vl    - Large Video screen (mode 262: 1280x960x16)\n");
    fprintf(out, "   /vt    - Text only Video screen\n");
    fprintf(out, "   /w=file - set log file name to Write (default=%s)\n", log_name);
    fprintf(out, "   /y     - optimize plot grid for 24 hour display (/y /y = 12hr)\n");
    fprintf(out, "   /y=#   - set plot view time to # hours\n");
    fprintf(out, "   /x     - toggle mouse support\n");
    fprintf(out, "   /z[#][=val]  - toggle or set graph # zero line ref value (#=d,o,p,t)\n");
    fprintf(out, "                  (D)ac volts  (O)sc ppt  (P)ps ns  (T)temp deg\n");
    fprintf(out, "   /+     - sync PPS signal rising edge to time\n");
    fprintf(out, "   /-     - sync PPS signal falling edge to time\n");
    fprintf(out, "   /^     - sync OSC signal falling edge to time\n");
}

// One row per long option, in the order and groups --help shows them. A row with no
// name starts a group. A row with a `slash` is the long form of that switch: its value
// (after `joiner`, or the letters of a `choices` word) is handed to parse_option, so
// both spellings do exactly the same. A row without one is handled in
// parse_long_option. The man page lists the same options (a test compares them).
struct long_option {
    const char* name;
    int takes_value;     // 0 none, 1 required, 2 optional
    const char* help;    // as --help prints it: "--name=ARG" then what it does
    const char* slash = nullptr;   // the switch this is the long form of; nullptr = its own option
    const char* joiner = "";       // between the switch and the value: "=", or "" for letters
    const char* choices = nullptr; // "word=letters ..." allowed values; nullptr = any value
};

static const long_option long_options[] = {
    {nullptr, 0, "Receiver and line:"},
    {"port", 1, "--port=DEVICE      receiver device: a tty, USB adapter or pty path, tcp:HOST:PORT, or a capture file to replay"},
    {"sim", 2, "--sim[=OPTIONS]    run against the built-in receiver simulator (OPTIONS are passed to it)"},
    {"receiver", 1, "--receiver=MODEL   auto (default), thunderbolt, tbolt-e, res-t, res-smt, res-smt360, icm-smt360, smtx,\n"
                    "                      res-3031 or res-3100"},
    {"serial", 1, "--serial=FRAMING   8N1 or 8O1 (default: the model's; otherwise both are tried)"},
    {"com", 1, "--com=N            use serial port COMn (/1 ... /9)", "/", "", nullptr},
    {"no-receiver", 0, "--no-receiver      toggle receiver processing off, to read a log file only (/0)", "/0", "", nullptr},
    {"no-rollover-fix", 0, "--no-rollover-fix  do not repair receiver dates that are 1024 weeks early"},

    {nullptr, 0, "Receiver settings sent at start-up:"},
    {"cable-delay", 2, "--cable-delay[=NS] send the PPS cable delay in ns (default 77.03 ns, 50 ft) (/c)", "/c", "=", nullptr},
    {"no-pps-output", 0, "--no-pps-output    toggle the PPS output signal off (/p)", "/p", "", nullptr},
    {"pps-rising-edge", 0, "--pps-rising-edge  sync the PPS signal's rising edge to time (/+)", "/+", "", nullptr},
    {"pps-falling-edge", 0, "--pps-falling-edge sync the PPS signal's falling edge to time (/-)", "/-", "", nullptr},
    {"osc-falling-edge", 0, "--osc-falling-edge toggle syncing the OSC signal's falling edge to time (/^)", "/^", "", nullptr},
    {"time", 1, "--time=REF         sync the outputs to gps or utc time (/tg, /tu)", "/t", "", "gps=g utc=u"},
    {"self-survey", 2, "--self-survey[=N]  do a self survey of N fixes (default 2000) (/ss)", "/ss", "=", nullptr},

    {nullptr, 0, "Screen and graphs:"},
    {"display", 1, "--display=KIND     window, terminal or none (default: window when possible, else terminal)"},
    {"terminal-graphics", 1, "--terminal-graphics=KIND  graphs in a terminal: auto, symbols, sixel, kitty or none\n"
                             "                      (auto: what the terminal answers it can show, else symbols;\n"
                             "                      none: the text-only screen)"},
    {"scale", 1, "--scale=N          window scale factor (default: the largest that fits the desktop)"},
    {"font", 1, "--font=FILE        8x16 PSF console font (default /usr/share/consolefonts/Uni2-VGA16.psf.gz)"},
    {"video", 1, "--video=SIZE       small (800x600), medium (1024x768, default), large (1280x960)\n"
                 "                      or text (/vs /vm /vl /vt)", "/v", "", "small=s medium=m large=l text=t"},
    {"no-mouse", 0, "--no-mouse         toggle mouse support off (/x)", "/x", "", nullptr},
    {"lock-keys", 0, "--lock-keys        lock the keyboard: once only ESC works, twice no key (/k)", "/k", "", nullptr},
    {"busy-clicks", 1, "--busy-clicks=C    keep mouse clicks live during long calculations (/kC)", "/k", "", nullptr},
    {"graphs", 1, "--graphs=LETTERS   toggle graphs: a adevs, c sat count, d dac, o osc, p pps, t temp,\n"
                  "                      k constellation changes; s or e skip marks, b skip lines (/g)", "/g", "", nullptr},
    {"plot-interval", 2, "--plot-interval[=S] seconds per plot point; alone: follow the 24-hour grid (/i)", "/i", "=", nullptr},
    {"plot-queue", 2, "--plot-queue[=N]   plot queue entries (/q)", "/q", "=", nullptr},
    {"no-ems", 0, "--no-ems           toggle the paged memory for the plot queue off (/f)", "/f", "", nullptr},
    {"day-grid", 0, "--day-grid         plot grid for a 24-hour display; twice: 12 hours (/y)", "/y", "", nullptr},
    {"view-time", 1, "--view-time=H      plot view time in hours; 0 = off (/y=H)", "/y", "=", nullptr},
    {"multiply-scales", 2, "--multiply-scales[=F] multiply all plot scale factors by F (default 2) (/m)", "/m", "=", nullptr},
    {"dac-scale", 2, "--dac-scale[=UV]   DAC plot scale, microvolts per division; alone: double it (/md)", "/md", "=", nullptr},
    {"osc-scale", 2, "--osc-scale[=PPT]  OSC plot scale, parts per trillion per division (/mo)", "/mo", "=", nullptr},
    {"pps-scale", 2, "--pps-scale[=NS]   PPS plot scale, nanoseconds per division (/mp)", "/mp", "=", nullptr},
    {"temp-scale", 2, "--temp-scale[=MDEG] temperature plot scale, millidegrees per division (/mt)", "/mt", "=", nullptr},
    {"zero-follow", 2, "--zero-follow[=LETTERS] toggle whether the zero lines of d, o, p, t follow the data\n"
                       "                      (alone: d and t) (/z, /zLETTERS)", "/z", "", nullptr},
    {"dac-zero", 1, "--dac-zero=V       DAC zero line at V volts (/zd=V)", "/zd", "=", nullptr},
    {"osc-zero", 1, "--osc-zero=PPT     OSC zero line (/zo=PPT)", "/zo", "=", nullptr},
    {"pps-zero", 1, "--pps-zero=NS      PPS zero line (/zp=NS)", "/zp", "=", nullptr},
    {"temp-zero", 1, "--temp-zero=DEG    temperature zero line (/zt=DEG)", "/zt", "=", nullptr},
    {"temp-unit", 1, "--temp-unit=U      temperature unit: C, F, R, K, D, N, E or O (/tf ...)", "/t", "",
     "C=c F=f R=r K=k D=d N=n E=e O=o"},
    {"altitude-unit", 1, "--altitude-unit=U  altitude in m or ft (/tm, /t')", "/t", "", "m=m ft='"},
    {"pause-updates", 0, "--pause-updates    toggle plot and adev queue updates (/u)", "/u", "", nullptr},
    {"snapshot", 1, "--snapshot=FILE    write the screen at shutdown: FILE.txt as text, FILE.png (any other name) as a picture"},
    {"snapshot-every", 1, "--snapshot-every=S also write the snapshot every S seconds"},

    {nullptr, 0, "Stability:"},
    {"adev-points", 2, "--adev-points[=N]  points to compute the deviations over (default 33000) (/a)", "/a", "=", nullptr},
    {"adev-period", 2, "--adev-period[=S]  seconds per deviation sample; alone: toggle 1 and 10 (/j)", "/j", "=", nullptr},
    {"adev-type", 1, "--adev-type=TYPE   adev, hdev, mdev or tdev (/oa /oh /om /ot)", "/o", "", "adev=a hdev=h mdev=m tdev=t"},
    {"adev-all", 1, "--adev-all=SERIES  every deviation type for the osc or pps series (/oo /op)", "/o", "", "osc=o pps=p"},
    {"non-overlapping", 0, "--non-overlapping  toggle non-overlapping deviations (/on)", "/on", "", nullptr},
    {"ems-pages", 1, "--ems-pages=N      pages of 16 KB in the paged memory (0-65535, default 65535; 0 = none)"},

    {nullptr, 0, "Log files:"},
    {"log", 2, "--log[=S]          write the log file every S seconds (default 1), opened here:\n"
             "                      give --log-file first (/l)", "/l", "=", nullptr},
    {"log-file", 1, "--log-file=FILE    log file name to write (default REDAZ.LOG) (/w=FILE)", "/w", "=", nullptr},
    {"read-log", 2, "--read-log[=FILE]  read a log file into the queues (default: the log file) (/r)", "/r", "=", nullptr},
    {"no-event-log", 0, "--no-event-log     toggle logging of message and time errors and state changes off (/e)", "/e", "", nullptr},

    {nullptr, 0, "Unattended running:"},
    {"status", 1, "--status=FILE      write the receiver's state as JSON to FILE once a second"},
    {"http", 1, "--http=[ADDR:]PORT read-only web page, /status.json, /screen.png, /history.json?hours=H\n"
                "                      and /metrics (ADDR default 127.0.0.1)"},
    {"on-event", 1, "--on-event=PROGRAM run PROGRAM (no shell) with the text of each \"#!\" event line"},
    {"share", 1, "--share=[ADDR:]PORT send every byte from the receiver to each TCP client (ADDR default 127.0.0.1)"},
    {"metrics-label", 1, "--metrics-label=KEY=VALUE  a constant label on every series of /metrics\n"
                         "                      (site=north; repeatable)"},
    {"mqtt", 1, "--mqtt=HOST:PORT   publish the status, the events and Home Assistant discovery\n"
                "                      messages to an MQTT broker"},
    {"mqtt-topic", 1, "--mqtt-topic=PREFIX topics under PREFIX (default quorvel/SERIAL)"},
    {"mqtt-auth", 1, "--mqtt-auth=FILE   the broker's user, password and TLS settings, read from FILE"},
    {"mqtt-discovery", 1, "--mqtt-discovery=PREFIX  Home Assistant's discovery prefix (default homeassistant)"},
    {"mqtt-interval", 1, "--mqtt-interval=S  seconds between status messages (1-3600, default 1)"},

    {nullptr, 0, "Time service:"},
    {"chrony", 1, "--chrony=PATH      serve the receiver's time to chronyd's SOCK reference clock at PATH"},
    {"ntp-shm", 1, "--ntp-shm=UNIT     serve it in the NTP shared-memory segment UNIT (0-255) for ntpd or chronyd"},
    {"pps", 1, "--pps=DEVICE       time each second by the edges of a kernel PPS device (/dev/pps0)"},
    {"pps-edge", 1, "--pps-edge=EDGE    assert (default) or clear: the PPS edge that marks the second"},
    {"pps-feed", 1, "--pps-feed=SOCKET  testing aid: as --pps, the edges taken from the simulator's --pps-feed\n"
                    "                      datagrams on the Unix socket SOCKET instead of a kernel PPS device"},
    {"host-unsynced", 0, "--host-unsynced    testing aid: take the host clock as not synchronised, whatever the\n"
                         "                      kernel says (the reports' labels are then judged without it)"},
    {"max-holdover", 1, "--max-holdover=S   seconds of holdover the time is still served (default 3600)"},
    {"max-holdover-error", 1, "--max-holdover-error=S estimated holdover time error still served (default 1e-6)"},
    {"nmea-out", 1, "--nmea-out=TARGET  RMC and ZDA time of day each second (status A only while served) for ts2phc\n"
                    "                      or gpsd: pty (a pty it makes and names), pty:LINK, tcp:HOST:PORT or a device"},
    {"nmea-talker", 1, "--nmea-talker=ID   talker of the NMEA sentences: GP (default) or GN"},
    {"ptp", 1, "--ptp=PATH         give ptp4l the grandmaster clock quality over its management socket PATH\n"
               "                      (/var/run/ptp4l): class 6 locked, 7 holdover within spec, 140 beyond, 248 never locked"},
    {"ptp-holdover-spec", 1, "--ptp-holdover-spec=S holdover time error still clock class 7 (default 1.1e-6)"},

    {nullptr, 0, "Program:"},
    {"config", 2, "--config[=FILE]    read long options, one a line, from FILE first; the command line wins\n"
                  "                      (default " QUORVEL_CONFIG_FILE ")"},
    {"quiet", 0, "--quiet            leave out the start-up progress lines"},
    {"help", 0, "--help             this screen"},
    {"version", 0, "--version          the revision and build date"},
};

std::vector<std::string> long_choice_forms()
{
    std::vector<std::string> forms;
    for (const long_option& o : long_options) {
        if (!o.name || !o.choices) continue;
        for (const char* p = o.choices; *p;) {
            size_t word = strcspn(p, "=");
            forms.push_back(std::string("--") + o.name + "=" + std::string(p, word));
            p += strcspn(p, " ");
            if (*p) p++;
        }
    }
    return forms;
}

// Prints --help: a usage line, the options by group, how the switches relate.
static void print_long_help()
{
    printf("Usage: quorvel [OPTION]... [/SWITCH]...\n"
           "A console for a Thunderbolt-style GPS disciplined oscillator on a serial line (TSIP):\n"
           "status, graphs, stability, logs, receiver commands, and time for chronyd or ntpd.\n");
    for (const long_option& o : long_options) {
        if (!o.name)
            printf("\n%s\n", o.help);
        else
            printf("   %s\n", o.help);
    }
    printf("\nEach switch of the DOS-style command line (/x or -x, named in brackets) does exactly\n"
           "what its long option does; /? shows their screen. Options apply in the order given.\n"
           "Exit status: 0 after a normal end, 1 for a bad option or a start-up failure.\n"
           "See quorvel(1) for the keys, the files, the signals and the time-service recipes.\n");
}

static bool same_word(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i])) return false;
    return true;
}

// The switch a long twin stands for, written into buf; false when the value is not one
// the switch takes.
static bool twin_switch(const long_option& o, const char* val, char* buf, size_t size)
{
    const char* tail = val ? val : "";
    char letters[16] = "";
    if (o.choices && val) {
        bool found = false;
        for (const char* p = o.choices; *p && !found;) {
            const char* eq = strchr(p, '=');
            const char* end = strchr(p, ' ');
            if (!end) end = p + strlen(p);
            if (!eq || eq > end) return false;
            if ((size_t)(eq - p) == strlen(val) && same_word(p, val, strlen(val))) {
                snprintf(letters, sizeof letters, "%.*s", (int)(end - eq - 1), eq + 1);
                found = true;
            }
            p = *end ? end + 1 : end;
        }
        if (!found) return false;
        tail = letters;
    }
    if (!*o.joiner && !o.choices && val) {
        // Letters follow the switch directly: no separator may sneak another switch in.
        if (!strcmp(o.slash, "/")) {
            if (val[0] < '1' || val[0] > '9' || strspn(val, "0123456789") != strlen(val)) return false;
        } else if (!strcmp(o.slash, "/k")) {
            if (strlen(val) != 1) return false;
        } else if (strchr(val, '=') || strchr(val, ':')) {
            return false;
        }
    }
    int w = snprintf(buf, size, "%s%s%s", o.slash, val && !o.choices ? o.joiner : "", tail);
    return w > 0 && (size_t)w < size;
}

// tcp:HOST:PORT with a host (a bracketed IPv6 address allowed) and a port 1-65535.
static bool valid_tcp(const char* where)
{
    const char* colon = strrchr(where, ':');
    if (!colon || colon == where) return false;
    if (where[0] == '[' && (colon - where < 3 || colon[-1] != ']')) return false;
    const char* port = colon + 1;
    if (!*port || strlen(port) > 5 || strspn(port, "0123456789") != strlen(port)) return false;
    long n = strtol(port, nullptr, 10);
    return n >= 1 && n <= 65535;
}

static bool read_int(const char* text, int lo, int hi, int* out)
{
    char* end;
    long v = strtol(text, &end, 10);
    if (end == text || *end || v < lo || v > hi) return false;
    *out = (int)v;
    return true;
}

int parse_long_option(const char* arg)
{
    const char* body = arg + 2;
    const char* eq = strchr(body, '=');
    size_t len = eq ? (size_t)(eq - body) : strlen(body);
    const char* val = eq ? eq + 1 : nullptr;
    const long_option* opt = nullptr;
    for (const long_option& o : long_options)
        if (o.name && strlen(o.name) == len && strncmp(o.name, body, len) == 0) opt = &o;
    if (!opt) return 1;
    if (opt->takes_value == 0 && val) return 1;
    if (opt->takes_value == 1 && (!val || !*val)) return 1;
    const char* name = opt->name;

    if (opt->slash) {
        char sw[600];
        return twin_switch(*opt, val, sw, sizeof sw) && parse_option(sw) == 0 ? 0 : 1;
    }
    if (!strcmp(name, "port")) {
        if (strlen(val) >= sizeof com_device) return 1;
        if (!strncmp(val, "tcp:", 4) && !valid_tcp(val + 4)) return 1;
        copy_name(com_device, sizeof com_device, val);
    } else if (!strcmp(name, "sim")) {
        sim_wanted = 1;
        if (val && strlen(val) >= sizeof sim_args) return 1;
        copy_name(sim_args, sizeof sim_args, val ? val : "");
    } else if (!strcmp(name, "display")) {
        if (strcmp(val, "window") && strcmp(val, "terminal") && strcmp(val, "none")) return 1;
        copy_name(display_name, sizeof display_name, val);
    } else if (!strcmp(name, "terminal-graphics")) {
        if (strcmp(val, "auto") && strcmp(val, "symbols") && strcmp(val, "sixel") && strcmp(val, "kitty") &&
            strcmp(val, "none"))
            return 1;
        copy_name(terminal_graphics, sizeof terminal_graphics, val);
    } else if (!strcmp(name, "scale")) {
        if (!read_int(val, 1, 16, &display_scale)) return 1;
    } else if (!strcmp(name, "font")) {
        if (strlen(val) >= sizeof font_path) return 1;
        copy_name(font_path, sizeof font_path, val);
    } else if (!strcmp(name, "snapshot")) {
        if (strlen(val) >= sizeof snapshot_path) return 1;
        copy_name(snapshot_path, sizeof snapshot_path, val);
    } else if (!strcmp(name, "snapshot-every")) {
        if (!read_int(val, 1, 86400 * 366, &snapshot_every)) return 1;
    } else if (!strcmp(name, "ems-pages")) {
        int pages;
        if (!read_int(val, 0, 65535, &pages)) return 1;
        ems_pool_pages = (uint32_t)pages;
    } else if (!strcmp(name, "no-rollover-fix")) {
        rollover_fix = 0;
    } else if (!strcmp(name, "status")) {
        if (strlen(val) >= sizeof status_path) return 1;
        copy_name(status_path, sizeof status_path, val);
    } else if (!strcmp(name, "http")) {
        if (!parse_endpoint(val, http_host, sizeof http_host, &http_port)) return 1;
    } else if (!strcmp(name, "on-event")) {
        if (strlen(val) >= sizeof event_program) return 1;
        copy_name(event_program, sizeof event_program, val);
    } else if (!strcmp(name, "share")) {
        if (!parse_endpoint(val, share_host, sizeof share_host, &share_port)) return 1;
    } else if (!strcmp(name, "receiver")) {
        int kind = model_by_option(val);
        if (kind == -2) return 1;
        model_given = kind;
        rcvr_model = kind >= 0 ? kind : MODEL_THUNDERBOLT;
        if (!model().oscillator) graph_dac = 0;
    } else if (!strcmp(name, "serial")) {
        if (!strcmp(val, "8N1")) serial_given = 0;
        else if (!strcmp(val, "8O1")) serial_given = 1;
        else return 1;
    } else if (!strcmp(name, "chrony")) {
        if (strlen(val) >= sizeof ts_chrony_path) return 1;
        copy_name(ts_chrony_path, sizeof ts_chrony_path, val);
    } else if (!strcmp(name, "ntp-shm")) {
        if (!read_int(val, 0, 255, &ts_shm_unit)) return 1;
    } else if (!strcmp(name, "pps")) {
        if (strlen(val) >= sizeof ts_pps_device) return 1;
        copy_name(ts_pps_device, sizeof ts_pps_device, val);
    } else if (!strcmp(name, "pps-edge")) {
        if (!strcmp(val, "assert")) ts_pps_clear = 0;
        else if (!strcmp(val, "clear")) ts_pps_clear = 1;
        else return 1;
    } else if (!strcmp(name, "max-holdover-error")) {
        char* end = nullptr;
        errno = 0;
        double e = val ? strtod(val, &end) : 0.0;
        // Seconds, above 0 and at most a day: anything else is a typing error.
        if (!val || !val[0] || end == val || *end || errno || !(e > 0.0) || e > 86400.0) return 1;
        ts_max_holdover_error_s = e;
    } else if (!strcmp(name, "nmea-out")) {
        if (strlen(val) >= sizeof nmea_target) return 1;
        if (!strncmp(val, "tcp:", 4) && !strrchr(val + 4, ':')) return 1;
        copy_name(nmea_target, sizeof nmea_target, val);
    } else if (!strcmp(name, "nmea-talker")) {
        if (strcmp(val, "GP") && strcmp(val, "GN")) return 1;
        copy_name(nmea_talker, sizeof nmea_talker, val);
    } else if (!strcmp(name, "ptp")) {
        if (strlen(val) >= sizeof ptp_uds_path) return 1;
        copy_name(ptp_uds_path, sizeof ptp_uds_path, val);
    } else if (!strcmp(name, "ptp-holdover-spec")) {
        char* end = nullptr;
        errno = 0;
        double e = strtod(val, &end);
        if (end == val || *end || errno || !(e > 0.0) || e > 86400.0) return 1;
        ptp_holdover_spec_s = e;
    } else if (!strcmp(name, "pps-feed")) {
        if (strlen(val) >= sizeof ts_pps_device || strlen(val) >= 108) return 1;
        copy_name(ts_pps_device, sizeof ts_pps_device, val);
        plat_pps_feed(val);
    } else if (!strcmp(name, "host-unsynced")) {
        ts_host_synced = timesvc_host_unsynced;
    } else if (!strcmp(name, "max-holdover")) {
        int s;
        if (!read_int(val, 0, 0x7FFFFFFF, &s)) return 1;
        ts_max_holdover_s = (uint32_t)s;
    } else if (!strcmp(name, "config")) {
        // Read by parse_command_line before the rest of the command line.
        if (val && (!*val || strlen(val) >= sizeof config_path)) return 1;
    } else if (!strcmp(name, "quiet")) {
        quiet_start = 1;
    } else if (int r = fleet_option(name, val); r >= 0) {
        return r;
    } else if (!strcmp(name, "help")) {
        print_long_help();
        return 2;
    } else if (!strcmp(name, "version")) {
        printf("quorvel %s - %s\n", QUORVEL_REVISION, QUORVEL_BUILD_DATE);
        return 2;
    }
    return 0;
}

static bool config_named(int argc, char** argv);

// A configuration file is a few lines; anything beyond this is not one.
static const size_t config_most_bytes = 256 * 1024;

// The file's bytes, whole; false with one line on stderr (unless quiet) naming it.
static bool load_config(const char* path, std::string* text, bool quiet)
{
    text->assign(config_most_bytes, '\0');
    int why = 0;
    int64_t n = plat_read_small_file(path, text->data(), text->size(), &why);
    if (n < 0) {
        text->clear();
        if (!quiet) {
            const char* reason = why == PLAT_NOT_REGULAR ? "not a regular file"
                                 : why == PLAT_TOO_LARGE ? "too large for a configuration file"
                                                         : strerror(why);
            fprintf(stderr, "quorvel: %s: cannot read: %s\n", path, reason);
            fflush(stderr);
        }
        return false;
    }
    text->resize((size_t)n);
    return true;
}

// Hands each line of text to fn (with its number, from 1), its end of line and the
// blanks around it taken off. A NUL byte or an overlong line stops it with that
// line's number in *bad, what is wrong in *fault, and false.
static const size_t config_line_most = 1098;
static bool each_config_line(const std::string& text, int* bad, const char** fault,
                             const std::function<bool(int, const char*)>& fn)
{
    int number = 0;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl;
        number++;
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.find('\0') != std::string::npos || line.size() > config_line_most) {
            *bad = number;
            *fault = line.size() > config_line_most ? "line too long" : "NUL byte in the line";
            return false;
        }
        size_t first = 0, last = line.size();
        while (first < last && isspace((unsigned char)line[first])) first++;
        while (last > first && isspace((unsigned char)line[last - 1])) last--;
        if (!fn(number, line.substr(first, last - first).c_str())) return true;
    }
    return true;
}

void prescan_ems_pages(int argc, char** argv)
{
    static const char key[] = "--ems-pages=";
    // The configuration file's line first, so that the command line's wins. Its faults
    // are told when the file is read for the other options.
    std::string text;
    int bad = 0;
    const char* fault = "";
    if (config_named(argc, argv) && load_config(config_path, &text, true))
        each_config_line(text, &bad, &fault, [](int, const char* p) {
            if (p[0] == '-' && p[1] == '-') p += 2;
            int pages;
            if (!strncmp(p, key + 2, sizeof key - 3) && read_int(p + sizeof key - 3, 0, 65535, &pages))
                ems_pool_pages = (uint32_t)pages;
            return true;
        });
    for (int i = 1; i < argc; i++) {
        int pages;
        if (!strncmp(argv[i], key, sizeof key - 1) && read_int(argv[i] + sizeof key - 1, 0, 65535, &pages))
            ems_pool_pages = (uint32_t)pages;
    }
}

// What an argument sets, by the long option's name, so that a line of the file that the
// command line also gives is left out: the command line's then acts on the defaults, and
// a toggle given in both places is on, not cancelled. --port and --sim both choose the
// receiver; each --metrics-label key is a setting of its own. A switch counts as its
// long twins (/tuf as --time and --temp-unit).
static void add_option_keys(const char* arg, std::vector<std::string>* keys)
{
    if (arg[0] == '-' && arg[1] == '-') {
        const char* body = arg + 2;
        size_t len = strcspn(body, "=");
        size_t label = strncmp(body, "metrics-label=", 14) ? len : 14 + strcspn(body + 14, "=");
        char name[128];
        snprintf(name, sizeof name, "%.*s", (int)label, body);
        keys->push_back(strcmp(name, "sim") ? name : "port");
        return;
    }
    if (arg[0] != '/' && arg[0] != '-') return;
    std::string a = arg;
    a[0] = '/';
    for (char& c : a) c = (char)tolower((unsigned char)c);
    for (const long_option& o : long_options) {
        if (!o.name || !o.slash) continue;
        size_t n = strlen(o.slash);
        bool match;
        if (n == 1) {
            match = a.size() > 1 && a[1] >= '1' && a[1] <= '9';
        } else if (a.compare(0, n, o.slash) != 0) {
            match = false;
        } else {
            const char* rest = a.c_str() + n;
            if (o.choices) {
                match = false;
                for (const char* p = o.choices; *p; p++)
                    if (*p == '=' && p[1] && p[1] != ' ' && strchr(rest, tolower((unsigned char)p[1]))) match = true;
            } else if (*o.joiner) {
                match = !*rest || *rest == '=' || *rest == ':';
            } else if (o.takes_value == 0) {
                match = !*rest;
            } else {
                match = (o.takes_value == 2 || *rest) && !strchr(rest, '=');
            }
        }
        if (match) keys->push_back(o.name);
    }
}

// Applies the configuration file: one long option a line, with or without its "--",
// blank lines and "#" comments passed over; a line for what the command line also
// gives is left out. A toggle is a setting here: given twice it is still on. Any fault
// is one line naming the file and the line; false then.
static bool read_config(const char* path, const std::vector<std::string>& given)
{
    std::string text;
    if (!load_config(path, &text, false)) return false;
    bool ok = true;
    int bad = 0, port_line = 0, sim_line = 0;
    std::vector<std::string> toggled;
    const char* fault = "";
    bool whole = each_config_line(text, &bad, &fault, [&](int number, const char* p) {
        if (!*p || *p == '#') return true;
        if (p[0] == '-' && p[1] == '-') p += 2;
        char arg[1104];
        snprintf(arg, sizeof arg, "--%s", p);
        size_t key = strcspn(p, "=");
        const long_option* opt = nullptr;
        for (const long_option& o : long_options)
            if (o.name && strlen(o.name) == key && !strncmp(o.name, p, key)) opt = &o;
        // Options that end the program or name another file have no place here.
        bool refused = opt && (!strcmp(opt->name, "config") || !strcmp(opt->name, "help") ||
                               !strcmp(opt->name, "version"));
        if (!opt || refused || !isalpha((unsigned char)*p)) {
            fprintf(stderr, "quorvel: %s:%d: %s '%s'\n", path, number,
                    refused ? "not an option for a file" : "unknown option", p);
            ok = false;
            return false;
        }
        std::vector<std::string> keys;
        add_option_keys(arg, &keys);
        for (const std::string& k : keys)
            if (std::find(given.begin(), given.end(), k) != given.end()) return true;
        if (opt->slash && opt->takes_value == 0 && strstr(opt->help, "toggle")) {
            if (std::find(toggled.begin(), toggled.end(), opt->name) != toggled.end()) return true;
            toggled.push_back(opt->name);
        }
        if (!strcmp(opt->name, "port")) port_line = number;
        if (!strcmp(opt->name, "sim")) sim_line = number;
        if (port_line && sim_line) {
            fprintf(stderr, "quorvel: %s:%d: sim brings its own receiver; it cannot be used with port (line %d)\n",
                    path, number, number == port_line ? sim_line : port_line);
            ok = false;
            return false;
        }
        if (parse_long_option(arg) != 0) {
            fprintf(stderr, "quorvel: %s:%d: bad value in '%s'\n", path, number, p);
            ok = false;
            return false;
        }
        return true;
    });
    if (!whole) {
        fprintf(stderr, "quorvel: %s:%d: %s\n", path, bad, fault);
        ok = false;
    }
    fflush(stderr);
    return ok;
}

// The file of the last --config on the command line; false when none was given.
static bool config_named(int argc, char** argv)
{
    bool named = false;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--config", 8) || (argv[i][8] && argv[i][8] != '=')) continue;
        const char* file = argv[i][8] ? argv[i] + 9 : QUORVEL_CONFIG_FILE;
        if (strlen(file) >= sizeof config_path) continue; // refused with the other options
        snprintf(config_path, sizeof config_path, "%s", file);
        named = *file != 0;
    }
    return named;
}

int parse_command_line(int argc, char** argv)
{
    // The file first, so that what the command line gives wins.
    std::vector<std::string> given;
    for (int i = 1; i < argc; i++) add_option_keys(argv[i], &given);
    if (config_named(argc, argv) && !read_config(config_path, given)) return 1;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (a[0] == '-' && a[1] == '-' && isalpha((unsigned char)a[2])) {
            int r = parse_long_option(a);
            if (r == 2) return 0;
            if (r == 3) return 1; // refused with its own line
            if (r != 0) {
                // The usage screen stays as it is; this line says which option it was.
                size_t len = strcspn(a + 2, "=");
                bool known = false;
                for (const long_option& o : long_options)
                    known |= o.name && strlen(o.name) == len && !strncmp(o.name, a + 2, len);
                fprintf(stderr, "quorvel: %s '%s' (--help lists the options)\n", known ? "bad value in" : "unknown option",
                        a);
                fflush(stderr);
                print_usage(stdout);
                return 1;
            }
            continue;
        }
        if ((a[0] != '/' && a[0] != '-') || parse_option(a) != 0) {
            print_usage(stdout);
            return 1;
        }
    }
    if (sim_wanted && com_device[0]) {
        fprintf(stderr, "quorvel: --sim brings its own receiver; it cannot be used with --port\n");
        fflush(stderr);
        print_usage(stdout);
        return 1;
    }
    return -1;
}
