// Placeholder until the keyboard commands are built: keys are ignored.
#include "frame/keys.h"

uint16_t key_command(uint16_t) { return 0; }
