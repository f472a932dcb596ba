// Preloaded into a test program: every second fork, vfork, posix_spawn and posix_spawnp fails
// with EAGAIN, and every kill of -1, 0 or the caller's own process group (which would reach
// processes the program never started) is refused and written down, as is every wait for any
// child (-1, 0, the caller's own group, P_ALL) instead of one the program started.
//
// PROCESS_FAULTS_LOG names the file the calls go to, one line each; PROCESS_FAULTS_PROGRAM the
// program (its /proc/self/exe) that gets the faults: the children it starts run undisturbed.
// PROCESS_FAULTS_ACTIVE names a file that gets a line from each process the faults reach, so
// that a program they never reached is seen rather than passed.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static int active;
static atomic_uint starts;

// One line to an O_APPEND file, with one write, so that lines of processes running side by side
// stay whole.
static void append_line(const char* path, const char* line, size_t length) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t written = write(fd, line, length);
        (void)written;
        close(fd);
    }
}

// One line: the program, its pid and what happened.
static void record(const char* path, const char* format, ...) {
    if (path == NULL) {
        return;
    }
    char line[512];
    int used = snprintf(line, sizeof line, "%s (pid %d): ", getenv("PROCESS_FAULTS_PROGRAM"),
                        (int)getpid());
    va_list arguments;
    va_start(arguments, format);
    used += vsnprintf(line + used, sizeof line - (size_t)used - 1, format, arguments);
    va_end(arguments);
    if (used > (int)sizeof line - 2) {
        used = (int)sizeof line - 2;
    }
    line[used++] = '\n';
    append_line(path, line, (size_t)used);
}

#define RECORD_CALL(...) record(getenv("PROCESS_FAULTS_LOG"), __VA_ARGS__)

// Decided once, before the program's own code runs (and starts threads). Both sides are real
// paths: a build reached through a symlink names its programs by the link, /proc/self/exe by
// the target.
__attribute__((constructor)) static void decide_whether_active(void) {
    const char* program = getenv("PROCESS_FAULTS_PROGRAM");
    char meant[PATH_MAX];
    char exe[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (program == NULL || length <= 0 || realpath(program, meant) == NULL) {
        return;
    }
    exe[length] = '\0';
    active = strcmp(exe, meant) == 0;
    if (active) {
        record(getenv("PROCESS_FAULTS_ACTIVE"), "active");
    }
}

static int fail_this_start(void) {
    return active && atomic_fetch_add(&starts, 1) % 2 == 1;
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

pid_t fork(void) {
    if (fail_this_start()) {
        errno = EAGAIN;
        return -1;
    }
    return REAL("fork", pid_t(*)(void))();
}

// vfork's child would run on this function's frame: a plain fork keeps the meaning.
pid_t vfork(void) {
    return fork();
}

typedef int (*spawn_call)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                          const posix_spawnattr_t*, char* const[], char* const[]);

static int spawn_unless_failed(const char* name, pid_t* pid, const char* path,
                               const posix_spawn_file_actions_t* actions,
                               const posix_spawnattr_t* attributes, char* const argv[],
                               char* const envp[]) {
    if (fail_this_start()) {
        return EAGAIN;
    }
    return REAL(name, spawn_call)(pid, path, actions, attributes, argv, envp);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    return spawn_unless_failed("posix_spawn", pid, path, actions, attributes, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    return spawn_unless_failed("posix_spawnp", pid, file, actions, attributes, argv, envp);
}

int kill(pid_t pid, int signal) {
    if (active && (pid == -1 || pid == 0 || pid == -getpgrp())) {
        RECORD_CALL("kill(%d, %d) refused", (int)pid, signal);
        errno = EPERM;
        return -1;
    }
    return REAL("kill", int (*)(pid_t, int))(pid, signal);
}

int killpg(pid_t group, int signal) {
    if (active && (group == 0 || group == getpgrp())) {
        RECORD_CALL("killpg(%d, %d) refused", (int)group, signal);
        errno = EPERM;
        return -1;
    }
    return REAL("killpg", int (*)(pid_t, int))(group, signal);
}

// -1, 0 or minus the caller's own group: each reaps children the program may not have started.
static int any_child(pid_t pid) {
    return pid == -1 || pid == 0 || pid == -getpgrp();
}

pid_t waitpid(pid_t pid, int* status, int options) {
    if (active && any_child(pid)) {
        RECORD_CALL("waitpid(%d, ..., %d)", (int)pid, options);
    }
    return REAL("waitpid", pid_t(*)(pid_t, int*, int))(pid, status, options);
}

pid_t wait(int* status) {
    if (active) {
        RECORD_CALL("wait()");
    }
    return REAL("wait", pid_t(*)(int*))(status);
}

pid_t wait3(int* status, int options, struct rusage* usage) {
    if (active) {
        RECORD_CALL("wait3(..., %d)", options);
    }
    return REAL("wait3", pid_t(*)(int*, int, struct rusage*))(status, options, usage);
}

pid_t wait4(pid_t pid, int* status, int options, struct rusage* usage) {
    if (active && any_child(pid)) {
        RECORD_CALL("wait4(%d, ..., %d)", (int)pid, options);
    }
    return REAL("wait4", pid_t(*)(pid_t, int*, int, struct rusage*))(pid, status, options, usage);
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
    if (active && (type == P_ALL || (type == P_PGID && (id == 0 || id == (id_t)getpgrp())))) {
        RECORD_CALL("waitid(%s, %u, ..., %d)", type == P_ALL ? "P_ALL" : "P_PGID", (unsigned)id,
                    options);
    }
    return REAL("waitid", int (*)(idtype_t, id_t, siginfo_t*, int))(type, id, info, options);
}
