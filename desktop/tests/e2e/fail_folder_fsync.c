// Preloaded into the client by a test: fsync of the folder that FAIL_FSYNC_FOLDER names fails
// with EIO, as a failing disk may make it; every other fsync goes through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

int fsync(int fd) {
    typedef int (*Real)(int);
    static Real real = 0;
    if (!real) {
        real = (Real)dlsym(RTLD_NEXT, "fsync");
    }
    const char* folder = getenv("FAIL_FSYNC_FOLDER");
    struct stat file;
    struct stat failing;
    if (folder && *folder && fstat(fd, &file) == 0 && S_ISDIR(file.st_mode) &&
        stat(folder, &failing) == 0 && file.st_dev == failing.st_dev &&
        file.st_ino == failing.st_ino) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}
