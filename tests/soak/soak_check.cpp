// The soak's log checker: see soak_check.h.
#include "soak/soak_check.h"
#include "e2e/harness.h"
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

namespace {

const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_spoil(const std::string& k) { return k == "byte corrupted" || k == "byte dropped"; }

// The first fault in [lo, hi] that passes ok(kind), or end.
template <class F>
std::multimap<long long, std::string>::const_iterator find_fault(const soak_record& r, long long lo, long long hi, F ok)
{
    for (auto it = r.costly.lower_bound(lo); it != r.costly.end() && it->first <= hi; ++it)
        if (ok(it->second)) return it;
    return r.costly.end();
}

std::string at_text(const std::multimap<long long, std::string>::const_iterator& it)
{
    return "\"" + it->second + "\" at second " + std::to_string(it->first);
}

} // namespace

long long fault_cost_s(const std::string& kind)
{
    if (kind == "skipped") return 1;
    if (kind == "0x8F-AC cut short") return 2;
    // Two seconds and a half without a byte, then the packet it was inside.
    if (kind == "stall inside 0x8F-AC") return 4;
    // A spoiled byte may take the report it is in and the one its end runs into.
    if (is_spoil(kind)) return 2;
    if (kind == "line hung up" || kind == "time lost") return -1;
    return 0;
}

soak_record record_faults(const std::string& path)
{
    soak_record r;
    std::ifstream in(path, std::ios::binary);
    std::string l;
    while (std::getline(in, l)) {
        if (l.rfind("# ", 0) != 0) continue;
        long long tick;
        char what[64];
        if (sscanf(l.c_str(), "# %*f second %lld: %63[^\n]", &tick, what) != 2) continue;
        r.kinds[what]++;
        if (is_spoil(what)) r.spoiled.insert(tick);
        r.costly.emplace(tick, what);
    }
    return r;
}

long long gps_tow_of(long long unix_s, int utc_offset)
{
    long long gps = unix_s - 315964800LL + utc_offset;
    return gps % 604800;
}

long long ring_lost_seconds(long long overruns, long long ring_bytes, long long min_second_bytes)
{
    if (overruns <= 0 || min_second_bytes <= 0) return 0;
    // A cut second at each end of what was dropped, beside the whole ones it held.
    return overruns * ((ring_bytes + min_second_bytes - 1) / min_second_bytes + 1);
}

log_check check_log(const std::string& path, long long tow0, const soak_record& record, long long ring_lost_s)
{
    std::set<long long> overrun_gaps; // the second before each gap a ring overrun excused
    log_check c;
    std::ifstream in(path, std::ios::binary);
    std::string l;
    int header_hour = -1;
    long long wraps = 0, last_tow = -1;
    std::vector<long long> ticks; // simulated second of each data line
    std::vector<size_t> stamps;   // "time stamp" events: the index in ticks of the line after
    std::set<size_t> after_dup;   // data lines right after a "time stamp duplicated" event
    bool dup_pending = false;
    std::string date;
    std::regex header_date(R"(^#  \d\d:\d\d:\d\d (GPS|UTC)   (\d\d) (\w\w\w) (\d{4}) - interval \d+ seconds$)");
    while (std::getline(in, l)) {
        if (in.eof()) {
            c.partial_last = 1; // no newline after it
            break;
        }
        c.lines++;
        std::smatch m;
        if (!e2e_log_known_line(l)) {
            c.bad_lines++;
            if (c.examples.size() < 10) c.examples.push_back("line " + std::to_string(c.lines) + " not parsed: " + l);
            continue;
        }
        if (l.rfind("#!", 0) == 0) {
            c.events++;
            if (l.rfind("#! time stamp", 0) == 0) stamps.push_back(ticks.size());
            if (l == "#! time stamp duplicated.") dup_pending = true;
        }
        if (std::regex_match(l, m, e2e_log_header_line)) {
            c.headers++;
            header_hour = std::stoi(m[1]);
            std::smatch d;
            if (std::regex_match(l, d, header_date)) {
                int mon = 0;
                for (int i = 0; i < 12; i++)
                    if (d[3] == month_names[i]) mon = i + 1;
                char buf[16];
                snprintf(buf, sizeof buf, "%s-%02d-%s", d[4].str().c_str(), mon, d[2].str().c_str());
                date = buf;
            }
            continue;
        }
        if (std::regex_match(l, e2e_log_dev_header)) c.dev_headers++;
        if (!std::regex_match(l, m, e2e_log_data_line)) continue;
        c.data++;
        if (std::stoi(m[1]) != header_hour) c.wrong_hour++;
        c.last_date = date;
        c.last_clock = l.substr(0, 8);
        long long tow = strtoll(l.c_str() + 10, nullptr, 10);
        // A new week; a spoiled time of week is no new week.
        if (last_tow > 604800 - 3600 && tow < 3600) wraps++;
        last_tow = tow;
        if (dup_pending) after_dup.insert(ticks.size());
        dup_pending = false;
        ticks.push_back(tow + wraps * 604800 - tow0);
    }
    // A spoiled byte may land in a report's time of week: one line out of step with
    // both its neighbours. It is no gap, but it needs a spoiled byte in the record at
    // its second.
    std::vector<long long> seq;
    std::vector<size_t> seq_line; // index in ticks of each of seq
    for (size_t i = 0; i < ticks.size(); i++) {
        long long t = ticks[i];
        if (i > 0 && i + 1 < ticks.size()) {
            long long before = ticks[i - 1], after = ticks[i + 1];
            if (after >= before && after <= before + 2 && (t < before || t > after)) {
                c.spoiled_tow++;
                auto it = find_fault(record, before - 1, after + 1, is_spoil);
                if (it == record.costly.end()) {
                    c.spoiled_tow_unexplained++;
                    if (c.examples.size() < 10)
                        c.examples.push_back("time of week moved by " + std::to_string(t - before) +
                                             " s after simulated second " + std::to_string(before) +
                                             " without a spoiled byte in the record");
                } else {
                    c.excused.push_back("line after second " + std::to_string(before) + " with a time of week off by " +
                                        std::to_string(t - before) + " s: " + at_text(it));
                }
                continue;
            }
        }
        seq.push_back(t);
        seq_line.push_back(i);
    }
    // Missing seconds: each gap must begin at a fault of the record that may cost
    // that many seconds (the skipped or cut second, the stall, a spoiled byte, the
    // line going away).
    long long prev = -1;
    for (size_t n = 0; n < seq.size(); n++) {
        long long tick = seq[n];
        if (prev >= 0 && tick > prev + 1) {
            long long lost = tick - prev - 1;
            c.missing += lost;
            c.gaps++;
            // The first second of a GPS week has time of week 0, which the log takes
            // for "no time yet": never logged.
            if (lost == 1 && (prev + 1 + tow0) % 604800 == 0) {
                c.week_starts++;
                prev = tick;
                continue;
            }
            auto it = find_fault(record, prev - 2, prev + 5, [&](const std::string& k) {
                long long cost = fault_cost_s(k);
                return cost < 0 || (cost > 0 && lost <= cost);
            });
            std::string gap = "gap of " + std::to_string(lost) + " s after simulated second " + std::to_string(prev);
            if (it == record.costly.end() && lost <= ring_lost_s) {
                ring_lost_s -= lost;
                overrun_gaps.insert(prev);
                c.excused.push_back(gap + ": bytes lost from the console's serial ring (counted by the console)");
            } else if (it == record.costly.end()) {
                c.missing_unexplained += lost;
                if (c.examples.size() < 10) c.examples.push_back(gap + " without a fault in the record that costs it");
            } else {
                c.excused.push_back(gap + ": " + at_text(it));
            }
        }
        if (prev >= 0 && tick <= prev) {
            // A second logged again: only the receiver's own repeat of a second (the
            // console says so first, "time stamp duplicated"). A lost or spoiled timing
            // report never gives its second the previous label: no fault excuses that.
            c.repeated++;
            auto it = find_fault(record, tick - 2, prev + 1, [](const std::string& k) { return k == "sent twice"; });
            bool said = tick == prev && after_dup.count(seq_line[n]);
            std::string what = "line of second " + std::to_string(tick) + " after second " + std::to_string(prev);
            if (it == record.costly.end() || !said) {
                c.repeated_unexplained++;
                if (c.examples.size() < 10)
                    c.examples.push_back(what + (said ? " without a repeat or a spoiled byte in the record"
                                                      : " without \"time stamp duplicated\" before it"));
            } else {
                c.excused.push_back(what + ": " + at_text(it));
            }
        }
        if (c.first_tick < 0) c.first_tick = tick;
        if (tick > prev) prev = tick;
    }
    c.last_tick = prev;
    // A "time stamp duplicated" or "skipped" event comes before the data line of the
    // second it found out of step: a fault of the record near it (any that touches the
    // reports or their time) must be why.
    for (size_t at : stamps) {
        c.stamp_events++;
        long long lo = at > 0 ? ticks[at - 1] : 0, hi = at < ticks.size() ? ticks[at] : lo + 1;
        if (hi < lo) std::swap(lo, hi);
        auto it = find_fault(record, lo - 2, hi + 1,
                             [](const std::string& k) { return k != "alarm set" && k != "alarm cleared"; });
        if (it == record.costly.end())
            it = find_fault(record, hi, hi + 3, [](const std::string& k) { return k == "line hung up"; });
        std::string what = "time stamp event after simulated second " + std::to_string(lo);
        if (it == record.costly.end() && overrun_gaps.count(lo)) {
            c.excused.push_back(what + ": the gap of the ring's lost bytes");
        } else if (it == record.costly.end()) {
            c.stamp_unexplained++;
            if (c.examples.size() < 10) c.examples.push_back(what + " without a fault in the record");
        } else {
            c.excused.push_back(what + ": " + at_text(it));
        }
    }
    return c;
}
