// Preloaded into a client-probe by a test: while the file named by NETWORK_OUTAGE_FLAG exists,
// every UDP send fails with ENETUNREACH, as when the Wi-Fi drops; receiving goes on.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static int network_is_down(void) {
    const char* flag = getenv("NETWORK_OUTAGE_FLAG");
    return flag != NULL && access(flag, F_OK) == 0;
}

int sendmmsg(int fd, struct mmsghdr* messages, unsigned int count, int flags) {
    typedef int (*Real)(int, struct mmsghdr*, unsigned int, int);
    static Real real = 0;
    if (!real) {
        real = (Real)dlsym(RTLD_NEXT, "sendmmsg");
    }
    if (network_is_down()) {
        errno = ENETUNREACH;
        return -1;
    }
    return real(fd, messages, count, flags);
}

ssize_t sendto(int fd, const void* data, size_t length, int flags, const struct sockaddr* to,
               socklen_t to_length) {
    typedef ssize_t (*Real)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
    static Real real = 0;
    if (!real) {
        real = (Real)dlsym(RTLD_NEXT, "sendto");
    }
    if (network_is_down()) {
        errno = ENETUNREACH;
        return -1;
    }
    return real(fd, data, length, flags, to, to_length);
}
