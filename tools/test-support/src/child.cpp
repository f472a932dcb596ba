/*
 * Starts a program as a child process and owns it until it is reaped. The parent works out path,
 * arguments and environment, forks on the spawning thread, then reads a close-on-exec pipe: it
 * ends empty once exec succeeds, or brings a Report of the step that failed. From then on pid_
 * above zero means a child not yet reaped, and signals are refused without one. Reaping sets pid_
 * to -1 and keeps the exit status, so later waits answer from status_. Destroying or overwriting a
 * Child kills and reaps what it still holds.
 */
#include "spawn/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "spawning_thread.hpp"

extern char** environ;

namespace spawn {

namespace {

// The step of the child's start that failed, reported through the error pipe.
enum class Step : int { DeathSignal, CopyFd, Folder, OpenFile, CloseFd, Exec };

// Crosses the pipe as raw bytes: both ends are the same program image, and it is small enough to
// be written in one piece.
struct Report {
    Step step;
    int index;  // of the descriptor or file the step was at
    int error;
};

// What the child needs, made before the fork: after it, the child may only make system
// calls, since another thread of the parent may have held the allocator's lock.
struct Prepared {
    std::string program;
    std::vector<std::string> argv_text;
    std::vector<std::string> env_text;
    // These point into argv_text and env_text, which may not change or move once they are filled.
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// Searches the parent's own PATH, whatever options.environment says. A name with a slash comes
// back unchecked, so a missing "/no/such/program" fails only at exec.
std::optional<std::string> find_in_path(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH entry stands for the current folder: ":/bin" tries "./name" first, then
        // "/bin/name".
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Inherited entries named in the changes are dropped first, then the changes that have a value are
// added. So {"A", "1"} replaces A without leaving a duplicate, and {"A", nullopt} removes it.
std::vector<std::string> environment_of(const Options& options) {
    const auto& changes = options.environment;
    std::vector<std::string> entries;
    for (char** each = options.empty_environment ? nullptr : environ; each && *each; ++each) {
        const std::string entry = *each;
        if (!changes.contains(entry.substr(0, entry.find('=')))) {
            entries.push_back(entry);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            entries.push_back(name + "=" + *value);
        }
    }
    return entries;
}

// Adds the null pointer that execve needs at the end. Call it once the strings are in their final
// place: a short string keeps its text inside the object, so a move would leave the pointer
// behind.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Call it straight after the step that failed, while errno is still that step's. _exit leaves the
// exit handlers and stdio buffers copied from the parent alone.
[[noreturn]] void fail_in_child(int report_fd, Step step, int index) {
    const Report report{step, index, errno};
    [[maybe_unused]] const auto written = ::write(report_fd, &report, sizeof report);
    ::_exit(127);
}

// In the forked child: system calls only.
[[noreturn]] void become(const Options& options, const Prepared& prepared, pid_t parent,
                         int report_fd) {
    // The signal mask passes through fork and exec, so a SIGTERM blocked in the parent would stay
    // blocked in the program and stop() would always run out its grace.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        fail_in_child(report_fd, Step::DeathSignal, 0);
    }
    // The parent ended before the death signal was set: nobody is left to run for.
    if (::getppid() != parent) {
        ::_exit(127);
    }
    // Entries apply in order, each seeing what the earlier ones did: a number overwritten by one
    // entry is no longer the parent's descriptor for the next.
    for (std::size_t i = 0; i < options.copied_fds.size(); ++i) {
        const auto [own, parents] = options.copied_fds[i];
        // dup2 onto the same number changes nothing and would leave close-on-exec set, so the flag
        // is cleared instead. A copy to another number starts without it.
        const bool kept =
            own == parents ? ::fcntl(own, F_SETFD, 0) == 0 : ::dup2(parents, own) == own;
        if (!kept) {
            fail_in_child(report_fd, Step::CopyFd, static_cast<int>(i));
        }
    }
    // Before the files are opened, so that a relative path such as "out.txt" lands in the new
    // folder.
    if (!options.folder.empty() && ::chdir(options.folder.c_str()) != 0) {
        fail_in_child(report_fd, Step::Folder, 0);
    }
    for (std::size_t i = 0; i < options.opened_files.size(); ++i) {
        const auto& file = options.opened_files[i];
        const int fd = ::open(file.path.c_str(), file.flags, file.mode);
        // open may return the wanted number itself, which is then kept. Otherwise it is copied
        // there and the spare closed, so that the program does not inherit both.
        if (fd < 0 || (fd != file.fd && (::dup2(fd, file.fd) != file.fd || ::close(fd) != 0))) {
            fail_in_child(report_fd, Step::OpenFile, static_cast<int>(i));
        }
    }
    for (std::size_t i = 0; i < options.closed_fds.size(); ++i) {
        // EBADF means the descriptor was closed already, which is the state asked for.
        if (::close(options.closed_fds[i]) != 0 && errno != EBADF) {
            fail_in_child(report_fd, Step::CloseFd, static_cast<int>(i));
        }
    }
    ::execve(prepared.program.c_str(), prepared.argv.data(), prepared.envp.data());
    fail_in_child(report_fd, Step::Exec, 0);
}

// Runs in the parent, which holds the same options as the child, so the index finds the same
// entry: OpenFile with index 1 names the path of opened_files[1].
std::string describe(const Options& options, const Prepared& prepared, const Report& report) {
    std::string step;
    switch (report.step) {
        case Step::DeathSignal:
            step = "setting its death signal";
            break;
        case Step::CopyFd:
            step = "descriptor " + std::to_string(options.copied_fds[report.index].first);
            break;
        case Step::Folder:
            step = "folder " + options.folder.string();
            break;
        case Step::OpenFile:
            step = options.opened_files[report.index].path.string();
            break;
        case Step::CloseFd:
            step = "closing descriptor " + std::to_string(options.closed_fds[report.index]);
            break;
        case Step::Exec:
            step = "exec " + prepared.program;
            break;
    }
    return step + ": " + std::strerror(report.error);
}

// As a shell reports it: "exit 3" gives 3, death by SIGKILL (9) gives 128 + 9 = 137. A program
// that exits with 137 itself looks the same.
int exit_status(int raw) {
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace

// Returns only after the child has reached exec or given up, so a bad folder, file or program is
// an error here and not an odd exit status later.
platform::Result<Child> Child::start(const Options& options) {
    const std::string name = options.argv.empty() ? std::string("nothing") : options.argv[0];
    const auto failed = [&](const std::string& why, int os_code) {
        return platform::Error{"cannot start " + name + ": " + why, os_code};
    };
    if (options.argv.empty()) {
        return failed("no program named", EINVAL);
    }
    Prepared prepared;
    const auto program = find_in_path(options.argv[0]);
    if (!program) {
        return failed("not found in PATH", ENOENT);
    }
    prepared.program = *program;
    prepared.argv_text = options.argv;
    prepared.env_text = environment_of(options);
    prepared.argv = pointers_to(prepared.argv_text);
    prepared.envp = pointers_to(prepared.env_text);

    int report_pipe[2];
    // Close-on-exec is what reports success: exec closes the child's write end and the read below
    // ends with no bytes.
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
        return failed(std::string("pipe: ") + std::strerror(errno), errno);
    }
    const pid_t parent = ::getpid();
    pid_t pid = -1;
    int fork_error = 0;
    on_spawning_thread([&] {
        pid = ::fork();
        if (pid == 0) {
            become(options, prepared, parent, report_pipe[1]);
        }
        // errno belongs to the thread, so it is copied here; the calling thread would not see
        // fork's.
        fork_error = errno;
    });
    ::close(report_pipe[1]);
    if (pid < 0) {
        ::close(report_pipe[0]);
        return failed(std::string("fork: ") + std::strerror(fork_error), fork_error);
    }
    Child child(pid);
    // The pipe closes at exec, or carries the step that failed before the child exits.
    Report report{};
    ssize_t got = 0;
    // Ends only when no write end is left, which is why the parent closed its own before reading.
    do {
        got = ::read(report_pipe[0], &report, sizeof report);
    } while (got < 0 && errno == EINTR);
    ::close(report_pipe[0]);
    // The child exits right after its report, so the blocking reap is short, and it leaves no
    // zombie behind.
    if (got == sizeof report) {
        child.reap(true);
        return failed(describe(options, prepared, report), report.error);
    }
    return child;
}

// The source gives up the pid, so that only one Child ever kills and reaps it.
Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) {
    other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    // Without this check, assigning a Child to itself would kill its own process.
    if (this != &other) {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap(true);
        }
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
}

// True once there is nothing left to wait for, which includes a Child already reaped or moved
// from. Without block it returns false at once while the child runs.
bool Child::reap(bool block) {
    if (pid_ <= 0) {
        return true;
    }
    int raw = 0;
    pid_t done = 0;
    do {
        done = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0) {
        return false;
    }
    // ECHILD: reaped elsewhere (SIGCHLD ignored), its status lost.
    status_ = done == pid_ ? exit_status(raw) : 255;
    // Once reaped, the number may be given to another process, so it is forgotten here before
    // anything can signal it.
    pid_ = -1;
    return true;
}

// Not a plain query: when the child has ended, this reaps it, and the pid is gone afterwards.
bool Child::running() {
    return !reap(false);
}

platform::Result<void> Child::signal(int number) {
    if (pid_ <= 0) {
        return platform::Error{"refused to signal a child that has been reaped", ESRCH};
    }
    if (::kill(pid_, number) != 0) {
        return platform::Error{"kill " + std::to_string(pid_) + ": " + std::strerror(errno), errno};
    }
    return {};
}

platform::Result<void> Child::signal_group(int number) {
    if (pid_ <= 0) {
        return platform::Error{"refused to signal the group of a child that has been reaped",
                               ESRCH};
    }
    // The child starts in its parent's group, so this passes only once the program has made itself
    // the leader of its own.
    if (::getpgid(pid_) != pid_) {
        return platform::Error{
            "refused to signal the group of " + std::to_string(pid_) + ", which does not lead one",
            EPERM};
    }
    if (::kill(-pid_, number) != 0) {
        return platform::Error{"kill -" + std::to_string(pid_) + ": " + std::strerror(errno),
                               errno};
    }
    return {};
}

// Looks before it checks the clock, so a deadline already past still gives the status of a child
// that has ended. It looks again every 5 ms.
std::optional<int> Child::wait_until(Clock::time_point deadline) {
    while (!reap(false)) {
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

// A child that ended earlier keeps its own status. Otherwise one that heeds SIGTERM typically
// gives 128 + 15 = 143, and one that outlasts the grace 128 + 9 = 137.
int Child::stop(std::chrono::milliseconds grace) {
    if (running() && signal(SIGTERM) && !wait_for(grace)) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    reap(true);
    // A child moved from has no status.
    return status_.value_or(-1);
}

}  // namespace spawn
