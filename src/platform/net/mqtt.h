// The platform's MQTT client: Debian's libmosquitto driven by a thread of its own, so no
// broker (slow, away, or not reading) can hold up the main loop. It owns the connection,
// its retries, the queue of messages waiting for it and its counters; what is published
// is decided above it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct plat_mqtt_message {
    std::string topic, payload;
    bool retain = false;
};

struct plat_mqtt_config {
    std::string host;
    int port = 1883;
    std::string client_id;
    std::string username, password;           // empty = none
    std::string cafile, capath, certfile, keyfile; // TLS when cafile, capath or tls_os_certs is set
    bool tls_os_certs = false;                // trust the system's certificate store
    plat_mqtt_message will;                   // sent by the broker if the console vanishes (retained)
};

constexpr int MQTT_QUEUE_MAX = 64;            // messages waiting for the client's thread
constexpr int MQTT_BACKLOG_MAX = 32;          // messages the library holds unwritten; more are dropped
constexpr int MQTT_RETRY_S = 5;               // seconds between connection attempts
constexpr int MQTT_KEEPALIVE_S = 30;
constexpr int MQTT_CONNACK_WAIT_S = 10;       // s a broker has to answer the CONNECT
constexpr int MQTT_INCOMING_MAX = 4096;       // bytes of one packet from a broker (plain connections)

enum { MQTT_CONNECTING, MQTT_CONNECTED, MQTT_FAILED };
extern std::atomic<int> plat_mqtt_state;            // MQTT_ kind
extern std::atomic<uint64_t> plat_mqtt_published;   // messages handed to the library
extern std::atomic<uint64_t> plat_mqtt_dropped;     // messages dropped: not connected, queue or backlog full
// Why the last attempt failed or the connection ended (a fixed-size copy).
std::string plat_mqtt_failure();

// Whether the library takes the settings (the TLS files readable, ...); false with the reason.
bool plat_mqtt_check(const plat_mqtt_config& cfg, char* err, size_t err_size);
// Starts the client's thread (it connects, and retries every MQTT_RETRY_S); false with
// the reason in err when the library refuses the settings.
bool plat_mqtt_start(const plat_mqtt_config& cfg, char* err, size_t err_size);
// Messages published (retained) on every connection, first of all: set again when they
// change, which also publishes them now when connected.
void plat_mqtt_set_birth(const std::vector<plat_mqtt_message>& msgs);
// Any thread: queues one message (QoS 0); false, and counted as dropped, when it cannot
// be sent now.
bool plat_mqtt_publish(const std::string& topic, const std::string& payload, bool retain);
// Publishes last (when connected), disconnects cleanly (no will) and ends the thread.
void plat_mqtt_stop(const plat_mqtt_message* last);
