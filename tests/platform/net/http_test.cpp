// The HTTP server's stream limits, in process: a stream ends cleanly when its life is
// over, so that its client reconnects rather than holding a connection for ever.
#include "platform/net/http.h"
#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

void handler(const plat_http_request& req, plat_http_reply* reply)
{
    if (std::string(req.path) == "/events") {
        reply->stream = true;
        reply->content_type = "text/event-stream";
        reply->body = "retry: 2000\n\n";
    } else {
        reply->body = "doc\n";
    }
}

int listen_any(int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, 64) != 0 || getsockname(fd, (sockaddr*)&a, &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Opens a stream and reads until the server ends it or timeout_s passes: what came, and
// whether the end was a clean one (end of file, not a reset).
struct ended {
    std::string raw;
    bool clean = false, closed = false;
};
ended read_stream(int port, double timeout_s)
{
    ended e;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return e;
    }
    std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k > 0) {
            e.raw.append(buf, (size_t)k);
            continue;
        }
        e.closed = true;
        e.clean = k == 0;
        break;
    }
    close(fd);
    return e;
}

} // namespace

TEST(HttpStreams, AStreamEndsCleanlyAtItsLifesEndAndTheClientGetsANewOne)
{
    int port = 0, fd = listen_any(&port);
    ASSERT_GE(fd, 0);
    char err[128];
    plat_http_stream_life_s = 1;
    plat_http_streams_ended = 0;
    ASSERT_TRUE(plat_http_start(fd, handler, err, sizeof err)) << err;
    for (int round = 1; round <= 2; round++) {
        ended e = read_stream(port, 10.0);
        EXPECT_TRUE(e.closed) << "the stream was held past its life";
        EXPECT_TRUE(e.clean) << "reset instead of ended";
        EXPECT_NE(e.raw.find("retry: 2000"), std::string::npos) << e.raw;
        // A chunked stream ends with its last chunk: the client sees an end, not a fault.
        EXPECT_EQ(e.raw.size() >= 5 ? e.raw.substr(e.raw.size() - 5) : e.raw, "0\r\n\r\n") << e.raw;
        EXPECT_EQ(plat_http_streams_ended.load(), (unsigned long)round);
    }
    plat_http_stop();
    plat_http_stream_life_s = 3600;
}
