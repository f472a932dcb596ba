#pragma once

// The App's part: every NetEvent printed, the user map kept, and what the run's outcome
// depends on noted.

#include <optional>

#include "client/net_messages.hpp"
#include "event_log.hpp"
#include "users.hpp"

namespace client_probe {

// What the events told about the connection so far.
struct ConnectionOutcome {
    bool connected_once = false;
    bool first_connect_failed = false;
    bool connection_lost = false;
};

void handle_app_event(client::NetEvent event, Users& users, EventLog& log,
                      ConnectionOutcome& outcome);

const char* deny_reason_name(protocol::DenyReason reason);

}  // namespace client_probe
