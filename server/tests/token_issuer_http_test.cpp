// The token issuer of a real dovrel in secure mode, spoken to byte for byte, with curl, and by
// slow, oversized and crowding peers.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "dovrel_process.hpp"
#include "raw_http.hpp"
#include "temp_dir.hpp"

namespace server {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

constexpr const char* kText = "text/plain; charset=UTF-8";
constexpr const char* kToken = "application/octet-stream";

// dovrel in secure mode with its issuer on a port of the system's choosing.
class SecureDovrel {
  public:
    // Writes the configuration, starts the process and learns its port. The password line follows
    // the issuer's bind line in the YAML, so it has to bring its own four-space indent and line
    // end; an empty string sets no password.
    explicit SecureDovrel(const std::string& password_line) {
        testing::write_file(dir_ / "server.yaml",
                            "server:\n  host: 127.0.0.1\n  port: 0\nauthentication:\n  secure: "
                            "true\n  issuer:\n    bind: 127.0.0.1:0\n" +
                                password_line);
        process_ =
            std::make_unique<testing::DovrelProcess>(dir_.path(), std::vector<std::string>{});
        // Waits for the last start-up message before reading the output, so the issuer's line can
        // be expected in it. If it does not come, port_ stays 0, which the tests assert against
        // before connecting.
        if (!process_->wait_for_stderr("Press Ctrl+C to stop")) {
            return;
        }
        std::smatch match;
        const std::string log = process_->standard_error();
        // The configuration asks for port 0, which lets the system choose, so the real number is
        // known only from this line.
        const std::regex listening("Token issuer listening on http://127\\.0\\.0\\.1:(\\d+) ");
        if (std::regex_search(log, match, listening)) {
            port_ = std::stoi(match[1]);
        }
    }

    // The issuer's port as its start-up line names it; 0 when it named none.
    int port() const { return port_; }
    std::string log() const { return process_->log_file(); }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    // Declared before process_ so that it is destroyed after it: the process object is gone before
    // its directory is removed.
    testing::TempDir dir_;
    std::unique_ptr<testing::DovrelProcess> process_;
    int port_ = 0;
};

struct Exchange {
    const char* what;
    std::string request;
    int status;
    const char* content_type;
    std::string body;  // empty: not compared (a token)
};

// Sends each request on a connection of its own and compares the whole reply. A fatal assertion
// leaves this function, so the remaining cases are skipped, but the calling test continues.
void expect_exchanges(const SecureDovrel& dovrel, const std::vector<Exchange>& cases) {
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        RawConnection connection(dovrel.port());
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(connection.send(each.request));
        const auto reply = connection.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, each.status);
        EXPECT_EQ(reply->content_type, each.content_type);
        if (!each.body.empty()) {
            EXPECT_EQ(reply->body, each.body);
        } else {
            // A token differs from run to run, so only its fixed size is checked.
            EXPECT_EQ(reply->body.size(), 2048u);
        }
    }
}

TEST(TokenIssuerHttp, RequestsAreAnsweredByTheirExactBytes) {
    SecureDovrel dovrel("    password: pw\n");
    ASSERT_GT(dovrel.port(), 0) << dovrel.log();
    const std::string pass = "x-tavrune-pass: pw\r\n";
    // At most one space after the colon belongs to the header syntax; the rest is the password. So
    // a value without a space matches, while two spaces in front and one behind leave ' pw ',
    // which is not pw. A request that gives both a length and chunked encoding is refused, since
    // its body's end would be ambiguous.
    const std::vector<Exchange> cases = {
        {"no Content-Length is an empty body", "POST /token HTTP/1.1\r\n" + pass + "\r\n", 200,
         kToken, ""},
        {"no password", "POST /token HTTP/1.1\r\nContent-Length: 5\r\n\r\nGuest", 403, kText,
         "forbidden"},
        {"no separator space", "POST /token HTTP/1.1\r\nx-tavrune-pass:pw\r\n\r\n", 200, kToken,
         ""},
        {"padded password", "POST /token HTTP/1.1\r\nx-tavrune-pass:  pw \r\n\r\n", 403, kText,
         "forbidden"},
        {"fragment after the path",
         "POST /token#x HTTP/1.1\r\n" + pass + "Content-Length: 0\r\n\r\n", 404, kText,
         "not found"},
        {"TRACE", "TRACE /token HTTP/1.1\r\n\r\n", 404, kText, "not found"},
        {"made-up method", "BREW /healthz HTTP/1.1\r\n\r\n", 404, kText, "not found"},
        {"HTTP/1.0 health check", "GET /healthz HTTP/1.0\r\n\r\n", 200, kText, "ok"},
        {"chunked name",
         "POST /token HTTP/1.1\r\n" + pass +
             "Transfer-Encoding: chunked\r\n\r\n3\r\nGue\r\n2\r\nst\r\n0\r\n\r\n",
         200, kToken, ""},
        {"two framings",
         "POST /token HTTP/1.1\r\n" + pass +
             "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400, kText, "bad request"},
        {"no request line", "HELLO\r\n\r\n", 400, kText, "bad request"},
        {"folded header", "GET /healthz HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400, kText, "bad request"},
        {"head block too large",
         "GET /healthz HTTP/1.1\r\nA: " + std::string(9000, 'a') + "\r\n\r\n", 431, kText,
         "request header fields too large"},
        {"too many header lines",
         [] {
             // 101 lines of six bytes are only about 600 bytes, far less than the oversized line
             // in the case before, so this reaches the limit on the number of lines and not the
             // one on size.
             std::string request = "GET /healthz HTTP/1.1\r\n";
             for (int i = 0; i < 101; ++i) {
                 request += "A: b\r\n";
             }
             return request + "\r\n";
         }(),
         431, kText, "request header fields too large"},
    };
    expect_exchanges(dovrel, cases);
    // Only the chunked request sends this name together with the right password, so the line shows
    // that the pieces Gue and st were joined before use.
    EXPECT_NE(dovrel.log().find("Issued connect token for 'Guest'"), std::string::npos);
}

// The counterpart of the padded case above: once one space is taken off, the first header leaves '
// pw ', equal to the configured password, and the second leaves pw, which is not.
TEST(TokenIssuerHttp, APasswordWithBlanksMatchesOnlyItself) {
    SecureDovrel dovrel("    password: ' pw '\n");
    ASSERT_GT(dovrel.port(), 0) << dovrel.log();
    expect_exchanges(dovrel, {
                                 {"exact", "POST /token HTTP/1.1\r\nx-tavrune-pass:  pw \r\n\r\n",
                                  200, kToken, ""},
                                 {"trimmed", "POST /token HTTP/1.1\r\nx-tavrune-pass: pw\r\n\r\n",
                                  403, kText, "forbidden"},
                             });
}

// curl as a user would run it; each line is the reply's status, content type and body.
std::string curl(const std::string& arguments) {
    // The -w format puts the status and content type behind the body, so one string holds all
    // three. Curl's own error messages are discarded.
    const std::string command =
        "curl -s -o - -w '|%{http_code}|%{content_type}' " + arguments + " 2>/dev/null";
    // pclose runs on every way out, and is not called for a null pipe. If popen fails, the loop is
    // skipped and the empty result fails the caller's comparison.
    std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), &::pclose);
    std::string output;
    char buffer[4096];
    while (pipe) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get());
        if (got == 0) {
            break;
        }
        // Appends by length, because a token is binary and may contain zero bytes.
        output.append(buffer, got);
    }
    return output;
}

TEST(TokenIssuerHttp, CurlSeesTheStatusesBodiesAndTypes) {
    // An empty password is still a password: the header has to be present with an empty value, and
    // a request without it is refused.
    SecureDovrel dovrel("    password: ''\n");
    ASSERT_GT(dovrel.port(), 0) << dovrel.log();
    struct Case {
        std::string arguments;
        std::string output;  // body, status and content type; a token is not compared
    };
    // A semicolon in place of the colon is how curl is told to send a header with no value; with a
    // colon and nothing behind it, curl would leave the header out. The --data-binary option makes
    // the request a POST by itself.
    const Case cases[] = {
        {"-X POST " + dovrel.url("/token"), "forbidden|403|text/plain; charset=UTF-8"},
        {"-X POST -H 'x-tavrune-pass;' " + dovrel.url("/token"), "|200|application/octet-stream"},
        {"-H 'x-tavrune-pass;' --data-binary Guest " + dovrel.url("/token"),
         "|200|application/octet-stream"},
        {"-X TRACE " + dovrel.url("/token"), "not found|404|text/plain; charset=UTF-8"},
        {"-X DELETE " + dovrel.url("/healthz"), "not found|404|text/plain; charset=UTF-8"},
        {dovrel.url("/healthz"), "ok|200|text/plain; charset=UTF-8"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.arguments);
        std::string output = curl(each.arguments);
        if (each.output.starts_with("|200|application/octet-stream")) {
            // The body comes first, so a token reply is 2048 bytes followed by the expected
            // ending. The token is cut off and the ending is compared like any other case; a
            // failure prints no more than 80 bytes.
            ASSERT_EQ(output.size(), 2048u + each.output.size()) << output.substr(0, 80);
            output = output.substr(2048);
        }
        EXPECT_EQ(output, each.output);
    }
}

// A peer that sends the start of a request and then one byte a second.
struct Trickler {
    std::unique_ptr<RawConnection> connection;
    bool closed_by_server = false;
};

TEST(TokenIssuerHttp, SlowPeersNeitherStallOthersNorStayForever) {
    // With no password configured the quick request below needs no password header.
    SecureDovrel dovrel("");
    ASSERT_GT(dovrel.port(), 0) << dovrel.log();
    std::vector<Trickler> slow;
    for (int i = 0; i < 40; ++i) {
        // Spread over sources, as the per-source bound would refuse them from one.
        const std::string source = "127.0.0." + std::to_string(2 + i % 4);
        slow.push_back({std::make_unique<RawConnection>(dovrel.port(), source.c_str())});
        ASSERT_TRUE(slow.back().connection->connected());
        ASSERT_TRUE(slow.back().connection->send("POST /token HTTP/1.1\r\n"));
    }
    // Keep them alive with a byte a second while a correct request is made.
    std::atomic<bool> stop{false};
    // Started once slow is complete, because the thread holds references into it. The bytes it
    // sends contain no line end, so the peers' header blocks stay unfinished. A failed send marks
    // the peer as closed, and it is not written to again.
    std::jthread trickle([&] {
        while (!stop) {
            for (auto& each : slow) {
                if (!each.closed_by_server && !each.connection->send("X")) {
                    each.closed_by_server = true;
                }
            }
            std::this_thread::sleep_for(1s);
        }
    });
    RawConnection quick(dovrel.port());
    ASSERT_TRUE(quick.send("POST /token HTTP/1.1\r\nContent-Length: 5\r\n\r\nQuick"));
    // The trickle would keep a server that waits behind it busy for as long as it runs.
    const auto reply = quick.read_reply(15s);
    // Stopped and joined before the next fatal assertion. A failed one returns from the test, and
    // the jthread destructor would then wait for a loop that watches only this flag.
    stop = true;
    trickle.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);

    // Past the whole-request deadline every slow peer has been closed.
    for (auto& each : slow) {
        const std::string rest = each.connection->read_all(20s);
        // A connection closed by the server counts as readable, since a read returns at once,
        // while one that is open and silent does not.
        EXPECT_TRUE(each.connection->readable(0ms)) << "still open";
        // None of the slow peers was given a token on its way out.
        EXPECT_EQ(rest.find("200"), std::string::npos);
    }
}

TEST(TokenIssuerHttp, OneSourceHoldsABoundedNumberOfConnections) {
    SecureDovrel dovrel("");
    ASSERT_GT(dovrel.port(), 0) << dovrel.log();
    std::vector<std::unique_ptr<RawConnection>> crowd;
    for (int i = 0; i < 40; ++i) {
        crowd.push_back(std::make_unique<RawConnection>(dovrel.port(), "127.0.0.9"));
        // Holds for the refused connections too: they are accepted first and then told so in a
        // reply.
        ASSERT_TRUE(crowd.back()->connected());
    }
    // Another source is served meanwhile.
    RawConnection other(dovrel.port(), "127.0.0.10");
    // Sent while the whole crowd is still open, so the bound is shown to apply to each source and
    // not to the server as a whole.
    ASSERT_TRUE(other.send("GET /healthz HTTP/1.1\r\n\r\n"));
    const auto health = other.read_reply();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    int refused = 0;
    int held = 0;
    for (auto& each : crowd) {
        const std::string text = each->read_all(20s);
        // A connection over the bound is answered straight away although it sent nothing; one
        // within it gets no bytes at all before it is closed.
        if (text.starts_with("HTTP/1.1 503")) {
            ++refused;
            EXPECT_NE(text.find("too many connections"), std::string::npos);
        } else if (text.empty()) {
            ++held;  // closed, silent, at its deadline
        }
    }
    // Of 40 connections, 32 are kept and 8 refused. Any other kind of reply would be in neither
    // count and make one of them come up short.
    EXPECT_EQ(held, 32);
    EXPECT_EQ(refused, 8);
}

// Bytes sent until the server stops taking them, at most `cap`.
std::size_t flood(RawConnection& connection, const std::string& unit, std::size_t cap) {
    std::size_t sent = 0;
    // A send that fails means the server has closed. If that does not happen, the total ends at
    // the cap or up to one unit above it, so a result below the cap proves the flood was cut off.
    while (sent < cap && connection.send(unit)) {
        sent += unit.size();
    }
    return sent;
}

TEST(TokenIssuerHttp, FloodsAreCutOffBeforeTheyAreRead) {
    SecureDovrel dovrel("    password: pw\n");
    ASSERT_GT(dovrel.port(), 0) << dovrel.log();
    constexpr std::size_t kCap = 256u << 20;
    struct Case {
        const char* what;
        std::string head;
        std::string unit;
        int status;
    };
    // Chunk sizes are hexadecimal: 1000 is 4096, the length of the data that follows.
    const std::string chunk = "1000\r\n" + std::string(4096, 'a') + "\r\n";
    // The declared length of 300000000 is above the cap of 268435456, so that body cannot be
    // completed within the flood. Without the password the head alone is enough for the 403; with
    // it, the token is granted although the chunked body has no end.
    const Case cases[] = {
        {"endless header lines", "POST /token HTTP/1.1\r\n", "A: b\r\n", 431},
        {"endless header line", "POST /token HTTP/1.1\r\nA: ", std::string(4096, 'a'), 431},
        {"chunked body without the password",
         "POST /token HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, 403},
        {"huge declared body without the password",
         "POST /token HTTP/1.1\r\nContent-Length: 300000000\r\n\r\n", std::string(4096, 'a'), 403},
        {"chunked body with the password",
         "POST /token HTTP/1.1\r\nx-tavrune-pass: pw\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
         200},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        RawConnection connection(dovrel.port());
        // Sent on its own, so the server has the whole head, or its endless start, before the
        // repeated units follow.
        ASSERT_TRUE(connection.send(each.head));
        const std::size_t sent = flood(connection, each.unit, kCap);
        // The server answered and closed long before the flood's end; what it took is in
        // the sockets' buffers, not read by the issuer.
        EXPECT_LT(sent, kCap);
        const auto reply = connection.read_reply();
        // The reply may be missing: closing a socket with unread data can reset the connection,
        // and the reset can discard a reply not yet read. The status is therefore checked only
        // when one arrived.
        if (reply) {
            EXPECT_EQ(reply->status, each.status);
        }
    }
    // A correct request still works after them.
    RawConnection after(dovrel.port());
    // Uses a new connection, since the flooded ones are closed, and shows that the issuer still
    // hands out tokens.
    ASSERT_TRUE(after.send("POST /token HTTP/1.1\r\nx-tavrune-pass: pw\r\n\r\n"));
    const auto reply = after.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace server
