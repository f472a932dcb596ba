/*
 * Brings the server up and then drives it until the process is ended. server_main() reads the
 * command line and the config, applies the overrides, checks the result and hands it to start(),
 * which opens the log, binds the socket, prepares authentication and builds the transport and the
 * relay, in that order. What must stay alive comes back in a Running, and run_loop() ticks its
 * relay without end. Failures before the loop travel up as results and end the process with status
 * 1, while a failed tick is only logged.
 */
#include "startup.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <thread>

#include "auth.hpp"
#include "cli.hpp"
#include "config_checks.hpp"
#include "config_file.hpp"
#include "key_file.hpp"
#include "listen_address.hpp"
#include "logging_setup.hpp"
#include "protocol/channels.hpp"
#include "public_address.hpp"
#include "server/logging.hpp"
#include "server/relay_server.hpp"
#include "transport/server.hpp"
#include "transport/socket.hpp"

namespace server {
namespace {

// Asked for in each direction, and also the mark below which log_socket_buffers() warns; the
// kernel may grant less.
constexpr int kWantedSocketBuffer = 8 * 1024 * 1024;
// A configured budget below this is replaced, not raised to it: 500,000 becomes 4,194,304, while
// exactly 1,048,576 is kept.
constexpr std::uint64_t kSmallestBudget = 1'048'576;
constexpr std::uint64_t kReplacementBudget = 4'194'304;
constexpr auto kLogCheckInterval = std::chrono::seconds(60);
// How long after the last media run_loop() keeps its shortest sleep, so that small gaps in a
// stream do not slow the ticks down.
constexpr auto kMediaWindow = std::chrono::milliseconds(500);

// A closed standard stream would hand its number to the next file opened (server.log),
// mixing console output into it; point such a stream at /dev/null instead.
void keep_standard_streams_open() {
    // Going upwards matters: open() returns the lowest free number, so with the lower streams
    // already in place the new descriptor normally is fd itself.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0) {
            const int null_fd = ::open("/dev/null", O_RDWR);
            // When open() landed on fd itself the stream is already repaired, and closing null_fd
            // would undo that. Only a descriptor with another number is copied over and then
            // closed.
            if (null_fd >= 0 && null_fd != fd) {
                ::dup2(null_fd, fd);
                ::close(null_fd);
            }
        }
    }
}

// Two separate requests: a refused send size must not keep the receive size from being asked
// for. Both refusals are harmless (the warning below tells the operator).
void request_socket_buffers(int fd) {
    const int wanted = kWantedSocketBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
}

// Returns the size the kernel reports in bytes, or 0 when it cannot be read. A 0 for the send
// buffer is below the wanted size, so it leads to the warning and not to silence.
int socket_buffer_size(int fd, int option) {
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, option, &size, &length) != 0) {
        return 0;
    }
    return size;
}

void log_socket_buffers(const transport::UdpSocket& socket) {
    auto log = logger("server::server");
    if (log->should_log(spdlog::level::info)) {
        log->info("UDP buffers — send: {} KB, recv: {} KB",
                  socket_buffer_size(socket.fd(), SO_SNDBUF) / 1024,
                  socket_buffer_size(socket.fd(), SO_RCVBUF) / 1024);
    }
    // Read outside the info block, because the warning has to work even when info lines are
    // switched off.
    const int send = socket_buffer_size(socket.fd(), SO_SNDBUF);
    if (send < kWantedSocketBuffer) {
        log->warn("UDP send buffer is {} KB, wanted {} KB — apply sysctl tuning on the host",
                  send / 1024, kWantedSocketBuffer / 1024);
    }
}

void log_open_mode_banner() {
    auto log = logger("server::server");
    log->warn("╔══════════════════════════════════════════════════════════════╗");
    log->warn("║ AUTHENTICATION DISABLED — running in open (unsecure) mode.   ║");
    log->warn("║ Anyone who can reach this UDP port can join with any name.   ║");
    log->warn("║ Set `authentication.secure: true` for real deployments.      ║");
    log->warn("╚══════════════════════════════════════════════════════════════╝");
}

std::uint64_t checked_budget(std::uint64_t configured) {
    if (configured >= kSmallestBudget) {
        return configured;
    }
    logger("server::server")
        ->warn(
            "network.bytes_per_tick = {} is unsafe: transport DROPS unreliable messages over "
            "the per-tick budget, beheading video keyframes. Clamping to {}.",
            configured, kReplacementBudget);
    return kReplacementBudget;
}

// Owns everything the main loop needs. Members are destroyed in reverse order, so the relay goes
// first, then the token issuer, and the hold on the log file last. This also cleans up when
// start() returns early, for instance when the transport cannot be created after the issuer has
// started.
struct Running {
    std::shared_ptr<LogFile> log_file;
    std::unique_ptr<TokenIssuer> token_issuer;  // secure mode only
    std::unique_ptr<RelayServer> relay;
};

// Start-up from the logger on; every failure is the text shown after "Error: ".
platform::Result<Running> start(const Config& config) {
    Running running;
    auto log_file = init_logging(config.logging.level);
    if (!log_file) {
        return log_file.error();
    }
    // Held for the whole run because run_loop() passes this same object to rotate_log_file().
    running.log_file = *log_file;
    // The facilities' own targets pass through the same sinks and filter.
    logger("transport");
    logger("protocol::video");
    spdlog::set_default_logger(logger("server"));

    auto main_log = logger("server");
    auto setup_log = logger("server::server");
    main_log->info("Starting {}", config.server.name);

    auto address = listen_address(config.server);
    if (!address) {
        return address.error();
    }
    auto socket = transport::UdpSocket::bind(*address);
    if (!socket) {
        return socket.error();
    }
    // The sizes are requested before they are logged, so the log shows what the kernel granted and
    // not its defaults.
    request_socket_buffers(socket->fd());
    log_socket_buffers(*socket);
    // Asked of the bound socket and not taken from the config, since binding may settle details
    // such as a port given as 0.
    auto local = socket->local_address();
    if (!local) {
        return local.error();
    }
    setup_log->info("{} starting on {}", config.server.name, local->to_string());

    transport::ServerSetup setup;
    setup.max_clients = config.network.max_clients;
    setup.protocol_id = protocol::PROTOCOL_ID;
    // Both branches must fill public_addresses. Secure mode also sets the private key, and the
    // token issuer receives the same key and public address as the transport, so the two agree on
    // what a token is made with.
    if (config.authentication.secure) {
        auto key = load_or_create_key(config.authentication.private_key_file);
        if (!key) {
            return key.error();
        }
        auto public_address = resolve_public_address(config, *local);
        if (!public_address) {
            return public_address.error();
        }
        auto issuer =
            start_token_issuer(config.authentication.issuer.bind,
                               config.authentication.issuer.password, *key, *public_address);
        if (!issuer) {
            return issuer.error();
        }
        running.token_issuer = std::move(issuer).value();
        setup_log->info("Secure mode: clients must present a connect token (public address {})",
                        public_address->to_string());
        setup.public_addresses = {*public_address};
        setup.private_key = *key;
    } else {
        log_open_mode_banner();
        setup.public_addresses = {*local};
    }

    // The transport takes the time as seconds since the epoch in a double. A clock set before the
    // epoch gives a negative count and is refused here, before it can reach the setup.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    if (now.count() < 0) {
        return platform::fail("the system clock is set before 1970");
    }
    setup.current_time = std::chrono::duration<double>(now);

    const std::uint64_t budget = checked_budget(config.network.bytes_per_tick);
    auto transport = transport::Server::create(std::move(setup), protocol::channel_table(budget),
                                               std::move(socket).value());
    if (!transport) {
        return transport.error();
    }
    // Copied out first because the next statement moves the transport into the relay, after which
    // this pointer is empty.
    const auto public_addresses = (*transport)->public_addresses();
    running.relay = std::make_unique<RelayServer>(config, std::move(transport).value());

    main_log->info("Server listening on:");
    for (const auto& each : public_addresses) {
        main_log->info("  {}", each.to_string());
    }
    main_log->info("Press Ctrl+C to stop");
    return running;
}

// Ticks, looks after the log file, then sleeps for a time that depends on the load. There is no
// way out of the loop, so the process ends by a signal or not at all.
[[noreturn]] void run_loop(Running& running) {
    auto main_log = logger("server");
    auto last_log_check = std::chrono::steady_clock::now();
    for (;;) {
        if (auto ticked = running.relay->tick(); !ticked) {
            main_log->error("Server error: {}", ticked.error().message);
        }
        // Taken after the tick, so media handled in that tick already counts as recent when the
        // sleep is chosen.
        const auto now = std::chrono::steady_clock::now();
        if (now - last_log_check >= kLogCheckInterval) {
            rotate_log_file(*running.log_file);
            last_log_check = now;
        }
        // The sleep caps the tick rate: about 50 a second with nobody connected, under 1000 while
        // media flows and under 200 otherwise. The cost is delay, since a first packet to an empty
        // server may wait some 20 ms. The empty case is tested first, so media from a client who
        // has just left does not keep the loop fast.
        if (running.relay->connected_count() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else if (now - running.relay->last_media() < kMediaWindow) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

}  // namespace

int server_main(int argc, const char* const* argv) {
    // Has to come before anything that opens a file, or that file could take the number of a
    // closed stream.
    keep_standard_streams_open();
    // A console that went away must not end the server on its next line.
    std::signal(SIGPIPE, SIG_IGN);

    auto parsed = parse_command_line(argc, argv);
    if (const auto* exit_now = std::get_if<ExitNow>(&parsed)) {
        return exit_now->status;
    }
    const Args& args = std::get<Args>(parsed);

    // The loader is given std::cerr for its messages, so this failure path returns without
    // printing a line of its own.
    auto config = load_or_create_config(args.config, std::cerr);
    if (!config) {
        return 1;
    }
    apply_overrides(*config, args);
    // The lambda gives the config check and start() one shared result, so both failures are
    // printed in the same place. The check runs after the overrides and therefore judges the
    // values actually used.
    auto started = [&]() -> platform::Result<Running> {
        if (auto checked = check_config(*config); !checked) {
            return checked.error();
        }
        return start(*config);
    }();
    if (!started) {
        std::cerr << "Error: " << started.error().message << std::endl;
        return 1;
    }
    run_loop(*started);
}

}  // namespace server
