// The MQTT module owns what the console tells an MQTT broker (--mqtt): its settings
// (broker, topic prefix, the credentials file), the topics under the prefix, the status
// each second, the events, the availability and Home Assistant's discovery messages.
// The connection itself is the platform's (platform/net/mqtt.h); nothing here waits on it.
#pragma once
#include <string>
#include <utility>
#include <vector>

extern char mqtt_host[128];        // broker; empty = no MQTT
extern int mqtt_port;
extern char mqtt_prefix[128];      // topic prefix; empty = quorvel/SERIAL once the serial is known
extern char mqtt_auth_path[256];   // credentials and TLS settings; empty = none
extern char mqtt_discovery_prefix[128]; // Home Assistant's discovery prefix (default homeassistant)
extern int mqtt_status_interval_s; // s between status messages (1-3600, default 1)
constexpr int MQTT_SERIAL_WAIT_S = 30; // s the default prefix waits for the receiver's serial number

// The long options of the fleet kit (--mqtt, --mqtt-topic, --mqtt-auth, --mqtt-discovery,
// --mqtt-interval, --metrics-label):
// 0 taken, -1 not one of them, 3 refused with one line said.
int fleet_option(const char* name, const char* value);

// "HOST:PORT" ([IPv6]:PORT too) of --mqtt; false when malformed.
bool mqtt_parse_broker(const char* spec, char* host, size_t host_size, int* port);
// Reads the credentials file into the settings: lines "user=", "password=", "cafile=",
// "capath=", "certfile=", "keyfile=", "tls=system"; '#' comments. False with the reason.
struct plat_mqtt_config;
bool mqtt_read_auth(const char* path, plat_mqtt_config* cfg, char* why, size_t why_size);

// Start-up: reads and checks the credentials file (one line and false when bad).
bool mqtt_start();
// Each pass of the main loop: connects once the prefix is known, says a failure and a
// recovery once each.
void mqtt_poll();
// The second's status document on one line; an event's record (event_json).
void mqtt_second(const std::string& status_line);
void mqtt_event(const std::string& event_line);
// Publishes "offline" and leaves the broker cleanly.
void mqtt_stop();
bool mqtt_on();

// The messages themselves, from a status document (for tests and the publisher).
std::string mqtt_status_payload(const std::string& status_line);
// Home Assistant's discovery messages (topic, JSON), for a prefix and the status document.
std::vector<std::pair<std::string, std::string>> mqtt_discovery(const std::string& prefix, const std::string& status_line);

void reset_mqtt();
