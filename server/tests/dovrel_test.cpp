// The built dovrel program, run in a folder of its own on free loopback ports.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include "default_config_text.hpp"
#include "dovrel_process.hpp"
#include "protocol/channels.hpp"
#include "protocol/messages.hpp"
#include "temp_dir.hpp"
#include "transport/client.hpp"
#include "transport/connect_token.hpp"

namespace server {
namespace {

using testing::DovrelProcess;
using testing::TempDir;

// Splits on '\n' and drops it, so a closing newline adds no empty entry: "a\nb\n" gives {"a",
// "b"}. Text without a final newline still yields its last line, and empty text yields an empty
// vector, which is why callers check for that before front() or back().
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Lists bare names, not paths, and does not descend into subfolders. Directory iteration has no
// fixed order, so the names are sorted to let a test compare them with a literal list.
std::vector<std::string> folder_entries(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A port that was free a moment ago (the issuer's TCP port must be named in the file).
int free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The braces leave sin_port at 0, which makes bind() choose an unused port. getsockname() then
    // writes that choice back into the same struct.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The kernel fills the port in network byte order, so it is converted before it goes into a
    // config file or an HTTP client as a plain number.
    return ntohs(address.sin_port);
}

int bound_udp_port(const std::string& log) {
    std::smatch match;
    const std::regex starting("starting on 127\\.0\\.0\\.1:(\\d+)");
    return std::regex_search(log, match, starting) ? std::stoi(match[1]) : -1;
}

// Command-line errors end with status 2, apart from the status 1 that the tests below expect for
// bad configuration and failed start-up.
TEST(Dovrel, HelpVersionAndBadCommandLinesWriteNoFile) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* output;
    };
    // 65536 is one above the largest port and -1 is below the smallest. An empty expected output
    // is found at position 0 of any text, so for the status 2 cases the search of standard output
    // holds whatever was printed.
    const Case cases[] = {
        {{"--help"}, 0, "--config"}, {{"--version"}, 0, "0.3.0"}, {{"--port", "65536"}, 2, ""},
        {{"--port", "-1"}, 2, ""},   {{"--port", "x"}, 2, ""},    {{"--unknown"}, 2, ""},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.args.front() + (each.args.size() > 1 ? " " + each.args[1] : ""));
        TempDir dir;
        DovrelProcess dovrel(dir.path(), each.args);
        // Waiting comes first, so the output and the folder are looked at after the process has
        // ended and can no longer change them.
        EXPECT_EQ(dovrel.wait_for_exit(), each.status);
        EXPECT_NE(dovrel.standard_output().find(each.output), std::string::npos);
        // The exact list rules out server.yaml and server.log: these runs must end before a
        // default configuration or a log is created.
        EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"stderr.txt", "stdout.txt"}));
    }
}

TEST(Dovrel, FirstStartWritesPureDefaultsAndLogsItsStart) {
    TempDir dir;
    // Port 0 keeps parallel runs from colliding; the real port is read back from the log further
    // down.
    DovrelProcess dovrel(dir.path(), {"--host", "127.0.0.1", "--port", "0"});
    // This is the last line the test looks for, so once it is on standard error the earlier
    // start-up lines are there too.
    ASSERT_TRUE(dovrel.wait_for_stderr("Press Ctrl+C to stop")) << dovrel.standard_error();
    // Compared with the fixed default text although --host and --port were given: overrides from
    // the command line apply to this run and must not end up in the written file.
    EXPECT_EQ(testing::read_file(dir / "server.yaml"), testing::kDefaultConfigText);

    const auto console = lines_of(dovrel.standard_error());
    ASSERT_FALSE(console.empty());
    EXPECT_EQ(console.front(), "Wrote default configuration to server.yaml");
    const std::string log = testing::read_file(dir / "server.log");
    const auto lines = lines_of(log);
    // The two literals join into one pattern, and regex_match has to cover the whole line. The
    // class [a-z:_]+ accepts both "server" and the nested "server::server".
    const std::regex format(
        "\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} (ERROR|WARN|INFO|DEBUG|TRACE) [a-z:_]+\\] "
        ".*");
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_match(line, format)) << line;
    }
    // Apart from its first line, the notice about the written configuration, the console must
    // equal the log file line for line. That notice therefore has to stay out of server.log.
    EXPECT_EQ(std::vector<std::string>(console.begin() + 1, console.end()), lines);

    const int port = bound_udp_port(log);
    ASSERT_GT(port, 0) << log;
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::vector<std::string> expected_ends = {
        " INFO server] Starting Tavrune Server",
        " INFO server::server] Tavrune Server starting on " + address,
        " WARN server::server] ║ AUTHENTICATION DISABLED — running in open (unsecure) mode.   ║",
        " INFO server] Server listening on:",
        " INFO server]   " + address,
        " INFO server] Press Ctrl+C to stop",
    };
    // Matches the expected endings as an ordered subsequence. The index moves on when a line ends
    // with the entry it points at, so other lines may come between, but a missing or misplaced
    // entry holds it back and it stops short of 6.
    std::size_t next = 0;
    for (const auto& line : lines) {
        // Comparing ends leaves the timestamp out. The size check comes first because the index
        // equals the vector's size once everything was found, while later lines are still being
        // read.
        if (next < expected_ends.size() && line.ends_with(expected_ends[next])) {
            ++next;
        }
    }
    EXPECT_EQ(next, expected_ends.size()) << log;
    EXPECT_NE(log.find("INFO server::server] UDP buffers — send: "), std::string::npos);
}

TEST(Dovrel, ABracketedIpv6HostBindsFromTheFileOrTheCommandLine) {
    struct Case {
        std::string config;  // none: the defaults are written
        std::vector<std::string> args;
        std::string bound;
    };
    const Case cases[] = {
        {"", {"--host", "[::1]", "--port", "0"}, "[::1]"},
        {"server:\n  host: \"[::1]\"\n  port: 0\n", {}, "[::1]"},
        {"server:\n  host: 127.0.0.1\n  port: 0\n", {"--host", "[::]"}, "[::]"},
    };
    for (const auto& each : cases) {
        // Reading args[1] relies on each case having either no arguments or at least two; a case
        // with a single flag would need a different trace.
        SCOPED_TRACE(each.config + (each.args.empty() ? "" : each.args[0] + " " + each.args[1]));
        TempDir dir;
        if (!each.config.empty()) {
            testing::write_file(dir / "server.yaml", each.config);
        }
        DovrelProcess dovrel(dir.path(), each.args);
        ASSERT_TRUE(dovrel.wait_for_stderr("Press Ctrl+C to stop")) << dovrel.standard_error();
        const std::string log = dovrel.log_file();
        std::smatch match;
        ASSERT_TRUE(
            std::regex_search(log, match, std::regex("starting on (\\[[0-9a-f:]+\\]):(\\d+)")))
            << log;
        EXPECT_EQ(match[1].str(), each.bound);
        // Joins the two captures, the host with its brackets and the chosen port, for example
        // "[::1]:40123". The same text must appear in the listening line and is parsed again for
        // the second bind.
        const std::string address = match[1].str() + ":" + match[2].str();
        EXPECT_NE(log.find("INFO server] Server listening on:\n"), std::string::npos) << log;
        EXPECT_NE(log.find("INFO server]   " + address + "\n"), std::string::npos) << log;
        // The server holds that address: a second socket cannot bind it.
        const auto second = transport::UdpSocket::bind(transport::Address::parse(address).value());
        ASSERT_FALSE(second) << address << " is free";
        EXPECT_NE(second.error().message.find("in use"), std::string::npos)
            << second.error().message;
    }
}

// The size this system grants a UDP socket that asks for 8 MiB of receive buffer.
int granted_receive_buffer() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // One variable carries the request in and the kernel's answer out. Linux caps the request at a
    // system limit and reports double the value it kept, so the result can differ from 8388608 in
    // either direction. Asking the running system avoids a fixed number that would hold on one
    // machine and fail on another.
    int size = 8 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t length = sizeof size;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length);
    ::close(fd);
    return size;
}

// The preloaded library interferes with setting the send buffer. The two buffers have to be
// handled independently: a refusal for sending gives a warning, yet the receive buffer must still
// get what a plain socket is granted.
TEST(Dovrel, ARefusedSendBufferStillLeavesTheReceiveBufferAskedFor) {
    TempDir dir;
    testing::write_file(dir / "server.yaml", "server:\n  host: 127.0.0.1\n  port: 0\n");
    // Null when the variable is unset, which the conditional below turns into empty text. When it
    // is set, the caller's options follow the test's own after the colon, so "detect_leaks=0"
    // becomes "verify_asan_link_order=0:detect_leaks=0".
    const char* asan = std::getenv("ASAN_OPTIONS");
    DovrelProcess dovrel(
        dir.path(), {}, testing::ErrorStream::File,
        {std::string("LD_PRELOAD=") + REFUSE_SEND_BUFFER_LIBRARY,
         // The sanitizer runtime would insist on being loaded first.
         std::string("ASAN_OPTIONS=verify_asan_link_order=0:") + (asan ? asan : "")});
    ASSERT_TRUE(dovrel.wait_for_stderr("Press Ctrl+C to stop")) << dovrel.standard_error();
    const std::string log = dovrel.standard_error();
    // The log shows whole kilobytes, so the byte count is divided the same way: 425984 granted
    // bytes must read "recv: 416 KB".
    EXPECT_NE(log.find("recv: " + std::to_string(granted_receive_buffer() / 1024) + " KB"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARN server::server] UDP send buffer is "), std::string::npos) << log;
}

TEST(Dovrel, ALaterStartReadsTheFileSilently) {
    TempDir dir;
    // The name differs from the default "Tavrune Server", so finding "Starting Second" proves that
    // the values came from this file.
    testing::write_file(dir / "server.yaml",
                        "server:\n  host: 127.0.0.1\n  port: 0\n  name: Second\n");
    DovrelProcess dovrel(dir.path(), {});
    ASSERT_TRUE(dovrel.wait_for_stderr("Press Ctrl+C to stop")) << dovrel.standard_error();
    const std::string console = dovrel.standard_error();
    EXPECT_EQ(console.find("Wrote default"), std::string::npos);
    EXPECT_NE(console.find("Starting Second"), std::string::npos);
}

TEST(Dovrel, BadConfigurationFilesEndWithTheTwoLines) {
    // The inputs cover a port above 65535, a quoted number, a repeated key, a second document, a
    // list in place of a map, control bytes, unclosed quotes, an alias and a name of 1 MiB. The
    // length 20 is given for the text with the zero byte because a string built from the bare
    // literal would stop there, after 17 characters. Change that count along with the literal.
    const std::string cases[] = {
        "server:\n  port: 70000\n",
        "server:\n  port: '5000'\n",
        "server:\n  port: 5000\n  port: 5001\n",
        "server:\n  port: 5000\n---\n",
        "server:\n  - name\n",
        std::string("server:\n  name: a\0b\n", 20),
        "server:\n  name: a\x01b\n",
        "server:\n  name: 'abc\n",
        "server:\n  name: \"abc\n",
        "server: &a\n  name: *a\n",
        "server:\n  name: " + std::string(1024 * 1024, 'n') + "\n",
    };
    for (const std::string& text : cases) {
        // Cuts the trace to 40 characters, or the case with the 1 MiB name would flood the report.
        SCOPED_TRACE(text.substr(0, 40));
        TempDir dir;
        testing::write_file(dir / "other.yaml", text);
        DovrelProcess dovrel(dir.path(), {"-c", "other.yaml"});
        EXPECT_EQ(dovrel.wait_for_exit(), 1);
        const auto lines = lines_of(dovrel.standard_error());
        ASSERT_EQ(lines.size(), 2u) << dovrel.standard_error();
        // rfind with position 0 can match at the start alone, so this is a prefix test. The
        // parser's reason after the colon is left open, and the file name must appear as it was
        // given to -c.
        EXPECT_EQ(lines[0].rfind("Failed to parse config other.yaml: ", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1], "Fix the file, or delete it to regenerate defaults.");
        // A configuration failure must come before the log file is opened, so standard error is
        // the one place that reports it.
        EXPECT_FALSE(std::filesystem::exists(dir / "server.log"));
        // The advice to delete the file leaves that choice to the user: the server must not
        // replace or alter a file it could not parse.
        EXPECT_EQ(testing::read_file(dir / "other.yaml"), text);
    }
}

// Devices and FIFOs are refused unread: an endless stream or a missing writer never holds
// start-up, and a file read is never larger than its cap.
TEST(Dovrel, FilesThatAreNotRegularAreRefused) {
    struct Case {
        std::string config_path;  // or server.yaml naming the key file
        std::string key_path;
        std::string line_start;
    };
    // The first two cases hand the special file to -c, the others reach it through
    // private_key_file. For big.key the 64 letters alone would be a well-formed key; with 5000
    // blanks behind them the file has 5064 bytes, so it is the 4096-byte cap that refuses it.
    const Case cases[] = {
        {"/dev/zero", "", "Failed to parse config /dev/zero: not a regular file"},
        {"fifo", "", "Failed to parse config fifo: not a regular file"},
        {"server.yaml", "/dev/zero", "Error: cannot read /dev/zero: not a regular file"},
        {"server.yaml", "fifo", "Error: cannot read fifo: not a regular file"},
        {"server.yaml", "big.key", "Error: cannot read big.key: larger than 4096 bytes"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.config_path + " " + each.key_path);
        TempDir dir;
        // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang and
        // the exit status below would not arrive.
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        testing::write_file(dir / "big.key", std::string(64, 'a') + std::string(5000, ' '));
        testing::write_file(dir / "server.yaml",
                            "server:\n  host: 127.0.0.1\n  port: 0\nauthentication:\n  secure: "
                            "true\n  private_key_file: " +
                                each.key_path + "\n  issuer:\n    bind: 127.0.0.1:0\n");
        DovrelProcess dovrel(dir.path(), {"-c", each.config_path});
        EXPECT_EQ(dovrel.wait_for_exit(), 1);
        const auto lines = lines_of(dovrel.standard_error());
        ASSERT_FALSE(lines.empty());
        // A parse failure prints its cause first and the advice after it, so the first line is
        // checked. A key failure happens later in start-up, when other lines may already be out,
        // and its error is the last one.
        const auto& line = each.key_path.empty() ? lines.front() : lines.back();
        EXPECT_EQ(line.rfind(each.line_start, 0), 0u) << dovrel.standard_error();
    }
}

TEST(Dovrel, StartUpFailuresPrintErrorAndExitWithOne) {
    // Holds a UDP port so that the server cannot bind it.
    auto taken = transport::UdpSocket::bind(transport::Address::parse("127.0.0.1:0").value());
    ASSERT_TRUE(taken);
    // Port 0 above let the system choose. The socket object lives until the test ends, so the port
    // stays occupied while every case runs.
    const std::string taken_port = std::to_string(taken->local_address()->port());

    struct Case {
        std::string config;
        std::vector<std::string> args;
        std::string message_part;
    };
    const Case cases[] = {
        {"server:\n  host: localhost\n",
         {"--port", "0"},
         "server.host \"localhost\" is not an IPv4 address or an IPv6 address in brackets"},
        {"server:\n  host: '[::1'\n", {"--port", "0"}, "server.host \"[::1\""},
        {"server:\n  host: '::1'\n",
         {"--port", "0"},
         "server.host \"::1\" is an IPv6 address without its brackets: write \"[::1]\""},
        {"server:\n  host: 127.0.0.1\n",
         {"--host", "::", "--port", "0"},
         "server.host \"::\" is an IPv6 address without its brackets: write \"[::]\""},
        {"server:\n  host: '[::1]'\n", {"--host", "::g", "--port", "0"}, "server.host \"::g\""},
        {"server:\n  host: 127.0.0.1\n", {"--port", taken_port}, "in use"},
        {"authentication:\n  secure: true\n",
         {"--port", "0"},
         "secure mode requires server.public_address"},
        {"server:\n  host: '[::]'\nauthentication:\n  secure: true\n",
         {"--port", "0"},
         "secure mode requires server.public_address"},
        {"authentication:\n  secure: true\n  private_key_file: bad.key\n",
         {"--host", "127.0.0.1", "--port", "0"},
         "bad.key does not contain a valid 64-hex-char key"},
        {"server:\n  public_address: '[::1]:6000'\nauthentication:\n  secure: true\n",
         {"--host", "127.0.0.1", "--port", "0"},
         "server.public_address '[::1]:6000' has no IPv4 address, and the server's socket is "
         "IPv4"},
        {"server:\n  host: 127.0.0.1\n  greeting_message: " + std::string(70'000, 'g') + "\n",
         {"--port", "0"},
         "server.greeting_message"},
        {"limits:\n  max_chat_bytes: 100000\n", {"--port", "0"}, "limits.max_chat_bytes"},
        {"network:\n  max_clients: 5000\n", {"--port", "0"}, "network.max_clients"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.config.substr(0, 80));
        TempDir dir;
        testing::write_file(dir / "server.yaml", each.config);
        // Written for every case, though one of them names it. The check at the end of the loop
        // makes sure that a file with an invalid key is left as it was and not replaced by a
        // generated key.
        testing::write_file(dir / "bad.key", "not a key\n");
        DovrelProcess dovrel(dir.path(), each.args);
        EXPECT_EQ(dovrel.wait_for_exit(), 1);
        const auto lines = lines_of(dovrel.standard_error());
        ASSERT_FALSE(lines.empty());
        // Unlike a parse failure, these errors may follow ordinary log lines, so the last line is
        // the one that counts.
        EXPECT_EQ(lines.back().rfind("Error: ", 0), 0u) << dovrel.standard_error();
        EXPECT_NE(lines.back().find(each.message_part), std::string::npos) << lines.back();
        // Once, and as the message reads: not wrapped in quotes of its own.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.find("Error: ") != std::string::npos;
                                }),
                  1)
            << dovrel.standard_error();
        // The first 8 characters are "Error: " and the one after it. Quotes inside a message, as
        // in server.host "::1", are fine; a quote right at its start is not.
        EXPECT_NE(lines.back().substr(0, 8), "Error: \"") << lines.back();
        EXPECT_EQ(testing::read_file(dir / "bad.key"), "not a key\n");
    }
}

TEST(Dovrel, WarnLevelHidesInfoLinesAndASmallBudgetIsReplaced) {
    TempDir dir;
    // 1048575 is one byte less than 1 MiB, and the expected replacement, 4194304, is 4 MiB.
    testing::write_file(dir / "server.yaml",
                        "server:\n  host: 127.0.0.1\n  port: 0\nnetwork:\n  bytes_per_tick: "
                        "1048575\nlogging:\n  level: WARN\n");
    DovrelProcess dovrel(dir.path(), {});
    // At level WARN the usual "Press Ctrl+C" line is hidden, so the test waits for two pieces of
    // warning text instead: the bottom corner of the banner's box and the end of the budget
    // warning. Waiting for both makes the order in which they are printed irrelevant.
    ASSERT_TRUE(dovrel.wait_for_stderr("╚")) << dovrel.standard_error();
    ASSERT_TRUE(dovrel.wait_for_stderr("Clamping to 4194304.")) << dovrel.standard_error();
    const std::string console = dovrel.standard_error();
    EXPECT_EQ(console.find(" INFO "), std::string::npos) << console;
    EXPECT_NE(console.find("WARN server::server] network.bytes_per_tick = 1048575 is unsafe: "),
              std::string::npos)
        << console;
}

TEST(Dovrel, AMissingOrBrokenStandardErrorDoesNotStopTheServer) {
    for (auto stream : {testing::ErrorStream::Closed, testing::ErrorStream::BrokenPipe}) {
        TempDir dir;
        testing::write_file(dir / "server.yaml", "server:\n  host: 127.0.0.1\n  port: 0\n");
        DovrelProcess dovrel(dir.path(), {}, stream);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Standard error cannot be watched here, so the log file is polled. The loop ends when the
        // last start-up line appears, when the process exits, or after 20 seconds, and the checks
        // below tell these outcomes apart.
        while (dovrel.log_file().find("Press Ctrl+C to stop") == std::string::npos &&
               !dovrel.wait_for_exit(std::chrono::milliseconds(0)) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Gives the process another 100 ms in which it must not exit, so that a write to the
        // missing console that ends it slightly later is still noticed.
        EXPECT_FALSE(dovrel.wait_for_exit(std::chrono::milliseconds(100)));
        const std::string log = dovrel.log_file();
        ASSERT_NE(log.find("Press Ctrl+C to stop"), std::string::npos) << log;
        // Each line once: the log file never stood in for the missing console.
        const std::string once = "INFO server] Server listening on:\n";
        // Equal first and last positions mean there is no second copy of the line.
        EXPECT_EQ(log.find(once), log.rfind(once)) << log;
    }
}

// Follows a player's whole path: get a token from the HTTP issuer, connect over UDP with it and
// receive the server's greeting. Afterwards the key file and the log left by the same run are
// examined.
TEST(Dovrel, SecureModeIssuesTokensThatTheServerAccepts) {
    TempDir dir;
    const int issuer_port = free_tcp_port();
    const std::string password = "correct horse";
    testing::write_file(dir / "server.yaml",
                        "server:\n  host: 127.0.0.1\n  port: 0\n  name: Secure One\n"
                        "authentication:\n  secure: true\n  issuer:\n    bind: 127.0.0.1:" +
                            std::to_string(issuer_port) + "\n    password: " + password + "\n");
    DovrelProcess dovrel(dir.path(), {});
    ASSERT_TRUE(dovrel.wait_for_stderr("Press Ctrl+C to stop")) << dovrel.standard_error();
    const int udp_port = bound_udp_port(dovrel.standard_error());
    ASSERT_GT(udp_port, 0);

    httplib::Client http("127.0.0.1", issuer_port);
    auto health = http.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "ok");
    // No password header at all must give the same 403 as a wrong one. Each result is tested
    // before use because httplib returns an empty result when no response arrived.
    auto missing = http.Post("/token", "Carol", "text/plain");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 403);
    auto wrong = http.Post("/token", {{"x-tavrune-pass", "wrong"}}, "Carol", "text/plain");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403);
    auto unknown = http.Get("/elsewhere");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);

    auto reply = http.Post("/token", {{"x-tavrune-pass", password}}, "Carol", "text/plain");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/octet-stream");
    ASSERT_EQ(reply->body.size(), 2048u);
    auto token = transport::ConnectToken::read(
        reinterpret_cast<const std::uint8_t*>(reply->body.data()), reply->body.size());
    ASSERT_TRUE(token) << token.error().message;
    ASSERT_EQ(token->server_addresses.size(), 1u);
    // The file says port 0, so the token has to carry the port that was really bound; otherwise a
    // client could not reach the server.
    EXPECT_EQ(token->server_addresses[0].port(), udp_port);

    auto socket = transport::UdpSocket::bind(transport::Address::parse("127.0.0.1:0").value());
    // The client gets wall-clock time counted from the epoch as its starting time, while the
    // deadline below uses the steady clock, which clock adjustments do not move.
    auto client = transport::Client::secure(
        {*token, std::chrono::system_clock::now().time_since_epoch()},
        protocol::channel_table(protocol::CLIENT_BYTES_PER_TICK), std::move(socket).value());
    ASSERT_TRUE(client);
    std::optional<protocol::ServerMessage> first_message;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each pass advances the client by 2 ms, takes in packets, reads at most one control message
    // and sends what is due. Both directions must keep running, since the connection is set up by
    // an exchange of packets. A message that does not decode is skipped, and a disconnect or 10
    // seconds without a message ends the wait.
    while (!first_message && !(*client)->is_disconnected() &&
           std::chrono::steady_clock::now() < deadline) {
        (*client)->update(std::chrono::milliseconds(2));
        (void)(*client)->receive_packets();
        if (auto bytes = (*client)->receive_message(protocol::CHANNEL_CONTROL)) {
            auto decoded = protocol::decode_server_message(*bytes);
            if (decoded) {
                first_message = *decoded;
            }
        }
        (*client)->send_packets();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE((*client)->is_connected());
    ASSERT_TRUE(first_message);
    // get_if gives null when the variant holds another kind, so this also requires Welcome to be
    // the first control message the client decodes.
    const auto* welcome = std::get_if<protocol::server::Welcome>(&*first_message);
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(welcome->server_name, "Secure One");
    (*client)->disconnect();

    const std::string key = testing::read_file(dir / "netcode.key");
    // regex_match must cover the whole file: exactly 64 lowercase hex digits and no newline after
    // them.
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
    struct stat info {};
    ASSERT_EQ(::stat((dir / "netcode.key").c_str(), &info), 0);
    // The mask removes the file type bits and keeps the permissions, which must allow reading and
    // writing to the owner and nothing to anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600);
    const std::string log = testing::read_file(dir / "server.log");
    EXPECT_NE(log.find("Generated new netcode private key at netcode.key"), std::string::npos);
    EXPECT_NE(log.find("Token issuer listening on http://127.0.0.1:" + std::to_string(issuer_port) +
                       " (POST /token) — put TLS in front"),
              std::string::npos);
    EXPECT_NE(log.find("Issued connect token for 'Carol' (client id "), std::string::npos);
    // Neither secret may show up in the log or on the console, even though the server has just
    // generated the key and compared the password. The key can be searched for as read because the
    // file was shown to hold nothing but its digits.
    for (const std::string& secret : {key, password}) {
        EXPECT_EQ(log.find(secret), std::string::npos);
        EXPECT_EQ(dovrel.standard_error().find(secret), std::string::npos);
    }
}

}  // namespace
}  // namespace server
