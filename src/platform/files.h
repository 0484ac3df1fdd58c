// File services the log needs beyond the standard streams: committing a file's data
// to its disk.
#pragma once
#include <cstdio>

// Hands what the system holds of the stream's file to its disk (the stream itself must
// be flushed first). False when the disk reported a failure; a file that cannot be
// synced at all (a device, a pipe) counts as synced.
bool plat_sync_file(FILE* f);
