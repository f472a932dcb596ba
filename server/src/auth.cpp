/*
 * Runs a small HTTP endpoint that trades a posted display name for a netcode connect token.
 * start_token_issuer resolves the bind text, readies libsodium, binds the listener and starts a
 * thread. From then on the HTTP server calls answer_issuer_head with the request's head and, when
 * that gives no reply, issue_token with the body. Both work from the IssuerIdentity in Impl and
 * share its per-peer line budget, which has no lock because it belongs to the issuer's thread.
 * Destroying the TokenIssuer stops and joins that thread.
 */
#include "auth.hpp"

#include <pthread.h>

#include <chrono>
#include <thread>

#include <sodium.h>

#include "line_budget.hpp"
#include "protocol/channels.hpp"
#include "protocol/user_data.hpp"
#include "public_address.hpp"
#include "server/logging.hpp"
#include "transport/connect_token.hpp"

namespace server {
namespace {

constexpr const char* kTextType = "text/plain; charset=UTF-8";
constexpr std::uint64_t kTokenLifetimeSeconds = 300;
constexpr std::int32_t kTokenTimeoutSeconds = 15;
constexpr const char* kPasswordHeader = "x-tavrune-pass";
// As for the relay's clients: a flood of requests is counted, not written out line by line.
constexpr std::uint64_t kPeerLinesPerSecond = 10;

http::Response text_reply(int status, std::string body) {
    return {status, std::move(body), kTextType};
}

// Compares digests, so the time taken says nothing about the password or its length.
bool password_matches(const std::string& expected, std::string_view given) {
    // Both digests are crypto_generichash_BYTES long whatever the input, so sodium_memcmp gets
    // buffers of equal size and no separate length check is needed.
    unsigned char a[crypto_generichash_BYTES];
    unsigned char b[crypto_generichash_BYTES];
    crypto_generichash(a, sizeof a, reinterpret_cast<const unsigned char*>(expected.data()),
                       expected.size(), nullptr, 0);
    crypto_generichash(b, sizeof b, reinterpret_cast<const unsigned char*>(given.data()),
                       given.size(), nullptr, 0);
    return sodium_memcmp(a, b, sizeof a) == 0;
}

}  // namespace

std::optional<http::Response> answer_issuer_head(const IssuerIdentity& identity,
                                                 const http::Head& head,
                                                 const std::function<bool()>& may_log) {
    // The health check comes first, so a probe needs no password. Anything else but POST /token
    // ends in 404 before the password is looked at.
    if (head.method == "GET" && head.target == "/healthz") {
        return text_reply(200, "ok");
    }
    if (head.method != "POST" || head.target != "/token") {
        return text_reply(404, "not found");
    }
    if (identity.password) {
        // The value is taken as sent, past the one space after the colon, so that blanks
        // count: a padded header does not match, and a password with blanks can.
        const http::Header* given = head.find(kPasswordHeader);
        // The null test must stay first, since given is dereferenced after it. A missing header
        // and a wrong password get the same 403.
        if (!given ||
            !password_matches(*identity.password, http::after_separator(given->raw_value))) {
            if (may_log()) {
                logger("server::auth")->warn("Token request refused: bad or missing password");
            }
            return text_reply(403, "forbidden");
        }
    }
    return std::nullopt;
}

http::Response issue_token(const IssuerIdentity& identity, const std::string& body,
                           const std::function<bool()>& may_log) {
    auto log = logger("server::auth");
    // The whole body is the name, with no wrapping around it. It is checked as UTF-8 before
    // sanitize_name works on it.
    if (!protocol::is_valid_utf8(body)) {
        return text_reply(400, "bad request");
    }
    const std::string name = protocol::sanitize_name(body);

    std::uint64_t client_id = 0;
    randombytes_buf(&client_id, sizeof client_id);
    // Zero is replaced by 1, so no token is generated with a client id of 0.
    if (client_id == 0) {
        client_id = 1;
    }
    const protocol::UserData user_data = protocol::encode_user_data(name);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A system clock set before 1970 gives a negative count. Generation is then skipped and the
    // request ends in the 500 below, as it does when generate fails.
    if (now.count() >= 0) {
        auto token = transport::ConnectToken::generate(
            std::chrono::duration<double>(now), protocol::PROTOCOL_ID, kTokenLifetimeSeconds,
            client_id, kTokenTimeoutSeconds, {identity.public_address}, user_data,
            identity.private_key);
        if (token) {
            const auto bytes = token->write();
            if (may_log()) {
                log->info("Issued connect token for '{}' (client id {})", name, client_id);
            }
            return {200, std::string(bytes.begin(), bytes.end()), "application/octet-stream"};
        }
    }
    if (may_log()) {
        log->warn("Failed to generate connect token");
    }
    return text_reply(500, "token generation failed");
}

// Kept on the heap, so the address that the handlers capture stays the same when ownership moves
// into TokenIssuer. The thread is declared last and so destroyed first: std::jthread asks it to
// stop and joins it while http and identity still exist. Keep that order.
struct TokenIssuer::Impl {
    IssuerIdentity identity;
    // Used on the issuer's own thread only.
    LineBudget<std::string> peer_lines{
        kPeerLinesPerSecond, [](const std::string& peer, std::uint64_t held_back) {
            logger("server::auth")
                ->warn("{} more lines about requests from {} not logged: over {} a second",
                       held_back, peer, kPeerLinesPerSecond);
        }};
    bool may_log_about(const std::string& peer) {
        const auto now = std::chrono::steady_clock::now();
        // Held-back counts are flushed here, when a request wants to log, as the issuer has no
        // timer for it. One clock reading serves both calls.
        peer_lines.flush(now);
        return peer_lines.allow(peer, now);
    }
    std::unique_ptr<http::Server> http;
    std::jthread thread;
};

TokenIssuer::TokenIssuer(std::unique_ptr<Impl> impl, int port)
    : impl_(std::move(impl)), port_(port) {}

TokenIssuer::~TokenIssuer() {
    // The stop request has to precede the join, because it is what tells run to return. Once
    // joined, the thread no longer uses anything in impl_.
    impl_->thread.request_stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

platform::Result<std::unique_ptr<TokenIssuer>> start_token_issuer(
    const std::string& bind, std::optional<std::string> password, const transport::Key& private_key,
    const transport::Address& public_address) {
    auto bind_failure = [&bind](const std::string& why) {
        return platform::fail("token issuer failed to bind " + bind + ": " + why);
    };
    auto resolved = resolve_socket_addresses(bind);
    if (!resolved) {
        return bind_failure(resolved.error().message);
    }
    // sodium_init returns 1 when the library is already set up, so a repeated call is no error. It
    // has to come before the listener, whose handlers hash and draw random bytes.
    if (sodium_init() < 0) {
        return platform::fail("the system's random source is not available");
    }

    auto impl = std::make_unique<TokenIssuer::Impl>();
    impl->identity = {private_key, public_address, std::move(password)};
    // A plain pointer is enough: the handlers belong to the HTTP server that this same Impl owns.
    TokenIssuer::Impl* state = impl.get();
    http::Handlers handlers{
        [state](const http::Head& head, const std::string& peer) {
            // Capturing peer by reference holds because the callable is used only while
            // answer_issuer_head runs.
            return answer_issuer_head(state->identity, head,
                                      [state, &peer] { return state->may_log_about(peer); });
        },
        [state](const http::Head&, const std::string& body, const std::string& peer) {
            return issue_token(state->identity, body,
                               [state, &peer] { return state->may_log_about(peer); });
        }};
    auto listening = http::Server::listen(*resolved, {}, std::move(handlers));
    if (!listening) {
        return bind_failure(listening.error().message);
    }
    impl->http = std::move(listening).value();
    const transport::Address bound = impl->http->local_address();
    // The address as bound, so that a port chosen by the system shows.
    logger("server::auth")
        ->info("Token issuer listening on http://{} (POST /token) — put TLS in front",
               bound.to_string());

    http::Server* server = impl->http.get();
    // std::jthread throws std::system_error when no thread can be started. It is turned into a
    // failed Result, and impl goes out of scope with the listener.
    try {
        impl->thread = std::jthread([server](std::stop_token stop) {
            if (auto served = server->run(stop); !served) {
                logger("server::auth")->error("Token issuer stopped: {}", served.error().message);
            }
        });
        // Linux allows 15 characters in a thread name; this one has 12.
        pthread_setname_np(impl->thread.native_handle(), "token-issuer");
    } catch (const std::system_error& error) {
        return platform::fail(error.what());
    }
    // The constructor is private and open to this friend function, which std::make_unique could
    // not use.
    return std::unique_ptr<TokenIssuer>(new TokenIssuer(std::move(impl), bound.port()));
}

}  // namespace server
