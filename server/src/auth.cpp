#include "auth.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <httplib.h>
#include <sodium.h>

#include "protocol/channels.hpp"
#include "protocol/user_data.hpp"
#include "public_address.hpp"
#include "server/logging.hpp"
#include "text_util.hpp"
#include "transport/connect_token.hpp"

namespace server {
namespace {

constexpr const char* kTextType = "text/plain; charset=UTF-8";
constexpr std::size_t kBodyReadLimit = 512;
constexpr std::uint64_t kTokenLifetimeSeconds = 300;
constexpr std::int32_t kTokenTimeoutSeconds = 15;
// Bounds on a single client, so that a slow or idle one cannot hold the issuer up.
constexpr auto kReadTimeout = std::chrono::seconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(5);
constexpr std::size_t kPayloadLimit = 64 * 1024;

IssuerReply text_reply(int status, std::string body) {
    return {status, std::move(body), kTextType};
}

// Compares digests, so the time taken says nothing about the password or its length.
bool password_matches(const std::string& expected, const std::string& given) {
    unsigned char a[crypto_generichash_BYTES];
    unsigned char b[crypto_generichash_BYTES];
    crypto_generichash(a, sizeof a, reinterpret_cast<const unsigned char*>(expected.data()),
                       expected.size(), nullptr, 0);
    crypto_generichash(b, sizeof b, reinterpret_cast<const unsigned char*>(given.data()),
                       given.size(), nullptr, 0);
    return sodium_memcmp(a, b, sizeof a) == 0;
}

IssuerReply issue_token(const IssuerIdentity& identity, const std::string& body) {
    auto log = logger("server::auth");
    const std::string_view read = std::string_view(body).substr(0, kBodyReadLimit);
    if (!protocol::is_valid_utf8(read)) {
        return text_reply(400, "bad request");
    }
    const std::string name = protocol::sanitize_name(read);

    std::uint64_t client_id = 0;
    randombytes_buf(&client_id, sizeof client_id);
    if (client_id == 0) {
        client_id = 1;
    }
    const protocol::UserData user_data = protocol::encode_user_data(name);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    if (now.count() >= 0) {
        auto token = transport::ConnectToken::generate(
            std::chrono::duration<double>(now), protocol::PROTOCOL_ID, kTokenLifetimeSeconds,
            client_id, kTokenTimeoutSeconds, {identity.public_address}, user_data,
            identity.private_key);
        if (token) {
            const auto bytes = token->write();
            log->info("Issued connect token for '{}' (client id {})", name, client_id);
            return {200, std::string(bytes.begin(), bytes.end()), "application/octet-stream"};
        }
    }
    log->warn("Failed to generate connect token");
    return text_reply(500, "token generation failed");
}

}  // namespace

IssuerReply answer_issuer_request(const IssuerIdentity& identity, const IssuerRequest& request) {
    if (request.method == "GET" && request.target == "/healthz") {
        return text_reply(200, "ok");
    }
    if (request.method != "POST" || request.target != "/token") {
        return text_reply(404, "not found");
    }
    if (identity.password && (!request.password_header ||
                              !password_matches(*identity.password, *request.password_header))) {
        logger("server::auth")->warn("Token request refused: bad or missing password");
        return text_reply(403, "forbidden");
    }
    return issue_token(identity, request.body);
}

struct TokenIssuer::Impl {
    IssuerIdentity identity;
    httplib::Server http;
    std::jthread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
};

TokenIssuer::TokenIssuer(std::unique_ptr<Impl> impl, int port)
    : impl_(std::move(impl)), port_(port) {}

TokenIssuer::~TokenIssuer() {
    impl_->stopping = true;
    // stop() only reaches a server that is already listening.
    while (!impl_->finished && !impl_->http.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    impl_->http.stop();
}

platform::Result<std::unique_ptr<TokenIssuer>> start_token_issuer(
    const std::string& bind, std::optional<std::string> password, const transport::Key& private_key,
    const transport::Address& public_address) {
    auto bind_failure = [&bind](const std::string& why) {
        return platform::fail(quoted("token issuer failed to bind " + bind + ": " + why));
    };
    const auto parts = split_host_port(bind);
    if (!parts) {
        return bind_failure("invalid socket address");
    }
    if (auto resolved = resolve_socket_addresses(bind); !resolved) {
        return bind_failure(resolved.error().message);
    }
    if (sodium_init() < 0) {
        return platform::fail("the system's random source is not available");
    }

    auto impl = std::make_unique<TokenIssuer::Impl>();
    impl->identity = {private_key, public_address, std::move(password)};
    httplib::Server& http = impl->http;
    http.set_read_timeout(kReadTimeout);
    http.set_write_timeout(kWriteTimeout);
    http.set_payload_max_length(kPayloadLimit);
    // The library's default adds SO_REUSEPORT, which would let a second server share the port.
    http.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    const IssuerIdentity* identity = &impl->identity;
    auto handler = [identity](const httplib::Request& request, httplib::Response& response) {
        IssuerRequest seen{request.method, request.target, std::nullopt, request.body};
        if (request.has_header("x-tavrune-pass")) {
            seen.password_header = request.get_header_value("x-tavrune-pass");
        }
        const IssuerReply reply = answer_issuer_request(*identity, seen);
        response.status = reply.status;
        response.set_content(reply.body, reply.content_type.c_str());
    };
    for (auto method :
         {&httplib::Server::Get, &httplib::Server::Post, &httplib::Server::Put,
          &httplib::Server::Delete, &httplib::Server::Patch, &httplib::Server::Options}) {
        (http.*method)(".*", handler);
    }

    errno = 0;
    int port = std::stoi(parts->port);
    if (port == 0) {
        port = http.bind_to_any_port(parts->host);
    } else if (!http.bind_to_port(parts->host, port)) {
        port = -1;
    }
    if (port < 0) {
        return bind_failure(errno != 0 ? std::strerror(errno) : "cannot listen");
    }
    logger("server::auth")
        ->info("Token issuer listening on http://{} (POST /token) — put TLS in front", bind);

    TokenIssuer::Impl* running = impl.get();
    try {
        impl->thread = std::jthread([running] {
            try {
                const bool ended_cleanly = running->http.listen_after_bind();
                if (!running->stopping) {
                    logger("server::auth")
                        ->error("Token issuer stopped: its listener failed{}",
                                ended_cleanly ? "" : " to accept connections");
                }
            } catch (const std::exception& error) {
                logger("server::auth")->error("Token issuer stopped: {}", error.what());
            }
            running->finished = true;
        });
        pthread_setname_np(impl->thread.native_handle(), "token-issuer");
    } catch (const std::system_error& error) {
        return platform::fail(error.what());
    }
    return std::unique_ptr<TokenIssuer>(new TokenIssuer(std::move(impl), port));
}

}  // namespace server
