// The receiver watch owns what it last saw of the receiver's reports and of its
// line, and writes the "#!" events an unattended user most needs to hear: the
// receiver gone silent, the line gone away, and each coming back.
#pragma once
#include <cstdint>

constexpr int64_t SILENCE_MS = 10000; // ms without a packet before the receiver counts as silent

extern uint8_t rcvr_silent;    // flag: the silence was told and no packet has come since
extern uint8_t line_lost;      // flag: the line's loss was told and it is not back yet
extern int64_t last_packet_ms; // ms (the caller's clock): when packet_count last moved, or the watch started

// One look, each pass of the main loop (and of a long operation's drain): now_ms on
// a monotonic clock, line_open whether the receiver's line is open.
void watch_receiver(int64_t now_ms, bool line_open);
void reset_watch();
