// Replays of recorded receiver streams through the dispatcher, and a text dump of
// what they leave: the decoded state, the "#!" lines and the screen's text rows.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The bytes of a capture, without the '#' comment lines some recorders put first
// (and the line end they put last).
std::vector<uint8_t> read_capture(const std::string& path);
// Feeds the bytes through com_q as a line would, dispatching until all are taken.
void replay_bytes(const std::vector<uint8_t>& bytes);
// The dump compared against the committed .expected files; `log` is what the
// console wrote to its log meanwhile.
std::string state_dump(const std::string& log);
