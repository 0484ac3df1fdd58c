#include "frame/keys.h"

// Placeholder until the keyboard commands are built: no prompt is ever up.
int16_t pending_key;
