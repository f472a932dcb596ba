#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace server {

// Holds the server's settings as plain records whose member initialisers are the defaults. Config
// nests one record per section, so a default-constructed Config is already complete, and reading a
// file changes just the members whose keys it names.
struct ServerSettings {
    std::string name = "Tavrune Server";
    std::string host = "0.0.0.0";
    std::uint16_t port = 5000;
    std::optional<std::string> public_address;
    std::string greeting_message = "Welcome to the server!";
};

struct NetworkSettings {
    std::size_t max_clients = 64;
    // 4 * 1024 * 1024, which is 4 MiB.
    std::uint64_t bytes_per_tick = 4194304;
};

struct LimitSettings {
    std::size_t max_sharers = 2;
    std::size_t max_viewers_per_stream = 8;
    std::size_t max_chat_bytes = 2000;
    std::size_t max_images_per_minute = 12;
};

struct IssuerSettings {
    std::string bind = "127.0.0.1:5001";
    // While this is absent, answer_issuer_head lets a token request through without looking at the
    // password header.
    std::optional<std::string> password;
};

struct AuthSettings {
    bool secure = false;
    std::string private_key_file = "netcode.key";
    IssuerSettings issuer;
};

struct LoggingSettings {
    std::string level = "info";
    std::uint64_t stats_interval_secs = 30;
};

struct Config {
    ServerSettings server;
    NetworkSettings network;
    LimitSettings limits;
    AuthSettings authentication;
    LoggingSettings logging;
};

}  // namespace server
