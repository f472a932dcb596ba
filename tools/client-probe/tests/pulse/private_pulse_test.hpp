#pragma once

// A test of two probes, A and B, on a PulseAudio daemon of its own, through a real dovrel.

#include <gtest/gtest.h>

#include <memory>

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
    }

    e2e::TempFolder folder;
    std::unique_ptr<PrivatePulse> pulse;
    std::unique_ptr<PulseDevices> devices;
    std::unique_ptr<e2e::Dovrel> server;
    std::unique_ptr<e2e::JsonProcess> a;
    std::unique_ptr<e2e::JsonProcess> b;
};

}  // namespace voice_e2e
