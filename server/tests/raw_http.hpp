#pragma once

// Plain TCP connections for HTTP tests that need exact bytes on the wire (malformed, slow,
// oversized), optionally from another loopback source address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace server::testing {

struct RawReply {
    int status = 0;
    std::string content_type;
    std::string body;
    bool closed = false;  // the server closed the connection after it
};

class RawConnection {
  public:
    explicit RawConnection(int port, const char* source = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // False once the server no longer takes bytes (it closed or reset the connection).
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Whether something (bytes or the end) can be read within limit.
    bool readable(std::chrono::milliseconds limit) {
        pollfd one{fd_, POLLIN, 0};
        return ::poll(&one, 1, static_cast<int>(limit.count())) > 0;
    }

    // Everything that arrives until the server closes or `limit` passes without a byte.
    std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::string text;
        char buffer[4096];
        while (readable(limit)) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }

    // One reply, read by its Content-Length; absent when none arrives within limit.
    std::optional<RawReply> read_reply(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::string text;
        char buffer[4096];
        for (;;) {
            const auto end = text.find("\r\n\r\n");
            if (end != std::string::npos) {
                RawReply reply;
                reply.status = std::stoi(text.substr(9, 3));
                reply.content_type = field(text.substr(0, end), "Content-Type");
                const std::size_t length =
                    std::stoul("0" + field(text.substr(0, end), "Content-Length"));
                while (text.size() < end + 4 + length && readable(limit)) {
                    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
                    if (got <= 0) {
                        break;
                    }
                    text.append(buffer, static_cast<std::size_t>(got));
                }
                reply.body = text.substr(end + 4, length);
                reply.closed = field(text.substr(0, end), "Connection") == "close";
                return reply;
            }
            if (!readable(limit)) {
                return std::nullopt;
            }
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return std::nullopt;
            }
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }

  private:
    static std::string field(const std::string& head, const std::string& name) {
        const auto at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) {
            return "";
        }
        const auto start = at + name.size() + 4;
        return head.substr(start, head.find("\r\n", start) - start);
    }

    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace server::testing
