// Command-line options: what each switch does to the settings, and the usage screen.
#include "frame/options.h"
#include "frame/settings.h"
#include "link/com.h"
#include "platform/os/ems.h"
#include "receiver/rcvr_state.h"
#include "remote/remote.h"
#include "timesvc/timesvc.h"
#include "support/test_env.h"
#include "version.h"
#include <cmath>
#include <cstring>
#include <iterator>
#include <sys/stat.h>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <unistd.h>

class Options : public ::testing::Test {
  protected:
    void SetUp() override { test_reset(); }
    void TearDown() override { test_reset(); }
};

static int apply(std::vector<const char*> args)
{
    for (const char* a : args) {
        int r = parse_option(a);
        if (r) return r;
    }
    return 0;
}

struct option_case {
    std::vector<const char*> args;
    std::function<bool()> holds;
    const char* what;
};

TEST_F(Options, EachOptionSetsItsSettings)
{
    const option_case cases[] = {
        {{"/a=100"}, [] { return adev_q_size == 2200 && adev_q_size_set == 1; }, "/a clamps low"},
        {{"/a=99999999"}, [] { return adev_q_size == 50000000; }, "/a clamps high"},
        {{"/a"}, [] { return adev_q_size == 33000; }, "/a alone"},
        {{"-A:5000"}, [] { return adev_q_size == 5000; }, "any separator, upper case"},
        {{"/a=x"}, [] { return adev_q_size == 22000; }, "no number keeps the value"},
        {{"/q"}, [] { return plot_q_size == 10800 && plot_q_size_set == 1; }, "/q alone without paged memory"},
        {{"/q=5"}, [] { return plot_q_size == 10; }, "/q clamps low"},
        {{"/q=99999999"}, [] { return plot_q_size == 31622400; }, "/q clamps high"},
        {{"/c=100"}, [] { return std::fabs(cable_delay - 1.0e-7) < 1e-20 && cable_delay_set == 1; }, "/c in ns"},
        {{"/c=bad"}, [] { return cable_delay == 7.703472522287884e-08 && cable_delay_set == 1; }, "/c keeps a bad delay out"},
        {{"/j"}, [] { return adev_period == 10; }, "/j toggles to 10"},
        {{"/j", "/j"}, [] { return adev_period == 1; }, "/j twice restores 1"},
        {{"/j=0"}, [] { return adev_period == 0; }, "/j below 1 is off"},
        {{"/i=-3"}, [] { return queue_interval == 0; }, "/i below 1 is off"},
        {{"/i"}, [] { return day_plot == 24 && auto_interval == 1; }, "/i alone"},
        {{"/y"}, [] { return day_plot == 24 && day_plot_hours == 24 && view_stride_user == 24; }, "/y"},
        {{"/y", "/y"}, [] { return day_plot == 12 && view_stride_user == 12; }, "/y twice: 12 hours"},
        {{"/y=0"}, [] { return view_stride_user == 0; }, "/y=0 turns the view time off"},
        {{"/y=-5"}, [] { return view_stride_user == 0; }, "/y negative"},
        {{"/tf"}, [] { return temp_unit == 'F'; }, "/tf"},
        {{"/tum'"}, [] { return req_utc == 1 && req_gps == 0 && alt_unit == 'f'; }, "/t letters in turn"},
        {{"/tu", "/tg"}, [] { return req_utc == 0 && req_gps == 1; }, "/tg clears /tu"},
        {{"/g"}, [] { return graph_pps == 1 && graph_osc == 0 && skip_marks == 1; }, "/g alone"},
        {{"/gpo"}, [] { return graph_pps == 0 && graph_osc == 1; }, "/g toggles"},
        {{"/gs"}, [] { return skip_marks == 0; }, "/gs"},
        {{"/gb"}, [] { return skip_marks == 2; }, "/gb"},
        {{"/zd=1.5"}, [] { return dac_zero == 1.5f && dac_zero_auto == 0; }, "/zd=1.5"},
        {{"/zq=1"}, [] { return dac_zero == 0.0f && dac_zero_auto == 1 && temp_zero_auto == 1; }, "/zq=1 no effect"},
        {{"/z"}, [] { return dac_zero_auto == 0 && temp_zero_auto == 0; }, "/z alone"},
        {{"/zpx"}, [] { return pps_zero_auto == 1 && dac_zero_auto == 1; }, "/z letters"},
        {{"/vx"}, [] { return screen_size == 'x' && text_mode == 0; }, "/vx is medium"},
        {{"/vt"}, [] { return screen_size == 't' && text_mode == 2; }, "/vt"},
        {{"/w=A.LOG"}, [] { return std::string(log_name) == "A.LOG"; }, "/w"},
        {{"/w"}, [] { return std::string(log_name) == test_path("REDAZ.LOG"); }, "/w needs a value"},
        {{"/r"}, [] { return std::string(read_log_name) == test_path("REDAZ.LOG") && updates_paused == 1; }, "/r"},
        {{"/r=B.LOG"}, [] { return std::string(read_log_name) == "B.LOG"; }, "/r=file"},
        {{"/ss"}, [] { return survey_size == 2000; }, "/ss"},
        {{"/ss=5000"}, [] { return survey_size == 5000; }, "/ss=5000"},
        {{"/2"}, [] { return com_port == 2; }, "/2"},
        {{"/0"}, [] { return com_enabled == 0; }, "/0"},
        {{"/p"}, [] { return pps_cfg_changed == 1 && pps_cfg_enable == 0; }, "/p"},
        {{"/-"}, [] { return pps_cfg_polarity == 1 && pps_cfg_enable == 1 && pps_cfg_changed == 1; }, "/-"},
        {{"--"}, [] { return pps_cfg_polarity == 1; }, "-- is the falling-edge switch"},
        {{"/p", "/+"}, [] { return pps_cfg_polarity == 0 && pps_cfg_enable == 1 && pps_cfg_changed == 2; }, "/+"},
        {{"/^"}, [] { return osc_cfg_changed == 1 && osc_cfg_polarity == 1; }, "/^"},
        {{"/m"}, [] { return osc_scale == 50.0f && dac_scale == 100.0f && pps_scale_fixed == 1; }, "/m doubles"},
        {{"/m=0"}, [] { return osc_scale == 50.0f; }, "/m factor 0 is 2"},
        {{"/md"}, [] { return dac_scale == 100.0f && dac_scale_fixed == 1 && osc_scale_fixed == 0; }, "/md doubles"},
        {{"/mp=-1"}, [] { return pps_scale == 100.0f && pps_scale_fixed == 1; }, "/mp not above 0"},
        {{"/mt=25"}, [] { return temp_scale == 25.0f; }, "/mt=25"},
        {{"/oh"}, [] { return adev_type == 2 && adev_show == 0; }, "/oh"},
        {{"/o"}, [] { return adev_overlap == 0; }, "/o alone toggles overlap"},
        {{"/op"}, [] { return adev_show == 2; }, "/op"},
        {{"/k"}, [] { return kbd_lock == 1; }, "/k"},
        {{"/k", "/k"}, [] { return kbd_lock == 2; }, "/k twice"},
        {{"/k!"}, [] { return kbd_lock == 0 && kbd_mouse_busy == '!'; }, "/k with a character"},
        {{"/l=0"}, [] { return log_interval == 1 && log_count == 2; }, "/l below 1"},
        {{"/l=30"}, [] { return log_interval == 30 && log_count == 31; }, "/l=30"},
        {{"/u"}, [] { return pause_opt == 1 && updates_paused == 1; }, "/u"},
        {{"/f"}, [] { return ems_use == 0; }, "/f without paged memory stays off"},
        {{"/e"}, [] { return event_log == 0; }, "/e"},
        {{"/x"}, [] { return no_mouse == 1; }, "/x"},
        {{"/d"}, [] { return true; }, "/d accepted"},
        // A number that is not finite, or too big for its setting, is no number.
        {{"/c=nan"}, [] { return cable_delay == 7.703472522287884e-08 && cable_delay_set == 1; }, "/c=nan"},
        {{"/c=1e400"}, [] { return cable_delay == 7.703472522287884e-08; }, "/c=1e400"},
        {{"/m=inf"}, [] { return osc_scale == 50.0f && temp_scale == 200.0f; }, "/m=inf doubles as /m does"},
        {{"/m=1e37"}, [] { return osc_scale == 50.0f; }, "/m whose product is beyond a float"},
        {{"/mp=1e50"}, [] { return pps_scale == 2.0f && pps_scale_fixed == 1; }, "/mp=1e50"},
        {{"/mo=nan"}, [] { return osc_scale == 25.0f; }, "/mo=nan"},
        {{"/zp=1e999"}, [] { return pps_zero == 0.0f; }, "/zp=1e999"},
        {{"/zd=-inf"}, [] { return dac_zero == 0.0f && dac_zero_auto == 1; }, "/zd=-inf keeps following"},
    };
    for (const option_case& c : cases) {
        test_reset();
        ems_use = 0;
        EXPECT_EQ(apply(c.args), 0) << c.what;
        EXPECT_TRUE(c.holds()) << c.what;
    }
}

TEST_F(Options, RejectsWhatIsNotListed)
{
    const char* bad[] = {"/tq", "/gq", "/ox", "/sx", "/s", "/b", "/", "/n"};
    for (const char* a : bad) {
        test_reset();
        EXPECT_NE(parse_option(a), 0) << a;
    }
}

TEST_F(Options, QueueSizeDefaultFollowsPagedMemory)
{
    ems_use = 1;
    EXPECT_EQ(parse_option("/q"), 0);
    EXPECT_EQ(plot_q_size, 604800);
}

// Runs parse_command_line with stdout captured.
static int run_args(std::vector<const char*> args, std::string* out)
{
    std::vector<char*> argv = {(char*)"quorvel"};
    for (const char* a : args) argv.push_back((char*)a);
    fflush(stdout);
    FILE* tmp = tmpfile();
    int saved = dup(1);
    dup2(fileno(tmp), 1);
    int r = parse_command_line((int)argv.size(), argv.data());
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    rewind(tmp);
    out->clear();
    char buf[512];
    while (fgets(buf, sizeof buf, tmp)) *out += buf;
    fclose(tmp);
    return r;
}

TEST_F(Options, LogNamesTooLongToHoldAreRefused)
{
    std::string fits = "/w=" + std::string(255, 'a'), cut = "/w=" + std::string(256, 'b');
    EXPECT_EQ(parse_option(fits.c_str()), 0);
    EXPECT_EQ(std::string(log_name), std::string(255, 'a'));
    EXPECT_EQ(parse_option(cut.c_str()), 'w');
    EXPECT_EQ(std::string(log_name), std::string(255, 'a'));
    cut[1] = 'r';
    EXPECT_EQ(parse_option(cut.c_str()), 'r');
    EXPECT_STREQ(read_log_name, "");
    std::string out;
    std::string arg = "/r=" + std::string(300, 'c');
    EXPECT_EQ(run_args({arg.c_str()}, &out), 1);
    EXPECT_NE(out.find("Valid options are:"), std::string::npos);
}

TEST_F(Options, CommandLineResults)
{
    std::string out;
    EXPECT_EQ(run_args({"/a=5000", "/2"}, &out), -1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(run_args({"x"}, &out), 1);
    EXPECT_EQ(out.rfind("Quorvel's Disciplined Oscillator Control Program\n", 0), 0u);
    EXPECT_EQ(run_args({"/tq"}, &out), 1);
    EXPECT_NE(out.find("Valid options are:"), std::string::npos);
    EXPECT_EQ(run_args({"--bogus"}, &out), 1);
    EXPECT_NE(out.find("Valid options are:"), std::string::npos);
    EXPECT_EQ(run_args({"--port"}, &out), 1); // a value is required
    EXPECT_EQ(run_args({"--help"}, &out), 0);
    EXPECT_NE(out.find("--port=DEVICE"), std::string::npos);
    EXPECT_NE(out.find("FILE.txt as text, FILE.png (any other name) as a picture"), std::string::npos);
    EXPECT_EQ(run_args({"--version"}, &out), 0);
    EXPECT_EQ(out, std::string("quorvel ") + QUORVEL_REVISION + " - " + QUORVEL_BUILD_DATE + "\n");
    EXPECT_EQ(run_args({"--port=/dev/ttyUSB0", "--display=none", "--no-rollover-fix"}, &out), -1);
    EXPECT_STREQ(com_device, "/dev/ttyUSB0");
    EXPECT_EQ(rollover_fix, 0);
    EXPECT_EQ(run_args({"--display=fancy"}, &out), 1);
}

TEST_F(Options, TerminalGraphicsTakesOneOfItsKinds)
{
    std::string out;
    EXPECT_STREQ(terminal_graphics, "auto");
    for (const char* kind : {"symbols", "sixel", "kitty", "none", "auto"}) {
        std::string arg = std::string("--terminal-graphics=") + kind;
        EXPECT_EQ(run_args({arg.c_str()}, &out), -1) << kind;
        EXPECT_STREQ(terminal_graphics, kind);
    }
    for (const char* bad : {"--terminal-graphics", "--terminal-graphics=", "--terminal-graphics=iterm",
                            "--terminal-graphics=Sixel", "--terminal-graphics=symbolsx"}) {
        EXPECT_EQ(run_args({bad}, &out), 1) << bad;
        EXPECT_NE(out.find("Valid options are:"), std::string::npos) << bad;
    }
}

TEST_F(Options, UnattendedServicesTakeAFileAProgramOrAnEndpoint)
{
    std::string out;
    EXPECT_EQ(run_args({"--status=/run/q/status.json", "--http=0.0.0.0:8080", "--on-event=/usr/bin/logger",
                        "--share=4000"},
                       &out),
              -1);
    EXPECT_STREQ(status_path, "/run/q/status.json");
    EXPECT_STREQ(http_host, "0.0.0.0");
    EXPECT_EQ(http_port, 8080);
    EXPECT_STREQ(event_program, "/usr/bin/logger");
    EXPECT_STREQ(share_host, "127.0.0.1");
    EXPECT_EQ(share_port, 4000);
    for (const char* bad : {"--http", "--http=", "--http=99999", "--share=host:", "--status", "--on-event="})
        EXPECT_EQ(run_args({bad}, &out), 1) << bad;
    EXPECT_EQ(run_args({"--help"}, &out), 0);
    for (const char* listed : {"--status=FILE", "--http=[ADDR:]PORT", "--on-event=PROGRAM", "--share=[ADDR:]PORT"})
        EXPECT_NE(out.find(listed), std::string::npos) << listed;
}

TEST_F(Options, TimeServiceTakesASocketAUnitADeviceAndALimit)
{
    std::string out;
    EXPECT_EQ(ts_max_holdover_s, 3600u);
    EXPECT_EQ(run_args({"--chrony=/run/chrony/quorvel.sock", "--ntp-shm=2", "--pps=/dev/pps0", "--max-holdover=600"}, &out),
              -1);
    EXPECT_STREQ(ts_chrony_path, "/run/chrony/quorvel.sock");
    EXPECT_EQ(ts_shm_unit, 2);
    EXPECT_STREQ(ts_pps_device, "/dev/pps0");
    EXPECT_EQ(ts_max_holdover_s, 600u);
    EXPECT_EQ(run_args({"--ntp-shm=0"}, &out), -1);
    EXPECT_EQ(run_args({"--ntp-shm=255"}, &out), -1);
    for (const char* bad : {"--ntp-shm=256", "--ntp-shm=-1", "--ntp-shm=x", "--ntp-shm", "--chrony=", "--pps",
                            "--max-holdover=-5", "--max-holdover=1h"})
        EXPECT_EQ(run_args({bad}, &out), 1) << bad;
    EXPECT_EQ(run_args({"--help"}, &out), 0);
    for (const char* listed : {"--chrony=PATH", "--ntp-shm=UNIT", "--pps=DEVICE", "--max-holdover=S"})
        EXPECT_NE(out.find(listed), std::string::npos) << listed;
}

TEST_F(Options, UsageScreenText)
{
    set_defaults(); // the usage names the default log file, not the tests' own
    EXPECT_STREQ(dump_name, "DUMP.LOG"); // and the write keys offer this dump name
    std::string out;
    run_args({"?"}, &out);
    std::string expected = std::string("Quorvel's Disciplined Oscillator Control Program\n") +
        "Trimble Thunderbolt Version: " + QUORVEL_REVISION + " - " + QUORVEL_BUILD_DATE + "\n" +
        "\n"
        "Valid options are:\n"
        "   /0     - disable com port processing (if just reading a log file)\n"
        "   /2     - use COM2\n"
        "   /a[=#] - number of points to calc Adevs over (default=33000)\n"
        "   /c[=#] - set cable delay to # ns (default=77.03 ns (50 ft))\n"
        "   /e     - do not log message/time Errors and state changes\n"
        "   /f     - do not use EMS memory for the plot queue\n"
        "   /g[#]  - toggle Graph enable (#= a,c,d,o,p,s,t)\n"
        "            (Adevs  sat_Count  Dac  Osc  Pps  Skips  Temperature)\n"
        "   /i[=#] - set plot Interval to # seconds (default=10 seconds)\n"
        "   /j[=#] - set ADEV period to # seconds (default=10 seconds)\n"
        "   /k     - disable Keyboard commands\n"
        "   /l[=#] - write Log file REDAZ.LOG every # seconds (default=1)\n"
        "   /m[=#] - Multiply all plot scale factors by # (default is to double)\n"
        "   /md[=#]- set DAC plot scale factor (microvolts/divison)\n"
        "   /mo[=#]- set OSC plot scale factor (parts per trillion/divison)\n"
        "   /mp[=#]- set PPS plot scale factor (nanoseconds/divison)\n"
        "   /mt[=#]- set TEMPERATURE plot scale factor (millidegrees/divison)\n"
        "   /o[#]  - select ADEV type (#=A,H,M,T, O,P)  (/on=non-overlapping)\n"
        "   /p     - disable PPS output signal\n"
        "   /q[=#] - set size of plot Queue (default=10800 (3 hours))\n"
        "   /r[=file] - Read log file data into queues (default=REDAZ.LOG)\n"
        "   /ss[=#]   - do Self Survey (# fixes, default=2000)\n"
        "   /tg    - sync outputs to GPS Time (default is GPS time)\n"
        "   /tu    - sync outputs to UTC Time (default is GPS time)\n"
        "   /tf    - use Fahrenheit temperature (default is Celcius)\n"
        "   /vs    - Small Video screen (mode 258: 800x600x16)\n"
        "   /u     - toggle plot/adev queue Updates\n"
        "   /vm    - Medium Video screen (mode 260: 1024x768x16 - default)\n"
        "   /vl    - Large Video screen (mode 262: 1280x960x16)\n"
        "   /vt    - Text only Video screen\n"
        "   /w=file - set log file name to Write (default=REDAZ.LOG)\n"
        "   /y     - optimize plot grid for 24 hour display (/y /y = 12hr)\n"
        "   /y=#   - set plot view time to # hours\n"
        "   /x     - toggle mouse support\n"
        "   /z[#][=val]  - toggle or set graph # zero line ref value (#=d,o,p,t)\n"
        "                  (D)ac volts  (O)sc ppt  (P)ps ns  (T)temp deg\n"
        "   /+     - sync PPS signal rising edge to time\n"
        "   /-     - sync PPS signal falling edge to time\n"
        "   /^     - sync OSC signal falling edge to time\n";
    EXPECT_EQ(out, expected);
}

TEST_F(Options, UsageTakesTheLogNameGivenBefore)
{
    std::string out;
    run_args({"/w=A.LOG", "?"}, &out);
    EXPECT_NE(out.find("write Log file A.LOG every"), std::string::npos);
}

// Every setting a switch can change, as text, so two ways of setting them compare whole.
static std::string settings_text()
{
    char buf[1600];
    snprintf(buf, sizeof buf,
             "com %d %d adev %d %d plot %d %d ems %d cable %.17g %d ev %d graphs %d%d%d%d%d%d%d skip %d "
             "qi %d ai %d day %d %d view %d period %d kbd %d %d log %d %d '%s' read '%s' scales %g %g %g %g "
             "fixed %d%d%d%d zero %g %g %g %g auto %d%d%d%d adev %d %d %d pps %d %d %d osc %d %d req %d %d "
             "survey %u paused %d %d units %c %c screen %d %d mouse %d logopen %d",
             com_port, com_enabled, adev_q_size, adev_q_size_set, plot_q_size, plot_q_size_set, ems_use, cable_delay,
             cable_delay_set, event_log, graph_adev, graph_count, graph_dac, graph_osc, graph_pps, graph_temp,
             graph_constel, skip_marks, queue_interval, auto_interval, day_plot, day_plot_hours, view_stride_user,
             adev_period, kbd_lock, kbd_mouse_busy, log_interval, log_count, log_name, read_log_name, osc_scale,
             pps_scale, dac_scale, temp_scale, osc_scale_fixed, pps_scale_fixed, dac_scale_fixed, temp_scale_fixed,
             dac_zero, osc_zero, pps_zero, temp_zero, dac_zero_auto, osc_zero_auto, pps_zero_auto, temp_zero_auto,
             adev_type, adev_show, adev_overlap, pps_cfg_enable, pps_cfg_polarity, pps_cfg_changed, osc_cfg_polarity,
             osc_cfg_changed, req_utc, req_gps, survey_size, updates_paused, pause_opt, temp_unit, alt_unit,
             screen_size, text_mode, no_mouse, log_file != nullptr);
    return buf;
}

// Each long form against the switch it stands for: the same settings from the same start.
TEST_F(Options, EveryLongOptionDoesWhatItsSwitchDoes)
{
    struct twin {
        std::vector<const char*> long_form, slash_form;
    };
    // A log the test opens goes into its own folder.
    std::string long_log = "--log-file=" + test_path("A.LOG"), slash_log = "/w=" + test_path("A.LOG");
    const twin twins[] = {
        {{"--no-receiver"}, {"/0"}},
        {{"--com=2"}, {"/2"}},
        {{"--com=9"}, {"-9"}},
        {{"--adev-points=100"}, {"/a=100"}},
        {{"--adev-points"}, {"/a"}},
        {{"--cable-delay=100"}, {"/c=100"}},
        {{"--cable-delay"}, {"/c"}},
        {{"--no-event-log"}, {"/e"}},
        {{"--no-ems"}, {"/f"}},
        {{"--graphs=pok"}, {"/gpok"}},
        {{"--graphs=b"}, {"/gb"}},
        {{"--plot-interval=30"}, {"/i=30"}},
        {{"--plot-interval"}, {"/i"}},
        {{"--adev-period=10"}, {"/j=10"}},
        {{"--adev-period"}, {"/j"}},
        {{"--lock-keys", "--lock-keys"}, {"/k", "/k"}},
        {{"--busy-clicks=!"}, {"/k!"}},
        {{"--log=30"}, {"/l=30"}},
        {{long_log.c_str(), "--log"}, {slash_log.c_str(), "/l"}},
        {{"--multiply-scales=3"}, {"/m=3"}},
        {{"--multiply-scales"}, {"/m"}},
        {{"--dac-scale=7"}, {"/md=7"}},
        {{"--osc-scale"}, {"/mo"}},
        {{"--pps-scale=-1"}, {"/mp=-1"}},
        {{"--temp-scale=25"}, {"/mt=25"}},
        {{"--adev-type=hdev"}, {"/oh"}},
        {{"--adev-type=TDEV"}, {"/ot"}},
        {{"--adev-all=pps"}, {"/op"}},
        {{"--non-overlapping"}, {"/on"}},
        {{"--no-pps-output"}, {"/p"}},
        {{"--plot-queue=5"}, {"/q=5"}},
        {{"--plot-queue"}, {"/q"}},
        {{"--read-log=B.LOG"}, {"/r=B.LOG"}},
        {{"--read-log"}, {"/r"}},
        {{"--self-survey=5000"}, {"/ss=5000"}},
        {{"--self-survey"}, {"/ss"}},
        {{"--time=utc"}, {"/tu"}},
        {{"--time=utc", "--time=gps"}, {"/tu", "/tg"}},
        {{"--temp-unit=F"}, {"/tf"}},
        {{"--temp-unit=k"}, {"/tk"}},
        {{"--altitude-unit=ft"}, {"/t'"}},
        {{"--pause-updates"}, {"/u"}},
        {{"--video=small"}, {"/vs"}},
        {{"--video=text"}, {"/vt"}},
        {{"--video=large"}, {"/vl"}},
        {{"--no-mouse"}, {"/x"}},
        {{"--day-grid", "--day-grid"}, {"/y", "/y"}},
        {{"--view-time=6"}, {"/y=6"}},
        {{"--zero-follow"}, {"/z"}},
        {{"--zero-follow=po"}, {"/zpo"}},
        {{"--dac-zero=1.5"}, {"/zd=1.5"}},
        {{"--osc-zero=-20"}, {"/zo=-20"}},
        {{"--pps-zero=3"}, {"/zp=3"}},
        {{"--temp-zero=40"}, {"/zt=40"}},
        {{"--pps-falling-edge", "--pps-rising-edge"}, {"/-", "/+"}},
        {{"--pps-falling-edge"}, {"/-"}},
        {{"--osc-falling-edge"}, {"/^"}},
    };
    std::string out;
    for (const twin& t : twins) {
        std::string what = t.long_form[0];
        test_reset();
        EXPECT_EQ(run_args(t.slash_form, &out), -1) << what;
        std::string by_switch = settings_text();
        test_reset();
        std::string untouched = settings_text();
        EXPECT_EQ(run_args(t.long_form, &out), -1) << what;
        EXPECT_EQ(settings_text(), by_switch) << what;
        EXPECT_NE(settings_text(), untouched) << what << " changes nothing";
    }
}

// Every named choice of every long twin against the switch it must stand for, and the
// table here against the options' own list, so that a choice added or re-pointed there
// is caught (--video=medium must be /vm, not /vs).
TEST_F(Options, EveryChoiceOfALongTwinIsItsOwnSwitch)
{
    const std::pair<const char*, const char*> pairs[] = {
        {"--time=gps", "/tg"},         {"--time=utc", "/tu"},       {"--video=small", "/vs"},
        {"--video=medium", "/vm"},     {"--video=large", "/vl"},    {"--video=text", "/vt"},
        {"--adev-type=adev", "/oa"},   {"--adev-type=hdev", "/oh"}, {"--adev-type=mdev", "/om"},
        {"--adev-type=tdev", "/ot"},   {"--adev-all=osc", "/oo"},   {"--adev-all=pps", "/op"},
        {"--temp-unit=C", "/tc"},      {"--temp-unit=F", "/tf"},    {"--temp-unit=R", "/tr"},
        {"--temp-unit=K", "/tk"},      {"--temp-unit=D", "/td"},    {"--temp-unit=N", "/tn"},
        {"--temp-unit=E", "/te"},      {"--temp-unit=O", "/to"},    {"--altitude-unit=m", "/tm"},
        {"--altitude-unit=ft", "/t'"},
    };
    std::vector<std::string> listed = long_choice_forms();
    EXPECT_EQ(listed.size(), std::size(pairs));
    for (const std::string& form : listed) {
        bool held = false;
        for (const auto& p : pairs) held |= form == p.first;
        EXPECT_TRUE(held) << form << " has no switch to be held against here";
    }
    // From a start where every one of these settings is off its default, so that a
    // choice that is the default (medium, gps, C, m) is told from doing nothing.
    const std::vector<const char*> start = {"/vl", "/tu", "/tk", "/t'", "/oh", "/oo"};
    std::string out;
    for (const auto& p : pairs) {
        test_reset();
        std::vector<const char*> by_switch = start, by_long = start;
        by_switch.push_back(p.second);
        by_long.push_back(p.first);
        ASSERT_EQ(run_args(by_switch, &out), -1) << p.second;
        std::string want = settings_text();
        test_reset();
        ASSERT_EQ(run_args(by_long, &out), -1) << p.first;
        EXPECT_EQ(settings_text(), want) << p.first << " is not " << p.second;
    }
}

// A value the switch would not take, or one that would make it another switch, is a
// bad option: the usage screen and exit 1, as for the switches.
TEST_F(Options, LongFormsRefuseWhatTheirSwitchCannotTake)
{
    std::string out;
    for (const char* bad : {"--com=0", "--com=l", "--com=", "--com=2x", "--graphs=q", "--graphs=p=1", "--time=tai",
                            "--video=huge", "--zero-follow=d=1", "--busy-clicks=ab", "--adev-type=x",
                            "--adev-type=a", "--temp-unit=Q", "--altitude-unit=yd", "--no-mouse=1", "--log-file",
                            "--view-time", "--dac-zero"}) {
        test_reset();
        EXPECT_EQ(run_args({bad}, &out), 1) << bad;
        EXPECT_NE(out.find("Valid options are:"), std::string::npos) << bad;
    }
}

// --help: a usage line, groups, every option once, each switch named beside its long form.
TEST_F(Options, HelpIsGroupedAndNamesEverySwitch)
{
    std::string out;
    ASSERT_EQ(run_args({"--help"}, &out), 0);
    EXPECT_EQ(out.rfind("Usage: quorvel [OPTION]...", 0), 0u) << out;
    EXPECT_EQ(out.find("Valid options are:"), std::string::npos) << "the switches' screen is /?'s";
    for (const char* group : {"\nReceiver and line:\n", "\nScreen and graphs:\n", "\nStability:\n", "\nLog files:\n",
                              "\nTime service:\n", "\nProgram:\n"})
        EXPECT_NE(out.find(group), std::string::npos) << group;
    for (const char* sw : {"(/0)", "(/a)", "(/c)", "(/e)", "(/f)", "(/g)", "(/i)", "(/j)", "(/k)", "(/l)", "(/m)",
                           "(/md)", "(/mo)", "(/mp)", "(/mt)", "/oa", "/on", "(/p)", "(/q)", "(/r)", "(/ss)", "/tg",
                           "/tu", "/tf", "/vs", "/vm", "/vl", "/vt", "(/u)", "(/w=FILE)", "(/x)", "(/y)", "(/y=H)",
                           "(/z,", "/zd=V", "(/+)", "(/-)", "(/^)", "/1 ... /9"})
        EXPECT_NE(out.find(sw), std::string::npos) << sw;
}

// The configuration file: long options one a line, the command line after it.
class ConfigFile : public Options {
  protected:
    std::string write(const std::string& text)
    {
        std::string path = test_path("quorvel.conf");
        FILE* f = fopen(path.c_str(), "we");
        fputs(text.c_str(), f);
        fclose(f);
        return path;
    }
    // Runs the command line with stderr captured into *err.
    int run_err(std::vector<const char*> args, std::string* err)
    {
        fflush(stderr);
        FILE* tmp = tmpfile();
        int saved = dup(2);
        dup2(fileno(tmp), 2);
        std::string out;
        int r = run_args(args, &out);
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        rewind(tmp);
        err->clear();
        char buf[512];
        while (fgets(buf, sizeof buf, tmp)) *err += buf;
        fclose(tmp);
        EXPECT_EQ(out.find("Valid options are:"), std::string::npos) << "a file's fault is not a usage error";
        return r;
    }
};

TEST_F(ConfigFile, AppliesEachLineAndTheCommandLineWins)
{
    std::string path = write("# the service's options\n"
                             "\n"
                             "display=none\n"
                             "  --port=/dev/thunderbolt  \n"
                             "quiet\n"
                             "http=0.0.0.0:8080\n"
                             "log-file=/var/lib/quorvel/REDAZ.LOG\n"
                             "adev-type=mdev\n");
    std::string arg = "--config=" + path, err;
    EXPECT_EQ(run_err({"--http=9000", arg.c_str(), "/oh"}, &err), -1) << err;
    EXPECT_EQ(err, "");
    EXPECT_STREQ(display_name, "none");
    EXPECT_STREQ(com_device, "/dev/thunderbolt");
    EXPECT_EQ(quiet_start, 1);
    EXPECT_EQ(http_port, 9000) << "the command line wins, wherever --config stands";
    EXPECT_STREQ(log_name, "/var/lib/quorvel/REDAZ.LOG");
    EXPECT_EQ(adev_type, 2);
}

// The paged memory is sized before the options are applied: its line in the file counts
// too, and the command line's still wins.
TEST_F(ConfigFile, PagedMemorySizeIsTakenFromTheFileToo)
{
    std::string arg = "--config=" + write("display=none\n  ems-pages=7 \n");
    std::vector<char*> argv = {(char*)"quorvel", (char*)arg.c_str()};
    prescan_ems_pages((int)argv.size(), argv.data());
    EXPECT_EQ(ems_pool_pages, 7u);
    char given[] = "--ems-pages=9";
    argv.push_back(given);
    prescan_ems_pages((int)argv.size(), argv.data());
    EXPECT_EQ(ems_pool_pages, 9u);
}

TEST_F(ConfigFile, AFaultIsOneLineNamingTheFileAndTheLine)
{
    struct bad_file {
        const char* text;
        const char* said;
    };
    const bad_file cases[] = {
        {"display=none\nbogus=1\n", ":2: unknown option 'bogus=1'\n"},
        {"# ok\nscale=0\n", ":2: bad value in 'scale=0'\n"},
        {"graphs=q\n", ":1: bad value in 'graphs=q'\n"},
        {"/l\n", ":1: unknown option '/l'\n"},
        {"config=/etc/other.conf\n", ":1: not an option for a file 'config=/etc/other.conf'\n"},
        {"help\n", ":1: not an option for a file 'help'\n"},
    };
    for (const bad_file& c : cases) {
        test_reset();
        std::string path = write(c.text), arg = "--config=" + path, err;
        EXPECT_EQ(run_err({arg.c_str()}, &err), 1) << c.text;
        EXPECT_EQ(err, "quorvel: " + path + c.said) << c.text;
    }
    std::string err;
    std::string missing = "--config=" + test_path("none.conf");
    EXPECT_EQ(run_err({missing.c_str()}, &err), 1);
    EXPECT_EQ(err, "quorvel: " + test_path("none.conf") + ": cannot read: No such file or directory\n");
    // A file the console may not read (a folder here: the tests may run as root).
    std::string folder = "--config=" + test_dir();
    EXPECT_EQ(run_err({folder.c_str()}, &err), 1);
    EXPECT_EQ(err, "quorvel: " + test_dir() + ": cannot read: Is a directory\n");
    std::string out;
    EXPECT_EQ(run_args({"--config="}, &out), 1);
}

// The last --config names the file: an earlier one is not read at all.
TEST_F(ConfigFile, TheLastConfigNamed)
{
    std::string first = test_path("first.conf"), second = test_path("second.conf");
    FILE* f = fopen(first.c_str(), "we");
    fputs("display=window\nscale=3\n", f);
    fclose(f);
    f = fopen(second.c_str(), "we");
    fputs("display=none\n", f);
    fclose(f);
    std::string a = "--config=" + first, b = "--config=" + second, err;
    ASSERT_EQ(run_err({a.c_str(), b.c_str()}, &err), -1) << err;
    EXPECT_STREQ(display_name, "none");
    EXPECT_NE(display_scale, 3) << "the first file was read too";
}

// What is not a small regular file is refused at once, by name: a FIFO would hold the
// start in its open for a writer, a device would stream for ever.
TEST_F(ConfigFile, OnlyASmallRegularFileIsRead)
{
    std::string fifo = test_path("fifo.conf"), big = test_path("big.conf"), err;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FILE* f = fopen(big.c_str(), "we");
    std::string comment = "# " + std::string(1000, 'x') + "\n";
    for (int i = 0; i < 300; i++) fputs(comment.c_str(), f);
    fclose(f);
    struct refused {
        std::string path;
        const char* said;
    };
    const refused cases[] = {
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {"/dev/null", "not a regular file"},
        {big, "too large for a configuration file"},
    };
    for (const refused& c : cases) {
        test_reset();
        std::string arg = "--config=" + c.path;
        EXPECT_EQ(run_err({arg.c_str()}, &err), 1) << c.path;
        EXPECT_EQ(err, "quorvel: " + c.path + ": cannot read: " + c.said + "\n");
        std::vector<char*> argv = {(char*)"quorvel", (char*)arg.c_str()};
        prescan_ems_pages((int)argv.size(), argv.data()); // returns, silent: the fault is told once
    }
}

// A NUL byte is refused with its own line's number: it must not end the line early and
// let what follows it (or a line it hides) take effect.
TEST_F(ConfigFile, ANulByteIsRefusedWithItsLine)
{
    struct nul_case {
        std::string text;
        const char* said;
    };
    const nul_case cases[] = {
        {std::string("display=none\n# note\0\nstatus=/tmp/q.json\n", 38), ":2: NUL byte in the line\n"},
        {std::string("# a\0b\nstatus=/tmp/q.json\nbogus\n", 30), ":1: NUL byte in the line\n"},
        {std::string("quiet\nscale=2\0status=/tmp/q.json\n", 33), ":2: NUL byte in the line\n"},
    };
    for (const nul_case& c : cases) {
        test_reset();
        std::string path = test_path("nul.conf");
        FILE* f = fopen(path.c_str(), "we");
        fwrite(c.text.data(), 1, c.text.size(), f);
        fclose(f);
        std::string arg = "--config=" + path, err;
        EXPECT_EQ(run_err({arg.c_str()}, &err), 1);
        EXPECT_EQ(err, "quorvel: " + path + c.said);
        EXPECT_STREQ(status_path, "") << "an option behind a NUL took effect";
    }
}

// The command line wins: an option given there leaves the file's line for it out, so
// that a toggle in both places is on (not cancelled) and the file's value of a setting
// the command line also gives never adds to it. In the file a toggle is a setting:
// twice is still on.
TEST_F(ConfigFile, TheCommandLineWinsOverTheFileLineForLine)
{
    struct win {
        const char* file;
        std::vector<const char*> args;
    };
    const win cases[] = {
        {"non-overlapping\n", {"--non-overlapping"}},
        {"non-overlapping\n", {"/on"}},
        {"no-mouse\n", {"/x"}},
        {"no-pps-output\n", {"--no-pps-output"}},
        {"no-event-log\n", {"-e"}},
        {"pause-updates\n", {"--pause-updates"}},
        {"osc-falling-edge\n", {"/^"}},
        {"no-receiver\n", {"/0"}},
        {"graphs=pt\n", {"--graphs=p"}},
        {"graphs=pt\n", {"/gp"}},
        {"zero-follow=d\n", {"--zero-follow=d"}},
        {"adev-period\n", {"/j"}},
        {"multiply-scales=3\n", {"--multiply-scales=2"}},
        {"dac-scale\n", {"/md"}},
        {"temp-unit=F\ntime=utc\n", {"/tkg"}},
        {"adev-type=mdev\n", {"/oh"}},
        {"lock-keys\nlock-keys\n", {"--lock-keys"}},
    };
    std::string err;
    for (const win& c : cases) {
        test_reset();
        ASSERT_EQ(run_err(c.args, &err), -1) << c.args[0];
        std::string want = settings_text();
        test_reset();
        std::string arg = "--config=" + write(c.file);
        std::vector<const char*> args = c.args;
        args.push_back(arg.c_str());
        ASSERT_EQ(run_err(args, &err), -1) << err;
        EXPECT_EQ(settings_text(), want) << c.file << " with " << c.args[0];
    }
    test_reset();
    std::string arg = "--config=" + write("non-overlapping\nno-mouse\n"), once = settings_text();
    ASSERT_EQ(run_err({arg.c_str()}, &err), -1);
    once = settings_text();
    test_reset();
    arg = "--config=" + write("non-overlapping\nno-mouse\nnon-overlapping\n--no-mouse\n");
    ASSERT_EQ(run_err({arg.c_str()}, &err), -1);
    EXPECT_EQ(settings_text(), once) << "a toggle twice in the file cancelled itself";
    EXPECT_EQ(adev_overlap, 0);
}

// The receiver is one choice: the command line's --sim or --port replaces the file's;
// both in the file is a fault of the file, told with both lines.
TEST_F(ConfigFile, TheReceiverIsChosenOnceAndAFileConflictNamesTheFile)
{
    std::string err, arg = "--config=" + write("display=none\nport=/dev/ttyS0\n");
    ASSERT_EQ(run_err({"--sim=locked", arg.c_str()}, &err), -1) << err;
    EXPECT_EQ(sim_wanted, 1);
    EXPECT_STREQ(com_device, "");
    test_reset();
    arg = "--config=" + write("sim=locked\n");
    ASSERT_EQ(run_err({"--port=/dev/ttyUSB0", arg.c_str()}, &err), -1) << err;
    EXPECT_EQ(sim_wanted, 0);
    EXPECT_STREQ(com_device, "/dev/ttyUSB0");
    test_reset();
    std::string path = write("port=/dev/ttyS0\nquiet\nsim\n");
    arg = "--config=" + path;
    EXPECT_EQ(run_err({arg.c_str()}, &err), 1);
    EXPECT_EQ(err, "quorvel: " + path + ":3: sim brings its own receiver; it cannot be used with port (line 1)\n");
}
