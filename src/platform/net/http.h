// The platform's HTTP server: GNU libmicrohttpd run by a thread of its own, so that no
// client can hold up the main loop. It owns the connections and their limits; what a
// request gets back is decided by the handler it is given.
#pragma once
#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct plat_http_request {
    const char* method;                 // "GET", "HEAD", ...
    const char* path;                   // without the query
    const char* host;                   // the Host header; nullptr when absent
    bool gzip_ok;                       // the client takes a gzip body (Accept-Encoding)
    // A %00 in the path or the query as sent: the decoded text stops at it, so what
    // follows would be silently lost.
    bool nul_in_path, nul_in_query;
    // The query's arguments in order, %-decoded; a name without '=' has an empty value.
    std::vector<std::pair<std::string, std::string>> args;
};
struct plat_http_reply {
    int status = 200;
    const char* content_type = "text/plain; charset=utf-8";
    std::string body;
    const char* allow = nullptr;        // Allow header (for 405)
    // A body that never changes (a page, a script): its compressed form is kept.
    bool fixed_body = false;
    // A Server-Sent Events stream: body is sent first, then whatever plat_http_publish
    // gives, until the client goes (or falls HTTP_STREAM_BACKLOG bytes behind).
    bool stream = false;
};
// Runs on the server's thread, one request at a time.
using plat_http_handler = void (*)(const plat_http_request& req, plat_http_reply* reply);

constexpr int HTTP_MAX_CONNECTIONS = 256;   // clients at once; more are refused
constexpr int HTTP_IDLE_TIMEOUT_S = 10;     // s without a byte before a connection is closed
constexpr int HTTP_REQUEST_DEADLINE_MS = 5000; // ms a request's head may take to arrive
constexpr size_t HTTP_REQUEST_MEMORY = 16384;  // bytes a connection may hold: caps the request head

// Streams are capped below the connection limit, so that the documents and /metrics
// always have room; one address (a browser holds six connections a site) cannot take
// every stream either. A stream beyond a cap is refused with 503 and its connection
// closed.
constexpr int HTTP_MAX_STREAMS = 128;       // streams at once, of every client
constexpr int HTTP_STREAMS_PER_CLIENT = 16; // streams at once from one client address
static_assert(HTTP_MAX_STREAMS < HTTP_MAX_CONNECTIONS, "room for the documents");
// s a stream is sent for before it is ended cleanly; the page's client reconnects by
// itself (the stream's retry: field), so no connection is held for ever.
extern std::atomic<int> plat_http_stream_life_s;
constexpr size_t HTTP_STREAM_BACKLOG = 64 * 1024; // bytes a stream's client may be behind (~15 statuses)
constexpr size_t HTTP_GZIP_MIN = 1024;             // smaller bodies go as they are

// Appends text to every open stream (any thread); a stream whose client is too far
// behind is dropped.
void plat_http_publish(const std::string& text);
extern std::atomic<unsigned long> plat_http_streams;         // streams open
extern std::atomic<unsigned long> plat_http_streams_dropped; // streams dropped for falling behind
extern std::atomic<unsigned long> plat_http_streams_refused; // streams refused by a cap
extern std::atomic<unsigned long> plat_http_streams_ended;   // streams ended at their life's end

// Serves on the listening descriptor (taken over); false with the reason in err.
bool plat_http_start(int listen_fd, plat_http_handler handler, char* err, size_t err_size);
void plat_http_stop();
extern std::atomic<unsigned long> plat_http_requests;  // requests answered
extern std::atomic<unsigned long> plat_http_cut;       // connections cut for a head that came too slowly
