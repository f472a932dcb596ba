// The update test server's own folder is in the temporary folder (TMPDIR) and goes with the
// server, also when the server never started, which fails the test that wanted it.

#include "update_server.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/temp_folder.hpp"

namespace desktop::testing {
namespace {

namespace fs = std::filesystem;

// TMPDIR names `folder` while this lives.
class TemporaryFolderIs {
  public:
    explicit TemporaryFolderIs(const fs::path& folder) {
        if (const char* old = std::getenv("TMPDIR")) {
            old_ = old;
        }
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolderIs() {
        if (old_.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", old_.c_str(), 1);
        }
    }
    TemporaryFolderIs(const TemporaryFolderIs&) = delete;
    TemporaryFolderIs& operator=(const TemporaryFolderIs&) = delete;

  private:
    std::string old_;
};

TEST(UpdateServer, LeavesNothingInTheTemporaryFolderWhetherItStartedOrNot) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        bool starts;
    };
    const std::vector<Case> cases = {
        {"started", {"--body", "0.1.37"}, true},
        {"refused its options", {"--no-such-option"}, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        const test_support::TempFolder temporary("update-server-test-");
        {
            const TemporaryFolderIs in(temporary.path());
            if (each.starts) {
                const UpdateServer server(each.options);
                EXPECT_TRUE(fs::exists(server.ca_file()));
                EXPECT_EQ(fs::path(server.ca_file()).parent_path().parent_path(), temporary.path());
            } else {
                EXPECT_THROW(UpdateServer{each.options}, std::runtime_error);
            }
        }
        EXPECT_TRUE(fs::is_empty(temporary.path()));
    }
}

}  // namespace
}  // namespace desktop::testing
