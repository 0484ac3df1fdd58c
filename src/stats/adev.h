// The deviation module owns the deviation tables of the OSC and PPS series.
#pragma once

void force_adevs();
// Per-second update of the deviations of type `type` (0 ADEV, 2 HDEV, 4 MDEV, 6 TDEV).
void update_adevs(int type);
void write_all_devs();
