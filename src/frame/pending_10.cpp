// Placeholder until the keyboard commands keep their pending prompt key.
#include "frame/keys.h"

int16_t pending_key;
