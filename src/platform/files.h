// File services the log needs beyond the standard streams: committing a file's data
// to its disk, now or in the background.
#pragma once
#include <cstdint>
#include <cstdio>

// Hands what the system holds of the stream's file to its disk and waits for it (the
// stream itself must be flushed first); also waits for the background syncs started
// before. False when the disk reported a failure; a file that cannot be synced at all
// (a device, a pipe) counts as synced.
bool plat_sync_file(FILE* f);
// Closes the stream (flushed by the caller) and syncs its file in the background, so
// that a slow disk does not hold up the caller. False when the close failed; a failure
// of the sync itself is counted for plat_take_sync_failures.
bool plat_close_and_sync_later(FILE* f);
// Background syncs that failed since the last call.
uint32_t plat_take_sync_failures();
