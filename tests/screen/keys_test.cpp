// get_key over the console's key stream: character codes, extended keys as 0 and
// a scan code, keys read from a pipe the way a headless run reads standard input.
#include "link/com.h"
#include "platform/display/keyboard.h"
#include "platform/os/event.h"
#include "screen/video.h"
#include "support/test_env.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>
#include <unistd.h>

// Tells a helper thread when the main thread has gone into the event wait (the idle
// hook runs at the start of every wait) once it is armed: what the helper then does
// comes while get_key waits, not before it.
struct wait_watch {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> armed{false};
    bool waiting = false;
    static wait_watch* current;
    wait_watch()
    {
        current = this;
        plat_idle_hook = [] {
            wait_watch* w = current;
            if (!w->armed.load()) return;
            std::lock_guard<std::mutex> g(w->m);
            w->waiting = true;
            w->cv.notify_all();
        };
    }
    ~wait_watch()
    {
        plat_idle_hook = nullptr;
        current = nullptr;
    }
    // The helper's side: true once the main thread waits (at most 10 s).
    bool until_waiting()
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return waiting; });
    }
};
wait_watch* wait_watch::current;

TEST(GetKey, CharactersAndExtendedKeys)
{
    test_reset();
    for (int code : std::initializer_list<int>{'a', KEY_LEFT, KEY_ESC, KEY_ENTER, KEY_DEL, KEY_F1, KEY_F10})
        key_push(code);
    EXPECT_TRUE(key_waiting());
    EXPECT_EQ(get_key(), 0x61);
    EXPECT_EQ(get_key(), 0x14B);
    EXPECT_EQ(get_key(), 27);
    EXPECT_EQ(get_key(), 13);
    EXPECT_EQ(get_key(), 0x153);
    EXPECT_EQ(get_key(), 0x13B);
    EXPECT_EQ(get_key(), 0x144);
    EXPECT_FALSE(key_waiting());
    EXPECT_EQ(get_key(), 0); // no key source: nothing will come
}

TEST(GetKey, HeadlessStreamFromAPipe)
{
    test_reset();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    key_stream_open(fds[0]);
    const unsigned char first[] = {0x63, 0x63, 0x00};
    ASSERT_EQ(write(fds[1], first, sizeof first), (ssize_t)sizeof first);
    // The scan code comes later: get_key waits for it.
    wait_watch watch;
    bool waited = false;
    std::thread late([&] {
        waited = watch.until_waiting();
        const unsigned char rest[] = {0x4B, 0x00, 0x48};
        ssize_t r = write(fds[1], rest, sizeof rest);
        (void)r;
        close(fds[1]);
    });
    EXPECT_EQ(get_key(), 0x63);
    EXPECT_EQ(get_key(), 0x63);
    watch.armed = true;
    EXPECT_EQ(get_key(), 0x14B);
    EXPECT_EQ(get_key(), 0x148);
    late.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(get_key(), 0); // end of input: no more keys, and no waiting for them
    EXPECT_FALSE(key_stream_live());
    close(fds[0]);
}

TEST(GetKey, BreakEndsTheWait)
{
    test_reset();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    key_stream_open(fds[0]);
    wait_watch watch;
    watch.armed = true;
    bool waited = false;
    std::thread brk([&] {
        waited = watch.until_waiting();
        break_flag.store(1);
    });
    EXPECT_EQ(get_key(), 0);
    brk.join();
    EXPECT_TRUE(waited); // the break came while get_key waited
    reset_screen();
    close(fds[0]);
    close(fds[1]);
    break_flag.store(0);
}

// Keys piped from a text file: LF is ENTER as on the terminal screen, CR LF one
// ENTER, and a scan code that happens to be 0x0A or 0x0D is left alone.
TEST(GetKey, HeadlessLineEndsAreEnter)
{
    const struct {
        std::vector<unsigned char> in;
        std::vector<int> keys;
    } cases[] = {
        {{'r', 'a', 'b', 'c', '\n'}, {'r', 'a', 'b', 'c', 13}},
        {{'a', '\r', '\n', 'b', '\n', '\n'}, {'a', 13, 'b', 13, 13}},
        {{'\r', '\r', 'x'}, {13, 13, 'x'}},
        {{0x00, 0x0A, '\n', 0x00, 0x0D, '\n'}, {0x10A, 13, 0x10D, 13}},
    };
    for (const auto& c : cases) {
        test_reset();
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        key_stream_open(fds[0]);
        ASSERT_EQ(write(fds[1], c.in.data(), c.in.size()), (ssize_t)c.in.size());
        close(fds[1]);
        std::vector<int> got;
        for (int k; (k = get_key()) != 0;) got.push_back(k);
        EXPECT_EQ(got, c.keys) << c.in.size();
        close(fds[0]);
    }
    test_reset();
}
