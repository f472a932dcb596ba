#pragma once

namespace server::testing {

// server.yaml as the first start writes it.
inline constexpr const char* kDefaultConfigText =
    "server:\n"
    "  name: Tavrune Server\n"
    "  host: 0.0.0.0\n"
    "  port: 5000\n"
    "  public_address: null\n"
    "  greeting_message: Welcome to the server!\n"
    "network:\n"
    "  max_clients: 64\n"
    "  bytes_per_tick: 4194304\n"
    "limits:\n"
    "  max_sharers: 2\n"
    "  max_viewers_per_stream: 8\n"
    "  max_chat_bytes: 2000\n"
    "  max_images_per_minute: 12\n"
    "authentication:\n"
    "  secure: false\n"
    "  private_key_file: netcode.key\n"
    "  issuer:\n"
    "    bind: 127.0.0.1:5001\n"
    "    password: null\n"
    "logging:\n"
    "  level: info\n"
    "  stats_interval_secs: 30\n";

}  // namespace server::testing
