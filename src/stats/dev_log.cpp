// The deviation tables as comment blocks in the log.
#include "frame/settings.h"
#include "logs/log.h"
#include "queues/queues.h"
#include "receiver/model.h"
#include "stats/adev.h"
#include <cstdio>

const char* dev_series_name(int dev_id) { return (dev_id & 1) ? pps_series_label() : osc_series_label(); }

const char* dev_type_name(int dev_id)
{
    switch (dev_id) {
    case 0: case 1: return "ADEV";
    case 2: case 3: return "HDEV";
    case 4: case 5: return "MDEV";
    case 6: case 7: return "TDEV";
    default: return "????";
    }
}

void write_dev_table(const dev_table* table)
{
    if (!log_file) return;
    fprintf(log_file, "#\n");
    fprintf(log_file, "#  %s %s%s over %lu points - sample period=%ld.0 secs\n", dev_series_name(table->dev_id),
            table->overlap ? "O" : "", dev_type_name(table->dev_id), (unsigned long)adev_q_count, (long)adev_period);
    for (int i = 0; i < table->count && i < max_dev_table_rows; i++)
        fprintf(log_file, "# %8ld tau  %.4le (n=%ld)\n", (long)table->tau[i], (double)table->value[i],
                (long)table->n[i]);
}

void write_all_devs()
{
    if (!log_file || adev_period <= 0) return;
    static const struct {
        uint8_t dev_id, overlap;
    } blocks[12] = {{1, 1}, {1, 0}, {3, 1}, {3, 0}, {5, 0}, {7, 0},
                    {0, 1}, {0, 0}, {2, 1}, {2, 0}, {4, 0}, {6, 0}};
    hold_dev_series();
    for (const auto& b : blocks) {
        dev_table* t = (b.dev_id & 1) ? &pps_table : &osc_table;
        calc_adevs(b.dev_id, b.overlap, t);
        write_dev_table(t);
    }
    release_dev_series();
}
