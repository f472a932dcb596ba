#include "config/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "client/config/settings_file.hpp"
#include "config/password.hpp"
#include "config/safe_file.hpp"
#include "log.hpp"
#include "protocol/encoding.hpp"

namespace client::config {
namespace {

spdlog::logger& log() {
    return logger("client::config");
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// A settings file that existed at start-up but was rejected: the first save keeps it aside
// instead of overwriting the user's hand-edited values.
class RejectedFile {
  public:
    void remember(const std::filesystem::path& path) {
        std::lock_guard lock(mutex_);
        path_ = path;
    }
    // True once for the remembered path.
    bool take(const std::filesystem::path& path) {
        std::lock_guard lock(mutex_);
        if (!path_ || *path_ != path) {
            return false;
        }
        path_.reset();
        return true;
    }

  private:
    std::mutex mutex_;
    std::optional<std::filesystem::path> path_;
};

RejectedFile& rejected_file() {
    static RejectedFile file;
    return file;
}

bool exists_at(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The text of a regular file of at most MAX_SETTINGS_BYTES. Opened without blocking, so that
// a FIFO or a device in the file's place cannot hold start-up; such a file, or a larger one,
// is refused with a warning. A missing or unreadable file is refused silently.
std::optional<std::string> read_settings_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    const auto refuse = [&](std::string_view why) -> std::optional<std::string> {
        ::close(fd);
        if (!why.empty()) {
            log().warn("Ignoring settings file {}: {}", path.string(), why);
        }
        return std::nullopt;
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return refuse("");
    }
    if (!S_ISREG(info.st_mode)) {
        return refuse("not a regular file");
    }
    constexpr std::string_view TOO_LARGE = "larger than 1 MiB";
    if (info.st_size > static_cast<off_t>(MAX_SETTINGS_BYTES)) {
        return refuse(TOO_LARGE);
    }
    std::string text;
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return refuse("");
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // The file may grow after the size was taken.
        if (text.size() > MAX_SETTINGS_BYTES) {
            return refuse(TOO_LARGE);
        }
    }
    ::close(fd);
    return text;
}

// The stored password in clear: a sealed value is opened with the key beside the file and
// becomes none when that fails (copied from another account, or the key was lost); any
// other value is the plain password of an older file.
void open_stored_password(Settings& settings, const std::filesystem::path& path) {
    std::optional<std::string>& password = settings.server.token_password;
    if (!password || !is_sealed_password(*password)) {
        return;
    }
    const auto key = load_password_key(folder_of(path), KeyAccess::ExistingOnly);
    std::optional<std::string> opened;
    if (key) {
        opened = open_password(*password, *key);
    }
    if (opened && !protocol::is_valid_utf8(*opened)) {
        opened.reset();
    }
    if (!opened) {
        log().warn("Stored token password could not be unlocked; it was cleared");
    }
    password = std::move(opened);
}

}  // namespace

std::optional<Settings> parse_settings(const std::filesystem::path& path) {
    const std::optional<std::string> text = read_settings_file(path);
    if (!text) {
        return std::nullopt;
    }
    std::optional<Settings> settings = read_settings_text(*text);
    if (settings) {
        open_stored_password(*settings, path);
    }
    return settings;
}

platform::Result<std::string> settings_file_text(const Settings& settings,
                                                 const std::filesystem::path& folder,
                                                 bool create_key) {
    Settings stored = settings;
    if (stored.server.token_password) {
        // Never in clear: without a key the password is not written at all.
        const auto key = load_password_key(
            folder, create_key ? KeyAccess::CreateIfMissing : KeyAccess::ExistingOnly);
        if (!key && create_key) {
            log().warn("Token password not saved: no usable key {}",
                       (folder / KEY_FILE_NAME).string());
        }
        stored.server.token_password =
            key ? std::optional(seal_password(*stored.server.token_password, *key)) : std::nullopt;
    }
    return write_settings_text(stored);
}

Settings load_settings_from(const std::filesystem::path& primary,
                            const std::filesystem::path& fallback, const SettingsParser& parse) {
    if (auto settings = parse(primary)) {
        log().info("Loaded settings from {}", primary.string());
        return *settings;
    }
    if (exists_at(primary)) {
        rejected_file().remember(primary);
    }
    if (fallback != primary) {
        if (auto settings = parse(fallback)) {
            log().info("Migrating settings from {} to {}", fallback.string(), primary.string());
            save_settings_to(*settings, primary);
            return *settings;
        }
    }
    log().info("Using default settings");
    return default_settings();
}

void save_settings_to(const Settings& settings, const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        if (auto made = create_private_folders(path.parent_path()); !made) {
            log().error("Failed to create settings directory {}: {}", path.parent_path().string(),
                        made.error().message);
            return;
        }
    }
    const auto text = settings_file_text(settings, folder_of(path), /*create_key=*/true);
    if (!text) {
        log().error("Failed to serialize settings: {}", text.error().message);
        return;
    }
    if (rejected_file().take(path)) {
        std::filesystem::path backup = path;
        backup += ".bak";
        const int moved = ::rename(path.c_str(), backup.c_str()) == 0 ? 0 : errno;
        if (moved == 0) {
            log().info("Kept unreadable settings file as {}", backup.string());
        } else if (moved != ENOENT) {
            // Writing now would destroy the only copy of the user's file.
            log().error("Failed to save settings: {}", system_error_text(moved));
            rejected_file().remember(path);
            return;
        }
    }
    if (auto written = replace_file(path, *text); !written) {
        log().error("Failed to save settings: {}", written.error().message);
        return;
    }
    log().info("Settings saved to {}", path.string());
}

Settings load_settings() {
    return load_settings_from(settings_path(), fallback_settings_path(), parse_settings);
}

void save_settings(const Settings& settings) {
    save_settings_to(settings, settings_path());
}

}  // namespace client::config
