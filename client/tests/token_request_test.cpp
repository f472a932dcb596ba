// The connect-token request against small HTTP servers started by the test.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "network/token_request.hpp"
#include "protocol/channels.hpp"
#include "protocol/user_data.hpp"
#include "test_support/temp_folder.hpp"

namespace client::network {
namespace {

using namespace std::chrono_literals;

// An HTTP (or HTTPS) server on a free loopback port for the test's lifetime.
class LocalServer {
  public:
    // Takes the server as an argument so that a test can pass an SSLServer. Starting is a separate
    // step: the routes are registered first, then start() opens the port.
    explicit LocalServer(
        std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server)) {}
    ~LocalServer() { stop(); }

    httplib::Server& routes() { return *server_; }
    void start() {
        // Binding happens before the thread starts, so the port is known to url() once start()
        // returns.
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // Waits until the server runs, so that a request sent right after start() finds it
        // listening.
        while (!server_->is_running()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    void stop() {
        server_->stop();
        // After the first join the thread is no longer joinable, which lets a test call stop()
        // itself before the destructor does so again.
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Of use only after start(); until then the port is 0.
    std::string url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + "/token";
    }

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

std::string valid_token_bytes() {
    const auto token = transport::ConnectToken::generate(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()),
        protocol::PROTOCOL_ID, 300, 42, 15, {transport::Address::parse("127.0.0.1:9000").value()},
        protocol::encode_user_data("Nick"), transport::Key{});
    const auto bytes = token.value().write();
    return std::string(bytes.begin(), bytes.end());
}

TEST(TokenRequest, PostsTheNicknameAndThePasswordOnlyWhenGiven) {
    LocalServer server;
    std::vector<std::pair<std::string, std::optional<std::string>>> seen;
    const std::string token = valid_token_bytes();
    server.routes().Post(
        "/token", [&](const httplib::Request& request, httplib::Response& response) {
            // An optional keeps a missing header apart from one with an empty value.
            seen.emplace_back(request.body,
                              request.has_header("x-tavrune-pass")
                                  ? std::optional(request.get_header_value("x-tavrune-pass"))
                                  : std::nullopt);
            response.set_content(token, "application/octet-stream");
        });
    server.start();
    // Spaces at both ends, a control character and a non-ASCII letter: the body must carry the
    // nickname without trimming or escaping.
    const std::string nickname = "  Nïck \x01 ";
    auto with = fetch_connect_token(server.url(), nickname, std::string("pa ss"));
    ASSERT_TRUE(with.ok()) << with.error().message;
    EXPECT_EQ(with->server_addresses.front().to_string(), "127.0.0.1:9000");
    auto without = fetch_connect_token(server.url(), nickname, std::nullopt);
    ASSERT_TRUE(without.ok()) << without.error().message;
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].first, nickname);
    EXPECT_EQ(seen[0].second, std::optional<std::string>("pa ss"));
    EXPECT_EQ(seen[1].first, nickname);
    EXPECT_EQ(seen[1].second, std::nullopt);
}

// An issuer that answers every request with a token and keeps each request's head as sent,
// since HTTP libraries drop a header whose value is empty.
// A TCP socket listening on a free loopback port; -1 when none could be made.
int loopback_listener(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still 0, so bind lets the system choose a free one and getsockname
    // reads it back. The chain stops at the first failing call, which leaves that call's errno for
    // the message.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Answers one connection at a time on its own thread, over plain sockets, so that heads() shows
// the bytes the client really sent.
class RawIssuer {
  public:
    RawIssuer() {
        listener_ = loopback_listener(port_);
        // The thread starts in the constructor's body, when the members are all built and the
        // listener is set. With a listener of -1 the first accept4 fails and the thread ends at
        // once.
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listener down wakes a blocked accept4, whose failure ends serve(). The
    // descriptor is closed only after the join, so its number cannot be reused while the thread
    // still holds it.
    ~RawIssuer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }
    // Returns a copy made under the lock, since the server thread may append at the same time.
    std::vector<std::string> heads() {
        std::lock_guard lock(mutex_);
        return heads_;
    }

  private:
    void serve() {
        const std::string token = valid_token_bytes();
        while (true) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            std::string request;
            char buffer[4096];
            // The head may arrive in several pieces, so reading goes on until the blank line that
            // ends it. The body is not waited for.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(n));
            }
            {
                // The head is stored before the answer goes out, so a test whose fetch has
                // returned finds its request in heads(). The lock is released before the send.
                std::lock_guard lock(mutex_);
                // The 2 keeps the line end of the last header: "A: b\r\n\r\n" is stored as "A:
                // b\r\n". A search for a whole header line then matches in the last place too.
                heads_.push_back(request.substr(0, request.find("\r\n\r\n") + 2));
            }
            // The client can hang up before the answer is written; MSG_NOSIGNAL turns that into an
            // error from send instead of a SIGPIPE that would end the test program.
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(token.size()) +
                "\r\nConnection: close\r\n\r\n" + token;
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    // Guards heads_ alone; listener_ and port_ are set before the thread starts and do not change
    // afterwards.
    std::mutex mutex_;
    std::vector<std::string> heads_;
};

// A blank password arrives empty as well: HTTP trims the white space around a value.
TEST(TokenRequest, AnEmptyPasswordIsSentAsAHeaderWithAnEmptyValue) {
    RawIssuer issuer;
    for (const char* password : {"", " ", "   "}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(password)));
        auto token = fetch_connect_token(issuer.url(), "Nick", std::string(password));
        ASSERT_TRUE(token.ok()) << token.error().message;
        const std::string head = issuer.heads().back();
        // The head is kept as sent, so for the passwords made of spaces this line shows that the
        // client itself trimmed them.
        EXPECT_NE(head.find("\r\nx-tavrune-pass:\r\n"), std::string::npos) << head;
    }
    // No password at all is a different case from an empty one: the header must be missing
    // altogether.
    ASSERT_TRUE(fetch_connect_token(issuer.url(), "Nick", std::nullopt).ok());
    EXPECT_EQ(issuer.heads().back().find("x-tavrune-pass"), std::string::npos);
}

// A line break in the header's value would add header lines of the password's own making.
TEST(TokenRequest, APasswordWithAControlCharacterIsRefusedBeforeAnyRequest) {
    RawIssuer issuer;
    // The length 8 is needed for the password with a zero byte: without it the string would end
    // after "nul". The tab is refused with the others.
    for (const std::string& password :
         {std::string("secret\r\nX-Injected: yes"), std::string("line\nbreak"),
          std::string("cr\ronly"), std::string("tab\tinside"), std::string("nul\0byte", 8),
          std::string("del\x7f"), std::string("\x1b[31m")}) {
        SCOPED_TRACE(::testing::PrintToString(password));
        const auto token = fetch_connect_token(issuer.url(), "Nick", password);
        ASSERT_FALSE(token.ok());
        EXPECT_EQ(token.error().message, kControlCharacterPasswordError);
    }
    // The issuer records a head before it answers, so an empty list means that none of the refused
    // passwords led to a request.
    EXPECT_TRUE(issuer.heads().empty());
    // Beyond ASCII's control range a password goes as it is.
    ASSERT_TRUE(fetch_connect_token(issuer.url(), "Nick", std::string("pässwörd €")).ok());
    ASSERT_EQ(issuer.heads().size(), 1U);
    EXPECT_NE(issuer.heads().back().find("\r\nx-tavrune-pass: pässwörd €\r\n"), std::string::npos)
        << issuer.heads().back();
}

TEST(TokenRequest, AnswersAreReadUpTo8192BytesAndTheTokenIsTheFirst2048) {
    LocalServer server;
    const std::string token = valid_token_bytes();
    server.routes().Post("/long", [&](const httplib::Request&, httplib::Response& response) {
        // The answer is 9000 bytes long, past the 8192 that are read. It must still give a token,
        // as the filler lies behind the first 2048 bytes.
        response.set_content(token + std::string(9000 - token.size(), 'x'),
                             "application/octet-stream");
    });
    server.routes().Post("/short", [&](const httplib::Request&, httplib::Response& response) {
        // 2000 bytes are fewer than a token needs, so the HTTP exchange succeeds and the parsing
        // fails.
        response.set_content(token.substr(0, 2000), "application/octet-stream");
    });
    server.routes().Post("/forbidden", [](const httplib::Request&, httplib::Response& response) {
        response.status = 403;
        response.set_content("forbidden", "text/plain");
    });
    server.start();
    // Cuts the six characters of "/token", which leaves scheme, host and port for the other
    // routes.
    const std::string base = server.url().substr(0, server.url().size() - 6);
    EXPECT_TRUE(fetch_connect_token(base + "/long", "n", std::nullopt).ok());
    const auto short_answer = fetch_connect_token(base + "/short", "n", std::nullopt);
    ASSERT_FALSE(short_answer.ok());
    EXPECT_TRUE(short_answer.error().message.starts_with("invalid connect token: "))
        << short_answer.error().message;
    const auto forbidden = fetch_connect_token(base + "/forbidden", "n", std::string("x"));
    ASSERT_FALSE(forbidden.ok());
    EXPECT_EQ(forbidden.error().message, "token server returned 403: forbidden");
}

TEST(TokenRequest, ARedirectIsNotFollowedSoThePasswordStaysHome) {
    LocalServer elsewhere;
    std::atomic<int> elsewhere_requests{0};
    // This server would hand out a valid token, so following the redirect would turn the expected
    // failure into a success. The counter is atomic because the handler runs on a server thread.
    elsewhere.routes().Post("/token", [&](const httplib::Request&, httplib::Response& response) {
        ++elsewhere_requests;
        response.set_content(valid_token_bytes(), "application/octet-stream");
    });
    elsewhere.start();
    LocalServer server;
    server.routes().Post("/token", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(elsewhere.url(), 302);
    });
    server.start();
    const auto result = fetch_connect_token(server.url(), "n", std::string("secret"));
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().message.starts_with("token server returned 302: "))
        << result.error().message;
    EXPECT_EQ(elsewhere_requests, 0);
}

TEST(TokenRequest, AHostileErrorBodyBecomesOneShortLine) {
    LocalServer server;
    constexpr std::size_t kBody = 10 * 1024 * 1024;
    std::atomic<std::size_t> written{0};
    server.routes().Post("/token", [&](const httplib::Request&, httplib::Response& response) {
        response.status = 500;
        // The provider is called again with a growing offset until the whole length is sent or it
        // returns false, so the body is never held in memory at once.
        response.set_content_provider(
            kBody, "text/plain", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                std::string piece = "bad\r\nthings \x1b[31mred\x1b[0m \xff\xfe ";
                // Each piece starts with the awkward bytes and is filled up with z to 64 KiB, or
                // to what is left of the body.
                piece.resize(std::min<std::size_t>(64 * 1024, kBody - offset), 'z');
                // The write fails once the client has closed the connection, and returning false
                // then ends the answer.
                if (!sink.write(piece.data(), piece.size())) {
                    return false;
                }
                written += piece.size();
                return true;
            });
    });
    server.start();
    const auto result = fetch_connect_token(server.url(), "n", std::nullopt);
    ASSERT_FALSE(result.ok());
    const std::string& text = result.error().message;
    const std::string prefix = "token server returned 500: ";
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    const std::string body = text.substr(prefix.size());
    EXPECT_LE(body.size(), kMaxShownBodyBytes);
    // CR and LF become one space each, and so does the escape byte, while its "[31m" stays as
    // plain text. Each of the two invalid bytes becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_TRUE(body.starts_with("bad  things  [31mred [0m \xEF\xBF\xBD\xEF\xBF\xBD ")) << body;
    for (const char c : body) {
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F);
    }
    // Joins the server thread first, so that written no longer changes when it is compared.
    server.stop();
    // The client must hang up before the end of the body. Socket buffers take in some bytes it
    // never reads, so the check asks only for less than the whole.
    EXPECT_LT(written.load(), kBody);
}

TEST(TokenRequest, OnlyHttpAndHttpsWithAVerifiedCertificate) {
    const auto ftp = fetch_connect_token("ftp://127.0.0.1:21/token", "n", std::nullopt);
    ASSERT_FALSE(ftp.ok());
    EXPECT_TRUE(ftp.error().message.starts_with("token request failed: ")) << ftp.error().message;

    const test_support::TempFolder temporary("token-tls-");
    const auto& folder = temporary.path();
    const auto key = folder / "key.pem";
    const auto certificate = folder / "cert.pem";
    // A self-signed certificate for the right host name: what is wrong with it is that no trusted
    // authority vouches for it. The test needs the openssl program on the path.
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
        key.string() + " -out " + certificate.string() + " 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::atomic<int> requests{0};
    LocalServer server(std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str()));
    server.routes().Post("/token", [&](const httplib::Request&, httplib::Response& response) {
        ++requests;
        response.set_content(valid_token_bytes(), "application/octet-stream");
    });
    server.start();
    const auto https = fetch_connect_token(server.url("https"), "n", std::string("secret"));
    ASSERT_FALSE(https.ok());
    EXPECT_TRUE(https.error().message.starts_with("token request failed: "))
        << https.error().message;
    // The connection breaks off in the TLS handshake, before the request with its password header
    // is sent.
    EXPECT_EQ(requests, 0);
    server.stop();
}

TEST(TokenRequest, AnAnswerThatNeverComesTimesOutAfterFiveSeconds) {
    // A listening socket that never accepts: the connection is made, nothing answers.
    int port = 0;
    // The system completes the TCP handshake for a listening socket by itself, so the client
    // connects and then waits for an answer in vain.
    const int fd = loopback_listener(port);
    ASSERT_GE(fd, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/token";
    const auto started = std::chrono::steady_clock::now();
    const auto result = fetch_connect_token(url, "n", std::nullopt);
    const auto took = std::chrono::steady_clock::now() - started;
    ::close(fd);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().message.starts_with("token request failed: "))
        << result.error().message;
    // Allows 100 ms below the five seconds and four seconds above: a slow machine passes, while a
    // timeout counted twice, ten seconds, would fail.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 9s);
}

TEST(TokenRequest, UrlsLoseTheirUserInfoForTheLog) {
    // The part up to the @ goes, with or without a password, and the port stays. An address
    // without a path gains a slash, as in the last row.
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:pw@host.example:8080/token", "http://host.example:8080/token"},
        {"https://user@host.example/token", "https://host.example/token"},
        {"http://host.example/token", "http://host.example/token"},
        {"nonsense://a:b@c", "nonsense://c/"},
    };
    for (const auto& [url, shown] : cases) {
        EXPECT_EQ(url_without_user_info(url), shown) << url;
    }
}

TEST(TokenRequest, BodiesAreCutAtACharacterBoundary) {
    // 511 ASCII bytes and a two-byte character do not fit in 512 bytes; the character goes.
    const std::string body = std::string(511, 'a') + "\xC3\xA9" + "tail";
    // A plain cut at 512 bytes would keep the 0xC3 without its second byte, so the result stops at
    // 511.
    EXPECT_EQ(displayable_body(body), std::string(511, 'a'));
    EXPECT_EQ(displayable_body("forbidden"), "forbidden");
    // NEL is the two bytes C2 85 and becomes a single space. The literal is split because "\x85b"
    // would be read as one longer hex escape. Here the incomplete character is part of the input
    // itself, so it is replaced and not dropped.
    EXPECT_EQ(displayable_body("a\xC2\x85"
                               "b\xC3"),
              "a b\xEF\xBF\xBD");  // NEL, cut sequence
}

}  // namespace
}  // namespace client::network
