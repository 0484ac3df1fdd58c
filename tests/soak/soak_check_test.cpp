// The soak's log checker over a small kept run (tests/soak/fixture): every gap, moved
// line, repeat and "time stamp" event of the fixture has its fault in the record and
// is named by it; a fault taken out of the record, or a line taken out of the log,
// is found.
#include "soak/soak_check.h"
#include "support/test_env.h"
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

const std::string fixture = std::string(QUORVEL_SOURCE_DIR) + "/tests/soak/fixture/";
const long long tow0 = gps_tow_of(1767225600LL, 18); // 2026-01-01 00:00:00 UTC

std::string read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The file with every line holding `drop` left out, written as a scratch file.
std::string without(const std::string& name, const std::string& drop)
{
    std::istringstream in(read(fixture + name));
    std::string out, l;
    while (std::getline(in, l))
        if (drop.empty() || l.find(drop) == std::string::npos) out += l + "\n";
    std::string path = test_path("soak-" + name);
    std::ofstream(path, std::ios::binary) << out;
    return path;
}

bool names(const log_check& c, const std::string& text)
{
    for (const std::string& e : c.excused)
        if (e.find(text) != std::string::npos) return true;
    return false;
}

TEST(SoakCheck, EveryDefectOfTheFixtureIsExcusedByItsFault)
{
    soak_record rec = record_faults(fixture + "record.txt");
    EXPECT_EQ(rec.kinds["skipped"], 1);
    EXPECT_EQ(rec.spoiled, std::set<long long>{10});
    log_check c = check_log(fixture + "REDAZ.LOG", tow0, rec);
    EXPECT_EQ(c.bad_lines + c.partial_last + c.wrong_hour, 0);
    EXPECT_EQ(c.first_tick, 0);
    EXPECT_EQ(c.last_tick, 39);
    // The moved line of second 10 leaves second 10 missing.
    EXPECT_EQ(c.missing, 1 + 1 + 2 + 3);
    EXPECT_EQ(c.gaps, 4);
    EXPECT_EQ(c.spoiled_tow, 1);
    EXPECT_EQ(c.repeated, 1);
    EXPECT_EQ(c.stamp_events, 2);
    EXPECT_EQ(c.missing_unexplained + c.spoiled_tow_unexplained + c.repeated_unexplained + c.stamp_unexplained, 0)
        << (c.examples.empty() ? "" : c.examples[0]);
    EXPECT_TRUE(names(c, "gap of 1 s after simulated second 4: \"skipped\" at second 5"));
    EXPECT_TRUE(names(c, "gap of 2 s after simulated second 14: \"0x8F-AC cut short\" at second 15"));
    EXPECT_TRUE(names(c, "gap of 3 s after simulated second 25: \"line hung up\" at second 26"));
    EXPECT_TRUE(names(c, "off by 4097 s: \"byte corrupted\" at second 10"));
    EXPECT_TRUE(names(c, "line of second 20 after second 20: \"sent twice\" at second 20"));
    EXPECT_TRUE(names(c, "gap of 1 s after simulated second 9: \"byte corrupted\" at second 10"));
    EXPECT_TRUE(names(c, "time stamp event after simulated second 4: \"skipped\" at second 5"));
    EXPECT_TRUE(names(c, "time stamp event after simulated second 20: \"sent twice\" at second 20"));
    EXPECT_EQ(c.excused.size(), 8u);
}

TEST(SoakCheck, WhatTheRecordDoesNotExcuseIsFound)
{
    struct cas {
        const char* record_drop; // record line left out
        const char* log_drop;    // log line left out
        long long missing, spoiled, repeated, stamps; // unexplained
    } cases[] = {
        {"skipped", "", 1, 0, 0, 1},
        {"byte corrupted", "", 1, 1, 0, 0},
        {"cut short", "", 2, 0, 0, 0},
        {"sent twice", "", 0, 0, 1, 1},
        // A second logged again without the console saying so.
        {"", "time stamp duplicated", 0, 0, 1, 0},
        {"line hung up", "", 3, 0, 0, 0},
        // One line lost from the log where the record has nothing: the fault the
        // soak's tolerance once let through.
        {"", "00:00:52  345652", 1, 0, 0, 0},
        // A gap longer than its fault may cost: the cut costs two seconds, not three.
        {"", "00:00:35  345635", 3, 0, 0, 0},
    };
    for (const cas& k : cases) {
        SCOPED_TRACE(std::string(k.record_drop) + "|" + k.log_drop);
        soak_record rec = record_faults(without("record.txt", k.record_drop));
        log_check c = check_log(without("REDAZ.LOG", k.log_drop), tow0, rec);
        EXPECT_EQ(c.missing_unexplained, k.missing);
        EXPECT_EQ(c.spoiled_tow_unexplained, k.spoiled);
        EXPECT_EQ(c.repeated_unexplained, k.repeated);
        EXPECT_EQ(c.stamp_unexplained, k.stamps);
        EXPECT_FALSE(c.examples.empty());
    }
}

// A second logged twice beside a spoiled byte (its timing report lost, the previous
// label taken again) is a fault of the console, not excused by the spoiled byte.
TEST(SoakCheck, ARepeatedSecondIsExcusedOnlyByTheReceiversOwnRepeat)
{
    soak_record rec = record_faults(fixture + "record.txt");
    std::istringstream in(read(fixture + "REDAZ.LOG"));
    std::string out, l;
    const std::string second9 = "00:00:27  345627";
    while (std::getline(in, l)) {
        out += l + "\n";
        if (l.compare(0, second9.size(), second9) == 0) out += "#! time stamp duplicated.\n" + l + "\n";
    }
    std::string path = test_path("soak-repeat.LOG");
    std::ofstream(path, std::ios::binary) << out;
    log_check c = check_log(path, tow0, rec);
    EXPECT_EQ(c.repeated, 2);
    EXPECT_EQ(c.repeated_unexplained, 1);
    ASSERT_FALSE(c.examples.empty());
    EXPECT_NE(c.examples[0].find("line of second 9 after second 9"), std::string::npos) << c.examples[0];
}

// Seconds the console counted as lost from its ring (the sanitizer build lets that
// pass) excuse gaps while they last, and the "time stamp" event at such a gap; a gap
// beyond them is still found.
TEST(SoakCheck, TheSecondsTheConsoleLostFromItsRingExcuseThatManyAndNoMore)
{
    soak_record rec = record_faults(without("record.txt", "skipped"));
    log_check c = check_log(fixture + "REDAZ.LOG", tow0, rec, 1);
    EXPECT_EQ(c.missing_unexplained, 0);
    EXPECT_EQ(c.stamp_unexplained, 0);
    EXPECT_TRUE(names(c, "gap of 1 s after simulated second 4: bytes lost from the console's serial ring"));
    c = check_log(without("REDAZ.LOG", "00:00:52  345652"), tow0, rec, 1);
    EXPECT_EQ(c.missing_unexplained, 1) << "one second lost excused two gaps";
    // Three seconds gone where the record has nothing: two counted lost leave one.
    std::string log = read(fixture + "REDAZ.LOG");
    for (const char* line : {"00:00:52  345652", "00:00:53  345653"})
        log.erase(log.find(line), log.find('\n', log.find(line)) - log.find(line) + 1);
    std::string path = test_path("soak-ring.LOG");
    std::ofstream(path, std::ios::binary) << log;
    c = check_log(path, tow0, rec, 2);
    EXPECT_EQ(c.missing_unexplained, 2) << "the second gap fits in none of what is left";
    c = check_log(path, tow0, rec, 3);
    EXPECT_EQ(c.missing_unexplained, 0);
    EXPECT_EQ(ring_lost_seconds(0, 4096, 93), 0);
    EXPECT_EQ(ring_lost_seconds(2, 4096, 93), 2 * (45 + 1));
}

// The first second of a GPS week (time of week 0) is never logged: exactly that one
// second is no gap, and a second lost beside it is one.
TEST(SoakCheck, OnlyTheWeeksFirstSecondIsExcusedAtAWeekStart)
{
    const long long start_tow = 604800 - 6; // six seconds before the week ends
    auto log_of = [&](long long left_out) {
        std::string text = "#\n#  23:59:54 GPS   03 Jan 2026 - interval 1 seconds\n";
        for (long long t = start_tow; t < 604800 + 6; t++) {
            long long tow = t % 604800;
            if (tow == 0 || t == left_out) continue;
            long long s = (t - start_tow + 23 * 3600 + 59 * 60 + 54) % 86400;
            char line[128];
            if (s == 0) text += "#  00:00:00 GPS   04 Jan 2026 - interval 1 seconds\n";
            snprintf(line, sizeof line, "%02lld:%02lld:%02lld  %6lld\t1.25e-09\t0.001234\t0.123457\t39.500000\t8 \n",
                     s / 3600, s / 60 % 60, s % 60, tow);
            text += line;
        }
        std::string path = test_path("soak-week.LOG");
        std::ofstream(path, std::ios::binary) << text;
        return path;
    };
    soak_record rec = record_faults(without("record.txt", "second "));
    log_check c = check_log(log_of(-1), start_tow, rec);
    EXPECT_EQ(c.week_starts, 1);
    EXPECT_EQ(c.missing, 1);
    EXPECT_EQ(c.missing_unexplained, 0) << (c.examples.empty() ? "" : c.examples[0]);
    // The last second of the week, or the second after its first, lost too: a gap of two.
    for (long long gone : {604799LL, 604801LL}) {
        c = check_log(log_of(gone), start_tow, rec);
        EXPECT_EQ(c.week_starts, 0) << gone;
        EXPECT_EQ(c.missing_unexplained, 2) << gone;
    }
    // A second lost just before or after the week's first is not the week start.
    for (long long gone : {604798LL, 604802LL}) {
        c = check_log(log_of(gone), start_tow, rec);
        EXPECT_EQ(c.week_starts, 1) << gone;
        EXPECT_EQ(c.missing_unexplained, 1) << gone;
    }
}

} // namespace
