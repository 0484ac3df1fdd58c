// The dispatcher reads one packet from com_q and routes it by id and sub-code to
// its decoder; it owns no state beyond rcvr_state's packet bookkeeping.
#pragma once
#include <cstdint>

extern int16_t packet_start_q; // com_q index of the first byte of the packet being decoded

void dispatch_report();
void dispatch_super();
void skip_report(uint16_t code);
