// File services beyond the standard streams: committing a file's data to its disk, now
// or in the background (the log), and replacing a file whole and safely (the status file).
#pragma once
#include <cstddef>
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

// Replaces the file at path with data: written to a fresh name of its own in the same
// folder (created exclusively, so a link planted there is never followed; close-on-exec;
// mode 0666 less the umask), then renamed over path, so a reader sees the old file or
// the new one whole. False with the reason in *why (an errno value).
bool plat_replace_file(const char* path, const void* data, size_t size, int* why);
// True when nothing is at path or a regular file is; a link, a device node, a FIFO or
// a folder there would be replaced by a regular file, and is refused with the reason.
bool plat_regular_or_absent(const char* path, char* err, size_t err_size);
// Reads a small regular file whole into buf (size bytes at most): opened without
// blocking and close-on-exec, so a FIFO or a device named by mistake never hangs or
// streams for ever. The bytes read, or -1 with *why: an errno value, or
// PLAT_NOT_REGULAR / PLAT_TOO_LARGE.
enum { PLAT_NOT_REGULAR = -1000, PLAT_TOO_LARGE = -1001 };
int64_t plat_read_small_file(const char* path, char* buf, size_t size, int* why);
// The size of the stream's file (what reached the system, not what the stream still
// holds); -1 when unknown.
int64_t plat_file_size(FILE* f);
// Throws away what the stream still holds and cuts its file back to size bytes, so that
// a write the system took only part of (a full disk) leaves no piece of a line behind.
void plat_cut_file(FILE* f, int64_t size);
// When the stream's file ends with a piece of a line (its writer was killed while its
// data went out in blocks), cuts the piece off so that what is appended starts on a line
// of its own. A file with no newline in its last 1 KiB is left alone.
void plat_cut_partial_line(FILE* f);
