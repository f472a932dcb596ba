#include <gtest/gtest.h>

#include "../log_capture.hpp"
#include "i18n/i18n.hpp"

namespace i18n {
namespace {

// Its own test program, so no init has run in this process yet.
TEST(BeforeInit, TrGivesTheIdAndLogsNothing) {
    I18nLog log;
    EXPECT_FALSE(state_info().has_value());
    EXPECT_EQ(tr("users-count", {{"count", 3}}), "users-count");
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace i18n
