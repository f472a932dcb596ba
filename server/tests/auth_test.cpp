/*
 * Runs the token issuer in this process on a loopback port and checks what it answers over HTTP,
 * what it logs and whether a transport server takes its tokens. Tests built on the fixture call
 * start() first: it hooks up the log capture, starts the issuer and points an HTTP client at the
 * port it got. After that, post_token() sends a name and log() returns the lines logged so far.
 * One test carries a token through a full connection to a relay, and the last one goes without the
 * fixture to look at failed starts.
 */
#include "auth.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/ostream_sink.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "protocol/channels.hpp"
#include "protocol/user_data.hpp"
#include "server/logging.hpp"
#include "transport/client.hpp"
#include "transport/connect_token.hpp"
#include "transport/server.hpp"

namespace server {
namespace {

// Returns the same bytes on each call (1, 6, 11 and so on), so the issuer and the relay can be
// given equal keys without sharing an object.
transport::Key test_key() {
    transport::Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i * 5 + 1);
    }
    return key;
}

class TokenIssuerTest : public ::testing::Test {
  protected:
    // Has to return void because ASSERT_TRUE leaves the function with a plain return. Until it has
    // run, issuer_ and client_ are null, so post_token() must come after it.
    void start(
        std::optional<std::string> password,
        transport::Address public_address = transport::Address::parse("127.0.0.1:5000").value()) {
        // Registered before the issuer starts, so that lines logged during the start are captured
        // too.
        add_log_sink(sink_);
        // Port 0 lets the system pick a free port, which is why the client asks the issuer for
        // port() instead of using a fixed number.
        auto started =
            start_token_issuer("127.0.0.1:0", std::move(password), test_key(), public_address);
        ASSERT_TRUE(started) << started.error().message;
        issuer_ = std::move(started).value();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", issuer_->port());
    }
    // Runs before the members are destroyed. The sink holds a reference to lines_, so a sink still
    // registered after the test would write to a stream that is gone.
    void TearDown() override { remove_log_sink(sink_); }

    httplib::Result post_token(const std::string& body, httplib::Headers headers = {}) {
        return client_->Post("/token", headers, body, "text/plain");
    }
    std::string log() const { return lines_.str(); }

    // Declared ahead of sink_, which binds to it on construction. Members are destroyed in reverse
    // order, so the client and the issuer go first and the stream last.
    std::ostringstream lines_;
    spdlog::sink_ptr sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
    std::unique_ptr<TokenIssuer> issuer_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(TokenIssuerTest, IssuesATokenForTheCleanedName) {
    start(std::nullopt);
    auto reply = post_token("  Guest  ");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/octet-stream");
    // Asserted, not just expected, because the bytes are parsed as a token next.
    ASSERT_EQ(reply->body.size(), transport::kConnectTokenBytes);

    auto token = transport::ConnectToken::read(
        reinterpret_cast<const std::uint8_t*>(reply->body.data()), reply->body.size());
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(token->protocol_id, protocol::PROTOCOL_ID);
    // Compares the difference, since the two timestamps themselves change from run to run.
    EXPECT_EQ(token->expire_timestamp - token->create_timestamp, 300u);
    EXPECT_EQ(token->timeout_seconds, 15);
    ASSERT_EQ(token->server_addresses.size(), 1u);
    EXPECT_EQ(token->server_addresses[0].to_string(), "127.0.0.1:5000");
    // The searched text stops where the client id begins, leaving its value open while still
    // pinning the trimmed name between the quotes.
    EXPECT_NE(log().find("INFO server::auth] Issued connect token for 'Guest' (client id "),
              std::string::npos)
        << log();
}

TEST_F(TokenIssuerTest, RunsOnAThreadNamedTokenIssuer) {
    start(std::nullopt);
    bool found = false;
    // Linux lists one folder here for each thread of the process, and its comm file holds the
    // thread name. The kernel keeps at most 15 characters of a name, so the 12 of "token-issuer"
    // fit uncut.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // Keeps an earlier match when later threads have other names.
        found = found || name == "token-issuer";
    }
    EXPECT_TRUE(found);
}

TEST_F(TokenIssuerTest, ATransportServerWithTheSameKeyAcceptsTheToken) {
    auto socket = transport::UdpSocket::bind(transport::Address::parse("127.0.0.1:0").value());
    ASSERT_TRUE(socket);
    // Read before the socket is moved into the relay. Port 0 was requested, so the real port is
    // known only after the bind.
    const auto address = socket->local_address().value();
    transport::ServerSetup setup{std::chrono::system_clock::now().time_since_epoch(),
                                 8,
                                 protocol::PROTOCOL_ID,
                                 {address},
                                 test_key()};
    auto relay = transport::Server::create(setup, protocol::channel_table(4'194'304),
                                           std::move(socket).value());
    ASSERT_TRUE(relay) << relay.error().message;
    // Started after the relay's bind because the token has to list the address the relay really
    // got.
    start(std::nullopt, address);

    auto reply = post_token("Bob");
    ASSERT_TRUE(reply);
    auto token = transport::ConnectToken::read(
        reinterpret_cast<const std::uint8_t*>(reply->body.data()), reply->body.size());
    ASSERT_TRUE(token);
    auto client_socket =
        transport::UdpSocket::bind(transport::Address::parse("127.0.0.1:0").value());
    auto client = transport::Client::secure(
        {*token, std::chrono::system_clock::now().time_since_epoch()},
        protocol::channel_table(protocol::CLIENT_BYTES_PER_TICK), std::move(client_socket).value());
    ASSERT_TRUE(client);

    // Bounds the handshake, so a token that is refused or ignored ends in a failed assertion
    // instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Drives both ends from this one thread: in each round both advance by 2 ms, take in what has
    // arrived and send what is due. The loop ends on a connection, a disconnection or the
    // deadline, and the assertion after it tells these apart.
    while (!(*client)->is_connected() && !(*client)->is_disconnected() &&
           std::chrono::steady_clock::now() < deadline) {
        (*client)->update(std::chrono::milliseconds(2));
        (void)(*client)->receive_packets();
        (*relay)->update(std::chrono::milliseconds(2));
        (void)(*relay)->receive_packets();
        (*relay)->send_packets();
        (*client)->send_packets();
        // Sleeps about as long as the time passed to update(), so the connection clocks stay near
        // real time.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE((*client)->is_connected());
    ASSERT_EQ((*relay)->connected_count(), 1u);
    // front() needs a non-empty list, which the asserted count of 1 provides.
    const auto id = (*relay)->connected_clients().front();
    EXPECT_NE(id, 0u);
    // The name was given to the issuer alone, so finding it at the relay shows that it travelled
    // inside the token.
    auto user_data = (*relay)->user_data(id);
    ASSERT_TRUE(user_data);
    EXPECT_EQ(protocol::decode_user_data(*user_data), "Bob");
}

TEST_F(TokenIssuerTest, APasswordIsRequiredWhenConfigured) {
    start("s3cret");
    struct Case {
        httplib::Headers headers;
        int status;
    };
    // A missing, wrong or shortened password is refused, while the header name matches in either
    // case. In the last row the right password comes second after a wrong one: Headers is a
    // multimap, so both fields are sent, and the request is still refused.
    const Case cases[] = {
        {{}, 403},
        {{{"x-tavrune-pass", "wrong"}}, 403},
        {{{"x-tavrune-pass", "s3cre"}}, 403},
        {{{"x-tavrune-pass", "s3cret"}}, 200},
        {{{"X-TAVRUNE-PASS", "s3cret"}}, 200},
        {{{"x-tavrune-pass", "wrong"}, {"x-tavrune-pass", "s3cret"}}, 403},
    };
    for (const auto& each : cases) {
        auto reply = post_token("Alice", each.headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, each.status);
        if (each.status == 403) {
            EXPECT_EQ(reply->body, "forbidden");
        }
    }
    EXPECT_NE(log().find("WARN server::auth] Token request refused: bad or missing password"),
              std::string::npos);
    // Covers the accepted requests as well as the refused ones, since the capture holds the lines
    // of the whole loop.
    EXPECT_EQ(log().find("s3cret"), std::string::npos);
}

// An empty password is a configured one, unlike std::nullopt: leaving the header out gives 403,
// and sending it with an empty value gives 200.
TEST_F(TokenIssuerTest, AnEmptyPasswordIsPresentedByAnEmptyHeader) {
    start("");
    struct Case {
        httplib::Headers headers;
        int status;
    };
    const Case cases[] = {
        {{}, 403},
        {{{"x-tavrune-pass", ""}}, 200},
        {{{"x-tavrune-pass", "x"}}, 403},
    };
    for (const auto& each : cases) {
        auto reply = post_token("Alice", each.headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, each.status);
    }
}

TEST_F(TokenIssuerTest, PathsMethodsAndBodies) {
    start("pw");
    auto health = client_->Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok");
    EXPECT_EQ(health->get_header_value("Content-Type"), "text/plain; charset=UTF-8");

    const httplib::Headers pass{{"x-tavrune-pass", "pw"}};
    std::vector<httplib::Result> unknown;
    // Wrong methods on known paths get the same 404 as an unknown path, not a 405. The query row
    // has the right method and password, so the "?x=1" alone makes it unknown.
    unknown.push_back(client_->Get("/token"));
    unknown.push_back(client_->Post("/healthz"));
    unknown.push_back(client_->Post("/token?x=1", pass, "", "text/plain"));
    unknown.push_back(client_->Get("/"));
    unknown.push_back(client_->Put("/token"));
    for (const auto& reply : unknown) {
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 404);
        EXPECT_EQ(reply->body, "not found");
    }

    // The body is 513 bytes, with the two-byte character at bytes 512 and 513. Whole, it would be
    // valid UTF-8; the 400 comes from reading 512 bytes, which leaves a lone \xc3 at the end.
    auto cut_character = post_token(std::string(511, 'a') + "\xc3\xa9", pass);
    ASSERT_TRUE(cut_character);
    EXPECT_EQ(cut_character->status, 400);
    EXPECT_EQ(cut_character->body, "bad request");

    // The byte 0xff cannot occur anywhere in UTF-8.
    auto not_utf8 = post_token("\xff", pass);
    ASSERT_TRUE(not_utf8);
    EXPECT_EQ(not_utf8->status, 400);

    // Length by itself is no reason to refuse: 600 letters are accepted and the name is cut to 32.
    // The quotes on both sides of the searched text make it match exactly 32.
    auto long_name = post_token(std::string(600, 'b'), pass);
    ASSERT_TRUE(long_name);
    EXPECT_EQ(long_name->status, 200);
    EXPECT_NE(log().find("Issued connect token for '" + std::string(32, 'b') + "'"),
              std::string::npos);

    auto empty_name = post_token("", pass);
    ASSERT_TRUE(empty_name);
    EXPECT_EQ(empty_name->status, 200);
}

TEST_F(TokenIssuerTest, AStalledClientDoesNotHoldUpOthers) {
    start(std::nullopt);
    // A connection that sends half a request and then nothing, held open until the other
    // request has its answer.
    const int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(issuer_->port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The header announces 100 body bytes and two follow, so the issuer is left waiting for 98
    // more.
    const char partial[] = "POST /token HTTP/1.1\r\nContent-Length: 100\r\n\r\nab";
    // The - 1 leaves out the terminating NUL of the array. MSG_NOSIGNAL turns a closed connection
    // into an error result instead of a SIGPIPE that would end the test program.
    ASSERT_GT(::send(stalled, partial, sizeof partial - 1, MSG_NOSIGNAL), 0);

    // Well below the issuer's own read time-out: only a concurrent answer arrives in time.
    client_->set_read_timeout(std::chrono::seconds(2));
    auto reply = post_token("Quick");
    ::close(stalled);
    // Asserted after the close, so a failure does not return with the stalled socket still open.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST(TokenIssuerStart, ABindThatFailsIsReported) {
    // Stays alive to the end of the test, which keeps its port occupied for the first address
    // tried below.
    auto first = start_token_issuer("127.0.0.1:0", std::nullopt, test_key(),
                                    transport::Address::parse("127.0.0.1:5000").value());
    ASSERT_TRUE(first);
    const std::string taken = "127.0.0.1:" + std::to_string((*first)->port());
    // Three ways to fail: a port already in use, an address without a port, and an IPv6 bracket
    // that is not closed.
    for (const std::string& bind : {taken, std::string("127.0.0.1"), std::string("[::1:80")}) {
        auto second = start_token_issuer(bind, std::nullopt, test_key(),
                                         transport::Address::parse("127.0.0.1:5000").value());
        ASSERT_FALSE(second) << bind;
        // rfind with position 0 can match only at the start, so this checks the prefix and leaves
        // the system's reason after it open.
        EXPECT_EQ(second.error().message.rfind("token issuer failed to bind " + bind + ": ", 0), 0u)
            << second.error().message;
    }
}

}  // namespace
}  // namespace server
