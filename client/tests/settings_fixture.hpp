/*
 * Gives a test its own folder on disk and a logger whose output it can search as text. SetUp
 * replaces the registered logger before the test body runs, and TearDown removes both the logger
 * and the folder.
 */
#pragma once

// A private temporary folder and the "client::config" log lines of one test.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace client::config::testing {

class SettingsFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "client-settings-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in place, which is why it needs a
        // mutable string and why pattern holds the real path afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // Registering a name that is already taken throws in spdlog, so an existing logger goes
        // first.
        spdlog::drop("client::config");
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        // Level and message only: lines read like "info Loaded settings from ...", with no time to
        // vary between runs.
        sink->set_pattern("%l %v");
        auto captured = std::make_shared<spdlog::logger>("client::config", sink);
        captured->set_level(spdlog::level::trace);
        spdlog::register_logger(captured);
    }
    void TearDown() override {
        // The sink writes to log_ by reference, so the logger must leave the registry before this
        // object is destroyed.
        spdlog::drop("client::config");
        std::error_code ignored;
        // A test may have taken rights away from the folder, which would stop its removal.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(dir_, ignored);
    }

    const std::filesystem::path& dir() const { return dir_; }
    std::string log() const { return log_.str(); }

    // A file that cannot be opened reads as empty text.
    static std::string read_file(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void write_file(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the text can be read back at
        // once.
        std::ofstream(path, std::ios::binary) << text;
    }

  private:
    std::filesystem::path dir_;
    std::ostringstream log_;
};

}  // namespace client::config::testing
