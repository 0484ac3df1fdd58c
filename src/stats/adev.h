// The deviation module owns the deviation tables of the OSC and PPS series.
#pragma once

void force_adevs();
void update_adevs();
void write_all_devs();
