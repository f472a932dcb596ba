/*
 * Builds the server's logging path. Each logger from logger() writes to one shared dist_sink,
 * which hands the message to every sink attached through add_log_sink, and the sinks here turn it
 * into text with LineFormatter. The registry's mutex guards the logger map and the current level,
 * while the dist_sink's own lock puts the writes in sequence. init_logging opens the file,
 * attaches both sinks and then sets the level; a line logged before any sink is attached goes
 * nowhere.
 */
#include <unistd.h>

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "logging_setup.hpp"
#include "server/logging.hpp"
#include "text_file.hpp"

namespace server {
namespace {

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARN";
        // Takes in err and critical alike, so a critical message is also labelled ERROR.
        default:
            return "ERROR";
    }
}

class LineFormatter final : public spdlog::formatter {
  public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const std::string line =
            format_log_line(msg.time, msg.level, {msg.logger_name.data(), msg.logger_name.size()},
                            {msg.payload.data(), msg.payload.size()});
        dest.append(line.data(), line.data() + line.size());
    }
    // The formatter holds no state, so a new one is a full copy.
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>();
    }
};

// Standard error may be closed or a broken pipe; the server goes on without it.
class StderrSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        write_all(STDERR_FILENO, std::string_view(line.data(), line.size()));
    }
    // Nothing is buffered in the sink: each line goes to write_all as soon as it is formatted.
    void flush_() override {}
};

// The null mutex leaves this sink without a lock of its own, so it has to sit behind the fan-out
// sink, which calls it under a lock.
class LogFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  public:
    explicit LogFileSink(std::shared_ptr<LogFile> file) : file_(std::move(file)) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        file_->append({line.data(), line.size()});
    }
    void flush_() override {}

  private:
    std::shared_ptr<LogFile> file_;
};

// Every logger writes through one fan-out sink, so sinks can be added while others log.
struct Registry {
    // Guards loggers and level. The fan_out pointer is set once at construction, and the sink it
    // points to locks itself.
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    // Exists from the start, so a logger made before init_logging picks up the later sinks without
    // being changed.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> fan_out =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
    // Kept so that a logger created after set_log_level starts with the same filter.
    spdlog::level::level_enum level = spdlog::level::info;
};

// Never destroyed: threads may still log while the process exits.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only the first argument is lowered, so the second must already be in lower case, as the names in
// kLevels are.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != b[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The whole word must match: "Warn" gives warn, while "warning" and an empty text fall through to
// info.
spdlog::level::level_enum parse_log_level(std::string_view text) {
    static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
        {"off", spdlog::level::off},     {"error", spdlog::level::err},
        {"warn", spdlog::level::warn},   {"info", spdlog::level::info},
        {"debug", spdlog::level::debug}, {"trace", spdlog::level::trace},
    };
    for (const auto& [name, level] : kLevels) {
        if (equals_ignoring_case(text, name)) {
            return level;
        }
    }
    return spdlog::level::info;
}

std::string format_log_line(std::chrono::system_clock::time_point time,
                            spdlog::level::level_enum level, std::string_view target,
                            std::string_view message) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    // The reentrant form matters because lines may be formatted on several threads.
    localtime_r(&seconds, &local);
    char stamp[32];
    const std::size_t stamp_size = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    std::string line;
    // The brackets, spaces and newline take 6 characters and the level at most 5, so the spare 16
    // cover them without a second allocation.
    line.reserve(stamp_size + target.size() + message.size() + 16);
    line += '[';
    line.append(stamp, stamp_size);
    line += ' ';
    line += level_name(level);
    line += ' ';
    line += target;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto found = r.loggers.find(target); found != r.loggers.end()) {
        return found->second;
    }
    // A facility may have made its logger under this name already; it joins the common sinks.
    std::shared_ptr<spdlog::logger> made = spdlog::get(target);
    if (made) {
        // Assigning replaces the sinks the logger came with, so its lines take only the common
        // path.
        made->sinks().assign({r.fan_out});
    } else {
        made = std::make_shared<spdlog::logger>(target, r.fan_out);
        spdlog::register_logger(made);
    }
    made->set_level(r.level);
    r.loggers.emplace(target, made);
    return made;
}

void add_log_sink(spdlog::sink_ptr sink) {
    // Set before the sink is attached, so that no line can reach it in spdlog's default pattern.
    sink->set_formatter(std::make_unique<LineFormatter>());
    registry().fan_out->add_sink(std::move(sink));
}

void remove_log_sink(const spdlog::sink_ptr& sink) {
    registry().fan_out->remove_sink(sink);
}

void set_log_level(spdlog::level::level_enum level) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Stored under the same lock that logger() holds while creating, so a logger made at the same
    // moment is either in the map for the loop below or reads the new level.
    r.level = level;
    for (auto& [name, each] : r.loggers) {
        each->set_level(level);
    }
    // Loggers that facilities registered themselves follow the same filter.
    spdlog::set_level(level);
}

platform::Result<std::shared_ptr<LogFile>> init_logging(std::string_view level_text) {
    // Opened first: on failure the function returns with no sink attached and the level unchanged.
    auto file = LogFile::open("server.log", kLogRotateBytes);
    if (!file) {
        return file.error();
    }
    add_log_sink(std::make_shared<StderrSink>());
    add_log_sink(std::make_shared<LogFileSink>(*file));
    set_log_level(parse_log_level(level_text));
    // The caller shares this object with the file sink, so a rotation through it affects the file
    // that the sink appends to.
    return file;
}

}  // namespace server
