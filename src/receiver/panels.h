// The status panels draw rcvr_state on the upper part of the screen; they own no
// state beyond rcvr_state's satellite counts and holdover_seen.
#pragma once

void draw_alarm_panel();
void draw_rcvr_panel();
void draw_position();
void draw_sat_panel();
