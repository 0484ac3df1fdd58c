// quorvel-stats end to end: each output format over the reference data, gzip and
// standard input, a console log with a gap, the plot, and the bad inputs a user may
// point it at (each one line on standard error and exit status 1).
#include "harness.h"
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

struct run_result {
    int status;
    std::string out, err;
};

// Runs the analyser through the shell: `args` may redirect its standard input.
run_result stats(const std::string& dir, const std::string& args)
{
    std::string cmd = std::string(QUORVEL_BUILD_DIR) + "/quorvel-stats " + args + " >" + dir + "/out 2>" + dir + "/err";
    int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, e2e_read_file(dir + "/out"), e2e_read_file(dir + "/err")};
}

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

const std::string phase_file = std::string(QUORVEL_SHARED_DIR) + "/stability/nbs14_1000/PHASE.DAT";

} // namespace

// The same rows in the three formats; JSON's are Stable32's octave OADEV rows.
TEST(StatsTool, FormatsAgree)
{
    std::string dir = e2e_make_dir();
    run_result j = stats(dir, "--taus=octave --format=json " + phase_file);
    ASSERT_EQ(j.status, 0) << j.err;
    auto doc = nlohmann::json::parse(j.out);
    EXPECT_EQ(doc["type"], "oadev");
    EXPECT_EQ(doc["points"], 1001);
    ASSERT_GE(doc["rows"].size(), 8u);
    const auto& r0 = doc["rows"][0];
    EXPECT_EQ(r0["tau"], 1.0);
    EXPECT_EQ(r0["n"], 999);
    EXPECT_EQ(r0["alpha"], 0);
    EXPECT_NEAR(r0["dev"].get<double>(), 2.9223e-01, 1e-5);
    EXPECT_NEAR(r0["min"].get<double>() / 2.8515e-01, 1.0, 1e-3);
    EXPECT_NEAR(r0["max"].get<double>() / 2.9987e-01, 1.0, 1e-3);

    run_result c = stats(dir, "--taus=octave --format=csv " + phase_file);
    ASSERT_EQ(c.status, 0) << c.err;
    auto lines = e2e_lines(c.out);
    ASSERT_EQ(lines.size(), doc["rows"].size() + 1);
    EXPECT_EQ(lines[0], "tau,n,alpha,min,dev,max");
    EXPECT_EQ(lines[1].substr(0, 8), "1,999,0,");

    run_result t = stats(dir, "--taus=octave " + phase_file);
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("2.9223e-01"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("alpha"), std::string::npos);

    // MTIE has no noise type or bounds: nulls in JSON, empty cells in CSV.
    run_result m = stats(dir, "--type=mtie --taus=1,2 --format=json " + phase_file);
    ASSERT_EQ(m.status, 0) << m.err;
    auto md = nlohmann::json::parse(m.out);
    EXPECT_TRUE(md["rows"][0]["alpha"].is_null());
    EXPECT_TRUE(md["rows"][0]["min"].is_null());
    EXPECT_GT(md["rows"][1]["dev"].get<double>(), 0.0);
    e2e_remove_dir(dir);
}

// gzip from a file and from standard input give the plain file's answer; frequency
// data is the phase's first difference.
TEST(StatsTool, GzipStdinAndFrequency)
{
    std::string dir = e2e_make_dir();
    run_result plain = stats(dir, "--format=csv " + phase_file);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(std::system(("gzip -c " + phase_file + " >" + dir + "/p.gz").c_str()), 0);
    run_result gz = stats(dir, "--format=csv " + dir + "/p.gz");
    EXPECT_EQ(gz.status, 0) << gz.err;
    EXPECT_EQ(gz.out, plain.out);
    run_result in = stats(dir, "--format=csv - <" + dir + "/p.gz");
    EXPECT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(in.out, plain.out);

    // Phase 0, 1, 3, 6, 10, ... as frequency 1, 2, 3, 4, ... over two columns.
    std::string ph, fr;
    double x = 0.0;
    for (int i = 0; i < 200; i++) {
        double y = std::sin(i * 0.7) + i * 0.01;
        ph += std::to_string(x) + "\n";
        fr += "junk," + std::to_string(y) + "\n";
        x += y;
    }
    ph += std::to_string(x) + "\n";
    write(dir + "/ph.txt", ph);
    write(dir + "/fr.txt", fr);
    run_result a = stats(dir, "--format=json --type=adev " + dir + "/ph.txt");
    run_result b = stats(dir, "--format=json --type=adev --data=freq --column=2 " + dir + "/fr.txt");
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    auto ja = nlohmann::json::parse(a.out)["rows"], jb = nlohmann::json::parse(b.out)["rows"];
    ASSERT_EQ(ja.size(), jb.size());
    for (size_t i = 0; i < ja.size(); i++) {
        EXPECT_EQ(ja[i]["n"], jb[i]["n"]);
        EXPECT_EQ(ja[i]["alpha"], jb[i]["alpha"]);
        EXPECT_NEAR(ja[i]["dev"].get<double>() / jb[i]["dev"].get<double>(), 1.0, 1e-6) << i; // 7 digits written
    }
    e2e_remove_dir(dir);
}

// The console's log: the PPS column in seconds; a jump of the time of week leaves a
// gap, so the terms across it drop out of the count.
TEST(StatsTool, ConsoleLogWithAGap)
{
    std::string dir = e2e_make_dir();
    std::string log = "#\n#  12:00:00 UTC   20 Jun 2015 - interval 1 seconds\n#\n"
                      "# tow\t\t\tpps(sec) \tosc(ppb)\tdac(v)  \ttemp(C)\t\tsats\n";
    for (int i = 0; i < 100; i++) {
        if (i >= 50 && i < 53) continue; // three seconds missing
        char line[200];
        snprintf(line, sizeof line, "12:%02d:%02d  %6d\t%g\t%f\t%f\t%f\t%d \n", i / 60, i % 60, 475200 + i,
                 1e-9 * ((i * 7919) % 13), 0.001 * (i % 5), 0.1, 35.0, 8);
        log += line;
    }
    write(dir + "/log.txt", log);
    run_result r = stats(dir, "--format=json --taus=1 " + dir + "/log.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["points"], 100);
    // 98 second differences of 100 points, less the 5 that touch one of the 3 gaps.
    EXPECT_EQ(doc["rows"][0]["n"], 93);
    run_result osc = stats(dir, "--format=json --series=osc --taus=1 " + dir + "/log.txt");
    ASSERT_EQ(osc.status, 0) << osc.err;
    EXPECT_GT(nlohmann::json::parse(osc.out)["rows"][0]["dev"].get<double>(), 0.0);
    e2e_remove_dir(dir);
}

// A plot is a PNG of the promised size, with text in the console font (its title
// row has ink; without a font it has none, and a note says so).
TEST(StatsTool, PlotIsAPng)
{
    std::string dir = e2e_make_dir();
    run_result r = stats(dir, "--plot=" + dir + "/p.png " + phase_file);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string png = e2e_read_file(dir + "/p.png");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ((unsigned char)png[18] * 256 + (unsigned char)png[19], 800);
    run_result bare = stats(dir, "--font=" + dir + "/none.psf --plot=" + dir + "/q.png " + phase_file);
    ASSERT_EQ(bare.status, 0) << bare.err;
    EXPECT_NE(bare.err.find("note: the PNG has no text"), std::string::npos) << bare.err;
    // The lettered plot holds more (the glyphs) than the bare one.
    EXPECT_GT(png.size(), e2e_read_file(dir + "/q.png").size() + 1000);
    e2e_remove_dir(dir);
}

// The SVG plot carries its text as text: title, axis titles, decade labels, the
// legend of every type overlaid, and the noise guides of the first type's slopes.
TEST(StatsTool, PlotSvgHasItsText)
{
    std::string dir = e2e_make_dir();
    run_result r = stats(dir, "--type=mdev,oadev --plot=" + dir + "/p.svg " + phase_file);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string svg = e2e_read_file(dir + "/p.svg");
    for (const char* want : {"<svg", ">MDEV, OADEV of PHASE.DAT: 1001 phase points, tau0 1 s</text>",
                             ">averaging time \xCF\x84, s</text>", "fractional frequency</text>", ">MDEV</text>",
                             ">OADEV</text>", "10<tspan dy=\"-7\" font-size=\"10\">2</tspan>",
                             ">white PM</text>", ">flicker PM</text>", ">white FM</text>"})
        EXPECT_NE(svg.find(want), std::string::npos) << want;
    // ADEV's guides name white and flicker PM together (one slope); MDEV's part them.
    EXPECT_EQ(svg.find("white, flicker PM"), std::string::npos);
    run_result t = stats(dir, "--type=tdev --plot=" + dir + "/t.svg " + phase_file);
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_NE(e2e_read_file(dir + "/t.svg").find("time deviation, s</text>"), std::string::npos);
    e2e_remove_dir(dir);
}

// Every bad input: exit 1, one line that names the trouble, nothing on standard output.
TEST(StatsTool, BadInputs)
{
    std::string dir = e2e_make_dir();
    std::string bin(256, '\0');
    for (int i = 0; i < 256; i++) bin[i] = (char)i;
    write(dir + "/binary", bin);
    write(dir + "/empty", "");
    write(dir + "/nuls", std::string("\0\0\n1\n2\n3\n4\n5\n", 12));
    ASSERT_EQ(std::system(("seq 1 5000 | gzip -c | head -c 2000 >" + dir + "/cut.gz").c_str()), 0);
    write(dir + "/words", "alpha\nbeta\n");
    write(dir + "/late_words", "1\n2\nthree\n4\n");
    write(dir + "/words2", "1 x\n2 y\n3 z\n");
    const std::string head = "#\n#  12:00:00 UTC   20 Jun 2015 - interval ";
    write(dir + "/inf.log", head + "inf seconds\n12:00:00  100\t1e-9\t0\n12:00:01  101\t1e-9\t0\n");
    write(dir + "/big.log", head + "1e30 seconds\n12:00:00  100\t1e-9\t0\n12:00:01  101\t1e-9\t0\n");
    write(dir + "/tiny.log", head + "1e-300 seconds\n12:00:00  100\t1e-9\t0\n12:00:01  101\t1e-9\t0\n");
    std::string tow = head + "1 seconds\n";
    for (int i = 0; i < 1000; i++) tow += i % 2 ? "12:00:01  604799\t1e-9\t0\n" : "12:00:00  0\t1e-9\t0\n";
    write(dir + "/tow.log", tow);
    write(dir + "/badtow.log", head + "1 seconds\n12:00:00  0\t1e-9\t0\n12:00:01  604800\t1e-9\t0\n");
    write(dir + "/nan", "nan\nNaN\nnan\n");
    write(dir + "/huge", "1\n2\n1e308\n3\n");
    write(dir + "/onecol", "1\n2\n3\n4\n5\n6\n");
    write(dir + "/short", "1\n2\n");
    const struct {
        std::string args, says;
    } cases[] = {
        {dir + "/missing", "cannot open"},
        {dir + "/binary", "not a text file"},
        {dir + "/empty", "no data"},
        {dir + "/nuls", "not a text file"},
        {dir + "/cut.gz", "cannot read"},
        {dir + "/words", "no data (2 lines that are not numbers"},
        {dir + "/late_words", "not a number"},
        {dir + "/inf.log", "interval"},
        {dir + "/big.log", "interval"},
        {dir + "/tiny.log", "interval"},
        {dir + "/tow.log", "gaps"},
        {dir + "/badtow.log", "time of week"},
        {"--alpha=-3 " + dir + "/onecol", "Hadamard"},
        {"--cf=0 " + dir + "/onecol", "--cf"},
        {"--average=0 " + dir + "/onecol", "--average"},
        {"--outliers=-1 " + dir + "/onecol", "--outliers"},
        {"--drift=cubic " + dir + "/onecol", "--drift"},
        {"--convert=volts " + dir + "/onecol", "--convert"},
        {"--start=5 --end=2 " + dir + "/onecol", "--end"},
        {"--start=50 " + dir + "/onecol", "past the record"},
        {"--type=oadev,foo " + dir + "/onecol", "not foo"},
        {"--time-column=1 --column=2 " + dir + "/onecol", "no column 2"},
        {"--time-column=2 " + dir + "/words2", "not a time stamp"},
        {"--hat " + dir + "/onecol " + dir + "/onecol", "--hat"},
        {"--cf=1 " + dir + "/onecol", "--cf"},
        {dir + "/nan", "no data"},
        {dir + "/huge", "out of range"},
        {"--column=2 " + dir + "/onecol", "no column 2"},
        {dir + "/short", "too short"},
        {"--taus=1.5 " + dir + "/onecol", "whole number"},
        {"--type=foo " + dir + "/onecol", "--type"},
        {"--cf=1.5 " + dir + "/onecol", "--cf"},
        {"- </dev/null", "no data"},
        {"--series=pps " + dir + "/onecol", "console's log"},
    };
    for (const auto& c : cases) {
        run_result r = stats(dir, c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(e2e_lines(r.err).size(), 1u) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
    }
    // Nothing these files hold made a run take memory: the largest child stayed under
    // 200 MB (the week of alternating times of week took 1 GB).
    struct rusage ru;
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &ru), 0);
    EXPECT_LT(ru.ru_maxrss, 200L * 1024) << "kB";
    e2e_remove_dir(dir);
}

namespace {

nlohmann::json rows_of(const run_result& r)
{
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? nlohmann::json::parse(r.out)["rows"] : nlohmann::json::array();
}

} // namespace

// Faults each on its own fixture: a phase offset far above the noise keeps alpha and the
// bounds; gaps in frequency data give the gap-free value; a ramp and a constant
// frequency give 0 without alpha; rows left out are named; the confidence factor below
// 1/2 is its own narrower interval; header lines and empty fields.
TEST(StatsTool, FaultFixtures)
{
    std::string dir = e2e_make_dir();
    {
        std::ifstream in(phase_file);
        std::string line, shifted;
        while (std::getline(in, line)) {
            char* end;
            double v = strtod(line.c_str(), &end);
            if (end == line.c_str()) continue;
            char b[64];
            snprintf(b, sizeof b, "%.17g\n", v + 1e12);
            shifted += b;
        }
        write(dir + "/shifted.txt", shifted);
        auto a = rows_of(stats(dir, "--format=json --taus=octave " + phase_file));
        auto b = rows_of(stats(dir, "--format=json --taus=octave " + dir + "/shifted.txt"));
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); i++) {
            ASSERT_FALSE(b[i]["alpha"].is_null()) << i;
            EXPECT_EQ(b[i]["alpha"], a[i]["alpha"]) << i;
            EXPECT_NEAR(b[i]["min"].get<double>() / a[i]["min"].get<double>(), 1.0, 1e-3) << i;
        }
    }
    {
        // 1e5 frequencies of 1e-7 plus white FM of 1e-11, then every 1000th left out.
        std::string full, gappy;
        uint64_t st = 12345;
        for (int i = 0; i < 100000; i++) {
            double u1 = ((st = st * 6364136223846793005ull + 1442695040888963407ull) >> 11) * 0x1p-53;
            double u2 = ((st = st * 6364136223846793005ull + 1442695040888963407ull) >> 11) * 0x1p-53;
            double y = 1e-7 + 1e-11 * sqrt(-2.0 * log(u1 + 1e-300)) * cos(2.0 * M_PI * u2);
            char b[64];
            snprintf(b, sizeof b, "%.17g\n", y);
            full += b;
            gappy += i % 1000 == 500 ? "nan\n" : b;
        }
        write(dir + "/full.txt", full);
        write(dir + "/gappy.txt", gappy);
        auto a = rows_of(stats(dir, "--format=json --data=freq --taus=10,100 " + dir + "/full.txt"));
        auto b = rows_of(stats(dir, "--format=json --data=freq --taus=10,100 " + dir + "/gappy.txt"));
        ASSERT_EQ(a.size(), 2u);
        ASSERT_EQ(b.size(), 2u);
        EXPECT_NEAR(a[0]["dev"].get<double>(), 1e-11 / sqrt(10.0), 1e-13);
        for (int i = 0; i < 2; i++) EXPECT_NEAR(b[i]["dev"].get<double>() / a[i]["dev"].get<double>(), 1.0, 0.02) << i;
    }
    {
        std::string ramp, flat;
        for (int i = 0; i < 2000; i++) {
            char b[64];
            snprintf(b, sizeof b, "%.17g\n", 3.0 + 1e-9 * i);
            ramp += b;
            flat += "1.234567e-7\n";
        }
        write(dir + "/ramp.txt", ramp);
        write(dir + "/flat.txt", flat);
        for (const std::string& args : {"--type=oadev " + dir + "/ramp.txt", "--type=hdev " + dir + "/flat.txt",
                                        "--type=oadev --data=freq " + dir + "/flat.txt",
                                        "--type=mdev --data=freq " + dir + "/flat.txt"}) {
            auto r = rows_of(stats(dir, "--format=json " + args));
            ASSERT_GE(r.size(), 5u) << args;
            for (const auto& row : r) {
                EXPECT_EQ(row["dev"].get<double>(), 0.0) << args;
                EXPECT_TRUE(row["alpha"].is_null()) << args;
                EXPECT_TRUE(row["min"].is_null()) << args;
            }
        }
    }
    {
        run_result r = stats(dir, "--format=json --type=mdev --taus=1,100,400 " + phase_file);
        ASSERT_EQ(rows_of(r).size(), 2u);
        EXPECT_NE(r.err.find("tau 400 s left out: above (N-1)/3 for mdev"), std::string::npos) << r.err;
        run_result m = stats(dir, "--format=json --type=mtie --taus=1000 " + phase_file);
        EXPECT_EQ(rows_of(m).size(), 1u) << m.err; // MTIE goes to N - 1
    }
    {
        auto lo3 = rows_of(stats(dir, "--format=json --taus=1 --cf=0.3 " + phase_file));
        auto lo7 = rows_of(stats(dir, "--format=json --taus=1 --cf=0.7 " + phase_file));
        auto hi = rows_of(stats(dir, "--format=json --taus=1 --cf=0.9999999999999999 " + phase_file));
        ASSERT_EQ(lo3.size(), 1u);
        EXPECT_GT(lo3[0]["min"].get<double>(), lo7[0]["min"].get<double>());
        EXPECT_LT(lo3[0]["max"].get<double>(), lo7[0]["max"].get<double>());
        EXPECT_GT(hi[0]["min"].get<double>(), 0.0);
        EXPECT_LT(hi[0]["min"].get<double>(), lo7[0]["min"].get<double>());
    }
    {
        // A title line without '#', then MJD,value with one empty value: a gap.
        std::string csv = "mjd,phase\n";
        for (int i = 0; i < 200; i++) csv += "60000." + std::to_string(i) + "," + (i == 50 ? "" : std::to_string((i * 37 % 11) * 1e-9)) + "\n";
        write(dir + "/t.csv", csv);
        run_result r = stats(dir, "--format=json --taus=1 --column=2 " + dir + "/t.csv");
        auto rows = rows_of(r);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["n"], 198 - 3); // the gap's three second differences left out
        EXPECT_NE(r.err.find("note: 1 header line skipped (mjd,phase)"), std::string::npos) << r.err;
    }
    {
        // The default ladder is the console's 1, 2, 5, 10.
        auto r = rows_of(stats(dir, "--format=json " + phase_file));
        ASSERT_GE(r.size(), 4u);
        EXPECT_EQ(r[2]["tau"], 5.0);
        EXPECT_EQ(r[3]["tau"], 10.0);
    }
    e2e_remove_dir(dir);
}

// Several types over one parse: each table equals the run of that type alone, in JSON
// (a table per type) and CSV (a type column).
TEST(StatsTool, SeveralTypesEqualSingleRuns)
{
    std::string dir = e2e_make_dir();
    run_result all = stats(dir, "--format=json --type=all " + phase_file);
    ASSERT_EQ(all.status, 0) << all.err;
    auto doc = nlohmann::json::parse(all.out);
    ASSERT_EQ(doc["tables"].size(), 9u);
    for (const auto& t : doc["tables"]) {
        std::string name = t["type"];
        auto one = nlohmann::json::parse(stats(dir, "--format=json --type=" + name + " " + phase_file).out);
        EXPECT_EQ(one["type"], name);
        EXPECT_EQ(t["rows"], one["rows"]) << name;
    }
    run_result csv = stats(dir, "--format=csv --type=mdev,mtie --taus=1,10 " + phase_file);
    ASSERT_EQ(csv.status, 0) << csv.err;
    auto lines = e2e_lines(csv.out);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "type,tau,n,alpha,min,dev,max");
    auto mdev = e2e_lines(stats(dir, "--format=csv --type=mdev --taus=1,10 " + phase_file).out);
    EXPECT_EQ(lines[2], "mdev," + mdev[2]);
    EXPECT_EQ(lines[3].substr(0, 7), "mtie,1,");
    run_result twice = stats(dir, "--type=mdev,mdev " + phase_file);
    EXPECT_EQ(twice.status, 1);
    e2e_remove_dir(dir);
}

// A time-stamped file with a missing row equals the same values with a gap, whether
// its stamps are ISO 8601, MJD or Unix seconds; the stamps' step sets tau0.
TEST(StatsTool, TimeStampsMakeGaps)
{
    std::string dir = e2e_make_dir();
    std::string plain, iso, mjd, unix_s;
    for (int i = 0; i < 600; i++) {
        char v[32];
        snprintf(v, sizeof v, "%.9e", 1e-9 * ((i * 7919) % 101) + 1e-11 * i * i);
        bool missing = i == 100 || i == 101 || i == 350;
        plain += missing ? std::string("nan\n") : std::string(v) + "\n";
        if (missing) continue;
        char b[128];
        int s = 10 * i; // a 10 s period
        snprintf(b, sizeof b, "2027-01-02T%02d:%02d:%02dZ\t%s\n", s / 3600, s / 60 % 60, s % 60, v);
        iso += b;
        snprintf(b, sizeof b, "%.10f,%s\n", 61407.0 + s / 86400.0, v);
        mjd += b;
        snprintf(b, sizeof b, "%d %s\n", 1798848000 + s, v);
        unix_s += b;
    }
    write(dir + "/plain.txt", plain);
    write(dir + "/iso.txt", "time\tphase\n" + iso);
    write(dir + "/mjd.txt", mjd);
    write(dir + "/unix.txt", unix_s);
    run_result ref = stats(dir, "--format=json --type=oadev,mdev --rate=0.1 " + dir + "/plain.txt");
    ASSERT_EQ(ref.status, 0) << ref.err;
    auto want = nlohmann::json::parse(ref.out);
    EXPECT_EQ(want["tau0_s"], 10.0);
    for (const char* f : {"iso.txt", "mjd.txt", "unix.txt"}) {
        run_result r = stats(dir, "--format=json --type=oadev,mdev --time-column=1 --column=2 " + dir + "/" + f);
        ASSERT_EQ(r.status, 0) << f << ": " << r.err;
        auto got = nlohmann::json::parse(r.out);
        EXPECT_EQ(got["points"], 600) << f;
        EXPECT_EQ(got["tau0_s"], 10.0) << f;
        EXPECT_EQ(got["tables"], want["tables"]) << f;
    }
    write(dir + "/back.txt", "0 1\n10 2\n5 3\n20 4\n");
    write(dir + "/nostamp.txt", "0 1\n10 2\nlater 3\n");
    for (const char* f : {"back.txt", "nostamp.txt"}) {
        run_result r = stats(dir, "--time-column=1 --column=2 " + dir + "/" + f);
        EXPECT_EQ(r.status, 1) << f;
        EXPECT_EQ(e2e_lines(r.err).size(), 1u) << r.err;
    }
    e2e_remove_dir(dir);
}

// The record's preparation: the least-squares offset and drift reported (phase and
// frequency data), outliers by MAD as gaps, conversion both ways, a span, averaging.
TEST(StatsTool, OffsetDriftOutliersConvertSpanAverage)
{
    std::string dir = e2e_make_dir();
    uint64_t st = 99;
    auto gauss = [&]() {
        double u1 = ((st = st * 6364136223846793005ull + 1442695040888963407ull) >> 11) * 0x1p-53;
        double u2 = ((st = st * 6364136223846793005ull + 1442695040888963407ull) >> 11) * 0x1p-53;
        return sqrt(-2.0 * log(u1 + 1e-300)) * cos(2.0 * M_PI * u2);
    };
    std::string ph, fr, spiky, clean;
    for (int i = 0; i < 20000; i++) {
        double t = i;
        char b[64];
        // Phase: offset 1e-8, drift 1e-13 / s (8.64e-9 a day): x = 1e-8 t + 0.5e-13 t^2.
        snprintf(b, sizeof b, "%.17g\n", 2.0 + 1e-8 * t + 0.5e-13 * t * t + 1e-10 * gauss());
        ph += b;
        // Frequency: 3e-9 plus a drift of 2e-14 / s (1.728e-9 a day).
        snprintf(b, sizeof b, "%.17g\n", 3e-9 + 2e-14 * t + 1e-12 * gauss());
        fr += b;
        double y = 1e-11 * gauss();
        snprintf(b, sizeof b, "%.17g\n", y);
        clean += i % 5000 == 77 ? "nan\n" : b;
        if (i % 5000 == 77) snprintf(b, sizeof b, "%.17g\n", 1e-9);
        spiky += b;
    }
    write(dir + "/ph.txt", ph);
    write(dir + "/fr.txt", fr);
    write(dir + "/spiky.txt", spiky);
    write(dir + "/clean.txt", clean);
    auto doc = [&](const std::string& args) {
        run_result r = stats(dir, "--format=json " + args);
        EXPECT_EQ(r.status, 0) << args << ": " << r.err;
        return r.status == 0 ? nlohmann::json::parse(r.out) : nlohmann::json::object();
    };
    auto p = doc("--taus=1 " + dir + "/ph.txt");
    // The offset is the mean frequency: 1e-8 + 1e-13 * 9999.5.
    EXPECT_NEAR(p["freq_offset"].get<double>() / (1e-8 + 1e-13 * 9999.5), 1.0, 1e-4);
    EXPECT_NEAR(p["drift_per_day"].get<double>() / 8.64e-9, 1.0, 1e-3);
    EXPECT_EQ(p["removed"], "none");
    auto f = doc("--taus=1 --data=freq " + dir + "/fr.txt");
    EXPECT_NEAR(f["freq_offset"].get<double>() / (3e-9 + 2e-14 * 9999.5), 1.0, 1e-5);
    EXPECT_NEAR(f["drift_per_day"].get<double>() / 1.728e-9, 1.0, 1e-3);
    // Drift removal: a phase quadratic leaves white PM; MTIE shrinks from the ramp's.
    auto m0 = doc("--type=mtie --taus=1000 " + dir + "/ph.txt"), m2 = doc("--type=mtie --taus=1000 --drift=quadratic " + dir + "/ph.txt");
    EXPECT_GT(m0["rows"][0]["dev"].get<double>(), 1e-6);
    EXPECT_LT(m2["rows"][0]["dev"].get<double>(), 1e-9);
    auto fd = doc("--taus=1000 --drift=linear --data=freq " + dir + "/fr.txt");
    auto fn = doc("--taus=1000 --data=freq " + dir + "/fr.txt");
    EXPECT_LT(fd["rows"][0]["dev"].get<double>(), 0.1 * fn["rows"][0]["dev"].get<double>());

    // Outliers: the four spikes of 1e-9 in white FM of 1e-11 become gaps, as in the clean file.
    run_result o = stats(dir, "--format=json --data=freq --taus=1,10 --outliers=5 " + dir + "/spiky.txt");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("4 outliers beyond 5 MADs"), std::string::npos) << o.err;
    auto c = doc("--data=freq --taus=1,10 " + dir + "/clean.txt");
    EXPECT_EQ(nlohmann::json::parse(o.out)["rows"], c["rows"]);

    // Phase to frequency and back gives the phase less its first value.
    run_result y = stats(dir, "--convert=freq " + phase_file);
    ASSERT_EQ(y.status, 0) << y.err;
    write(dir + "/y.txt", y.out);
    run_result x = stats(dir, "--convert=phase --data=freq " + dir + "/y.txt");
    ASSERT_EQ(x.status, 0) << x.err;
    auto xs = e2e_lines(x.out);
    ASSERT_EQ(xs.size(), 1001u);
    EXPECT_EQ(stats(dir, "--convert=phase " + phase_file).status, 1);
    auto direct = doc("--type=all " + phase_file);
    write(dir + "/y2.txt", x.out);
    auto round = doc("--type=all " + dir + "/y2.txt");
    for (size_t k = 0; k < 9; k++)
        for (size_t i = 0; i < direct["tables"][k]["rows"].size(); i++)
            EXPECT_NEAR(round["tables"][k]["rows"][i]["dev"].get<double>() / direct["tables"][k]["rows"][i]["dev"].get<double>(),
                        1.0, 1e-12);

    // A span equals the file of those lines; averaging 10 frequencies gives ADEV at
    // 10 s as the original's.
    std::string part;
    auto lines = e2e_lines(fr);
    for (size_t i = 100; i < 600; i++) part += lines[i] + "\n";
    write(dir + "/part.txt", part);
    EXPECT_EQ(doc("--data=freq --start=101 --end=600 " + dir + "/fr.txt")["rows"],
              doc("--data=freq " + dir + "/part.txt")["rows"]);
    auto av = doc("--type=adev --data=freq --taus=10,100 --average=10 " + dir + "/fr.txt");
    auto orig = doc("--type=adev --data=freq --taus=10,100 " + dir + "/fr.txt");
    EXPECT_EQ(av["tau0_s"], 10.0);
    for (int i = 0; i < 2; i++)
        EXPECT_NEAR(av["rows"][i]["dev"].get<double>() / orig["rows"][i]["dev"].get<double>(), 1.0, 1e-9) << i;
    e2e_remove_dir(dir);
}

// The three-cornered hat over three pair records of clocks with white PM of 1, 2 and 3
// units: OADEV at tau 1 of white PM is sqrt(3) sigma, so the clocks read sqrt(3),
// 2 sqrt(3) and 3 sqrt(3) (a pair's is sqrt(3 (sa^2 + sb^2))); where the pairs cannot
// hold one clock's variance above 0 it has none.
TEST(StatsTool, ThreeCorneredHat)
{
    std::string dir = e2e_make_dir();
    uint64_t st = 7;
    auto gauss = [&]() {
        double u1 = ((st = st * 6364136223846793005ull + 1442695040888963407ull) >> 11) * 0x1p-53;
        double u2 = ((st = st * 6364136223846793005ull + 1442695040888963407ull) >> 11) * 0x1p-53;
        return sqrt(-2.0 * log(u1 + 1e-300)) * cos(2.0 * M_PI * u2);
    };
    std::string ab, ac, bc;
    for (int i = 0; i < 200000; i++) {
        double a = gauss(), b = 2.0 * gauss(), c = 3.0 * gauss();
        char l[64];
        snprintf(l, sizeof l, "%.17g\n", a - b);
        ab += l;
        snprintf(l, sizeof l, "%.17g\n", a - c);
        ac += l;
        snprintf(l, sizeof l, "%.17g\n", b - c);
        bc += l;
    }
    write(dir + "/ab.txt", ab);
    write(dir + "/ac.txt", ac);
    write(dir + "/bc.txt", bc);
    run_result r = stats(dir, "--format=json --taus=1,10 --hat " + dir + "/ab.txt " + dir + "/ac.txt " + dir + "/bc.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = nlohmann::json::parse(r.out);
    auto rows = doc["tables"][0]["rows"];
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(doc["tables"][0]["type"], "oadev");
    EXPECT_NEAR(rows[0]["A"].get<double>() / sqrt(3.0), 1.0, 0.05);
    EXPECT_NEAR(rows[0]["B"].get<double>() / (2.0 * sqrt(3.0)), 1.0, 0.03);
    EXPECT_NEAR(rows[0]["C"].get<double>() / (3.0 * sqrt(3.0)), 1.0, 0.03);
    // The same file three times: A-B = A-C = B-C, so A and B read it / sqrt(2) and C too.
    run_result same = stats(dir, "--format=json --taus=1 --hat " + dir + "/ab.txt " + dir + "/ab.txt " + dir + "/ab.txt");
    ASSERT_EQ(same.status, 0) << same.err;
    auto one = nlohmann::json::parse(stats(dir, "--format=json --taus=1 " + dir + "/ab.txt").out)["rows"][0]["dev"].get<double>();
    auto srow = nlohmann::json::parse(same.out)["tables"][0]["rows"][0];
    EXPECT_NEAR(srow["A"].get<double>(), one / sqrt(2.0), 1e-12 * one);
    // A pair far noisier than the other two leaves the clock it lacks without a variance.
    run_result bad = stats(dir, "--format=json --taus=1 --hat " + dir + "/ab.txt " + dir + "/ab.txt " + dir + "/bc.txt");
    ASSERT_EQ(bad.status, 0) << bad.err;
    EXPECT_TRUE(nlohmann::json::parse(bad.out)["tables"][0]["rows"][0]["A"].is_null());
    EXPECT_EQ(stats(dir, "--hat " + dir + "/ab.txt " + dir + "/ac.txt").status, 1);
    e2e_remove_dir(dir);
}
