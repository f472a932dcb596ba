/*
 * Puts together one user of a session test and reads the session screen out of the client's JSON
 * widget dumps. A SessionPeer brings up its sound server first and then a client pointed at it;
 * join() fills in the connect form and waits for the user count. The free functions work on a dump
 * alone, so they also serve as conditions for the client's wait_until().
 */
#include "session_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <thread>

namespace e2e {
namespace {

using Json = nlohmann::json;

// Settings that are given replace the basic ones whole; name and address are then not merged into
// them.
ClientOptions options_for(const std::string& name, const std::string& address,
                          const std::string& settings, const PulseDaemon& pulse) {
    ClientOptions options;
    options.with_settings(settings.empty() ? basic_settings(name, address) : settings);
    for (const auto& [variable, value] : pulse.environment()) {
        options.with_variable(variable, value);
    }
    return options;
}

}  // namespace

// pulse_ lives inside folder_, so folder_ must stay declared before it. Destruction runs the other
// way: the client ends first, then its sound server and X server, and the folder goes last.
SessionPeer::SessionPeer(std::string name, const std::string& relay_address, std::string settings,
                         PulseDaemon::Start sound_server)
    : name_(std::move(name)), pulse_(folder_.path() / "pulse", sound_server) {
    // With Start::Now a server that is not ready leaves client_ empty, which join() reports; with
    // Start::Later not being ready is expected.
    if (pulse_.ready() || sound_server == PulseDaemon::Start::Later) {
        client_.emplace(x_, options_for(name_, relay_address, settings, pulse_));
    }
}

void start_both(std::optional<SessionPeer>& first, std::optional<SessionPeer>& second,
                const std::string& first_name, const std::string& second_name,
                const std::string& relay_address) {
    // What fails on the other thread fails the test here, not the whole program.
    std::exception_ptr failed;
    {
        // The inner block ends by joining this thread, so `failed` is read only after the thread
        // is done with it. If the first peer throws, the join still happens and that exception
        // goes on to the caller.
        std::jthread starting([&] {
            try {
                second.emplace(second_name, relay_address);
            } catch (...) {
                failed = std::current_exception();
            }
        });
        first.emplace(first_name, relay_address);
    }
    if (failed) {
        std::rethrow_exception(failed);
    }
}

bool SessionPeer::join(int users) {
    if (!client_) {
        ADD_FAILURE() << name_ << " has no sound server, so no client either";
        return false;
    }
    if (!client_->connect(name_)) {
        ADD_FAILURE() << name_ << " found no connect form: " << client_->last_dump().dump(1);
        return false;
    }
    return wait_for_users(users);
}

// Needs a client, which join() checks first. The header and the number of rows must agree in one
// and the same dump, so a sidebar that is only half updated does not pass.
bool SessionPeer::wait_for_users(int users, std::chrono::milliseconds timeout) {
    const std::string header = "Users: " + std::to_string(users);
    const auto shown = client_->wait_until(
        [&](const Json& dump) {
            return TavruneClient::find_widget(dump, header).has_value() &&
                   sidebar_rows(dump).size() == static_cast<std::size_t>(users);
        },
        timeout);
    if (!shown) {
        ADD_FAILURE() << name_ << " never showed " << header << ": " << client_->last_dump().dump(1)
                      << client_->log_text();
    }
    return shown.has_value();
}

// Any exit status counts as having quit; only a close request that was not sent or an exit that
// did not come in time gives false.
bool SessionPeer::quit() {
    if (!client_->request_close("tavrune")) {
        return false;
    }
    return client_->wait_exit().has_value();
}

// The position comes from the widget itself and is laid over the sidebar's own record. A dump
// without windows, such as the empty object of a failed dump, gives no rows.
std::vector<Json> sidebar_rows(const Json& dump) {
    std::vector<Json> rows;
    for (const auto& window : dump.value("windows", Json::array())) {
        for (const auto& widget : window["widgets"]) {
            if (widget.contains("sidebar_row")) {
                Json row = widget["sidebar_row"];
                for (const char* field : {"x", "y", "w", "h"}) {
                    row[field] = widget[field];
                }
                rows.push_back(std::move(row));
            }
        }
    }
    return rows;
}

std::vector<std::string> row_names(const Json& dump) {
    std::vector<std::string> names;
    for (const Json& row : sidebar_rows(dump)) {
        names.push_back(row["name"]);
    }
    return names;
}

// For "Ann" both "Ann" and "Ann (50%)" match, but "Anna" does not. The first match in display
// order wins.
std::optional<Json> row_of(const Json& dump, const std::string& name) {
    for (const Json& row : sidebar_rows(dump)) {
        const std::string shown = row["name"];
        if (shown == name || shown.rfind(name + " (", 0) == 0) {
            return row;
        }
    }
    return std::nullopt;
}

std::vector<std::string> chat_texts(const Json& dump) {
    std::vector<std::string> texts;
    for (const auto& window : dump.value("windows", Json::array())) {
        for (const auto& row : window.value("chat", Json::array())) {
            texts.push_back(row["text"]);
        }
    }
    return texts;
}

// Compares whole texts; a part of a message is not found.
bool chat_has(const Json& dump, const std::string& text) {
    const auto texts = chat_texts(dump);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace e2e
