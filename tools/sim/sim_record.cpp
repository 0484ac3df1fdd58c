#include "sim_record.h"
#include "sim_line.h"
#include "sim_output.h"
#include <cstdio>

recv_counters recv_count;
static FILE* rec;

bool record_open(const char* path)
{
    if (!path[0]) return true;
    rec = fopen(path, "we");
    if (!rec) return false;
    fprintf(rec, "# quorvel-sim record: simulated seconds since the start, then the packet id and data in hex;\n"
                 "# '!' after the time marks a packet that was broken off\n");
    fflush(rec);
    return true;
}

void record_packet(double sim_s, const uint8_t* b, int len, bool ok)
{
    if (ok)
        recv_count.packets++;
    else
        recv_count.bad++;
    if (!rec) return;
    fprintf(rec, "%.3f%s", sim_s, ok ? "" : " !");
    for (int i = 0; i < len; i++) fprintf(rec, " %02X", b[i]);
    fputc('\n', rec);
    fflush(rec); // a test may read the record while the simulator runs
}

void record_event(double sim_s, const char* text)
{
    if (!rec) return;
    fprintf(rec, "# %.3f %s\n", sim_s, text);
    fflush(rec);
}

void record_summary(int64_t seconds_run)
{
    char line[400];
    snprintf(line, sizeof line,
             "summary seconds=%lld sent_packets=%llu sent_bytes=%llu lost_packets=%llu received_packets=%llu "
             "received_bad=%llu corrupted_bytes=%llu dropped_bytes=%llu reconnects=%llu",
             (long long)seconds_run, (unsigned long long)line_count.sent_packets,
             (unsigned long long)line_count.sent_bytes, (unsigned long long)line_count.lost_packets,
             (unsigned long long)recv_count.packets, (unsigned long long)recv_count.bad,
             (unsigned long long)out_count.corrupted, (unsigned long long)out_count.dropped,
             (unsigned long long)line_count.reconnects);
    fprintf(stderr, "quorvel-sim: %s\n", line);
    fflush(stderr);
    if (rec) {
        fprintf(rec, "# %s\n", line);
        fflush(rec);
    }
}

void record_close()
{
    if (rec) fclose(rec);
    rec = nullptr;
}
