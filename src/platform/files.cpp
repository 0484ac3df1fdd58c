#include "platform/files.h"
#include <cerrno>
#include <unistd.h>

bool plat_sync_file(FILE* f)
{
    if (!f) return true;
    if (fsync(fileno(f)) == 0) return true;
    return errno == EINVAL || errno == EROFS || errno == ENOTSUP || errno == EBADF;
}
