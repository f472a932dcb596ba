#pragma once

// The real tavrune, started by someone else, driven as a user drives it: its widget dump
// (TAVRUNE_UI_DUMP, asked for with SIGUSR1) tells where things are, XTest clicks them. It is
// held by a pidfd, so a signal never reaches another process that got its pid later.

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "spawn/pinned.hpp"

struct _XDisplay;

namespace glass_to_glass {

using Json = nlohmann::json;

class TavruneRemote {
  public:
    TavruneRemote(_XDisplay* display, spawn::Pinned tavrune, std::filesystem::path dump_path);

    // A fresh dump; none when the program is gone or wrote none within `timeout`.
    std::optional<Json> dump(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Dumps until `ready` holds; that dump, or none at the deadline or when dumps stop coming.
    std::optional<Json> wait_until(const std::function<bool(const Json&)>& ready,
                                   std::chrono::milliseconds timeout);

    void click(int x, int y, unsigned button = 1);
    bool running() const;

  private:
    _XDisplay* display_;
    spawn::Pinned tavrune_;
    std::filesystem::path dump_path_;
};

// Searches of a dump.
std::optional<Json> window_titled(const Json& dump, const std::function<bool(std::string_view)>&);
std::optional<Json> widget_labelled(const Json& dump, std::string_view label);
std::optional<Json> widget_of_type(const Json& window, std::string_view type);
// The sidebar's row of the user `name`.
std::optional<Json> user_row(const Json& dump, std::string_view name);
struct Point {
    int x = 0;
    int y = 0;
};
Point centre_of(const Json& record);

// The top-level X window whose WM_NAME is `title`, or none.
std::optional<unsigned long> x_window_titled(_XDisplay* display, std::string_view title);

}  // namespace glass_to_glass
