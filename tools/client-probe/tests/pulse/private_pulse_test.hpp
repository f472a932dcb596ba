#pragma once

// A test of two probes, A and B, on a PulseAudio daemon of its own, through a real dovrel.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <utility>

#include "e2e/relay_e2e.hpp"
#include "pulse_setup.hpp"

namespace voice_e2e {

class PrivatePulseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_tools()) {
            GTEST_SKIP() << "needs espeak-ng, sox, pactl and PULSE_SERVER";
        }
        pulse = std::make_unique<PrivatePulse>(folder.path() / "daemon");
        ASSERT_TRUE(pulse->ready()) << "the private PulseAudio daemon did not start";
        devices = std::make_unique<PulseDevices>(pulse->server());
        server = std::make_unique<e2e::Dovrel>();
    }
    // Whether a derived SetUp goes on after this one.
    bool set_up() {
        PrivatePulseTest::SetUp();
        return !IsSkipped() && !HasFatalFailure();
    }

    void TearDown() override {
        using namespace std::chrono_literals;
        for (auto* p : {&b, &a}) {
            if (*p) {
                (*p)->run("quit");
                (*p)->finish(10s);
            }
        }
        devices.reset();
        pulse.reset();
        if (HasFailure()) {
            keep_artifacts();
        }
    }

    // The probes' events and standard error, voice-delay's output and the daemon's log, kept
    // for a failed test under test-artifacts/SUITE.TEST (the temporary folder goes).
    void keep_artifacts() {
        for (auto [probe, name] : {std::pair{&a, "a"}, std::pair{&b, "b"}}) {
            if (*probe) {
                std::ofstream events(folder.path() / (std::string(name) + ".events"));
                for (const e2e::Json& event : (*probe)->events()) {
                    events << event.dump() << "\n";
                }
            }
        }
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::filesystem::path kept =
            std::filesystem::path(TEST_ARTIFACTS_DIR) /
            (std::string(info->test_suite_name()) + "." + info->name());
        std::error_code failed;
        std::filesystem::remove_all(kept, failed);
        // Regular files only: the daemon's folder holds its socket too.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
            if (entry.is_regular_file() && !failed) {
                const auto to = kept / std::filesystem::relative(entry.path(), folder.path());
                std::filesystem::create_directories(to.parent_path(), failed);
                std::filesystem::copy_file(entry.path(), to, failed);
            }
        }
        std::cout << "kept the probes' events and stderr, voice-delay's output and the "
                     "daemon's log (daemon/pulse.log) in "
                  << kept.string() << (failed ? ": " + failed.message() : "") << "\n";
    }

    e2e::TempFolder folder;
    std::unique_ptr<PrivatePulse> pulse;
    std::unique_ptr<PulseDevices> devices;
    std::unique_ptr<e2e::Dovrel> server;
    std::unique_ptr<e2e::JsonProcess> a;
    std::unique_ptr<e2e::JsonProcess> b;
};

}  // namespace voice_e2e
