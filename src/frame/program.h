// The program frame: start-up in its fixed order, the main loop, the drain used by
// long operations, and the orderly shutdown with its counter lines.
#pragma once

// The screen and the program's own answers become the core's observers (once).
void watch_presenters();
// The whole program; returns the exit code.
int quorvel_main(int argc, char** argv);
// Looks for paged memory when ems_use is on and sets ems_q_entries from its free pages.
void detect_ems();
void main_loop();
// Start of decoding: a live line may be mid-packet, so its bytes up to the next packet
// end are dropped; a replayed capture starts on a packet boundary and keeps them.
void skip_to_packet_end();
void drain_com_q();
// One look of the receiver watch (silence, the line) on the steady clock: each pass of
// the main loop, of the drain and of a wait for a key.
void watch_receiver_now();
void shutdown();
