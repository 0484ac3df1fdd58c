// The metrics module owns the /metrics page in the Prometheus text format: the constant
// labels given by --metrics-label (such as the site), put on every series, and the
// hooks through which other subsystems add figures the page shows when they are set.
// It reads the state of the other modules and changes none of it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

constexpr int METRICS_LABELS_MAX = 16;       // --metrics-label given at most this often
constexpr size_t METRICS_LABEL_VALUE_MAX = 128; // bytes of one label's value
extern int metrics_label_count;              // constant labels given
extern char metrics_label_keys[METRICS_LABELS_MAX][64];
extern char metrics_label_values[METRICS_LABELS_MAX][METRICS_LABEL_VALUE_MAX + 1];

// "KEY=VALUE" of --metrics-label: KEY a Prometheus label name not reserved ("__...") and
// not one the console's own series use, VALUE 1-128 bytes of UTF-8 without control
// characters, each key once. False with the reason in why.
bool metrics_add_label(const char* spec, char* why, size_t why_size);


// What the MQTT publisher says of itself (the remote module's mqtt.cpp sets it).
struct metrics_mqtt_figures {
    bool on = false;            // --mqtt given
    bool connected = false;
    uint64_t published = 0;     // messages handed to the broker's connection
    uint64_t dropped = 0;       // messages dropped (the broker away, or not reading)
};
extern metrics_mqtt_figures metrics_mqtt;

// A temperature of the console's display unit in Celsius.
double metrics_celsius_of(float shown);

// The page itself is metrics_text() of remote.h (main thread).
// Series (sample lines) on the page: the budget is METRICS_SERIES_MAX per receiver.
int metrics_series_count(const std::string& page);
// The state sets of the four codes and the log field hold about 40 of them.
constexpr int METRICS_SERIES_MAX = 250;

void reset_metrics();
