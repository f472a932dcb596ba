// Preloaded into dovrel by a test: every request for a socket send-buffer size is refused, as
// a locked-down system may do, while everything else goes through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    typedef int (*Real)(int, int, int, const void*, socklen_t);
    static Real real = 0;
    if (!real) {
        real = (Real)dlsym(RTLD_NEXT, "setsockopt");
    }
    if (level == SOL_SOCKET && name == SO_SNDBUF) {
        errno = EPERM;
        return -1;
    }
    return real(fd, level, name, value, length);
}
