/*
 * Serves HTTP connections from one epoll loop on the thread that calls run(). listen() keeps the
 * first address it can bind; run() then accepts peers, feeds their bytes to a RequestReader and
 * has process() take each request through the handlers to its reply. Handlers run inside that
 * loop, so a slow one delays all connections. Loop holds the shared state: the connection table
 * and the count per source, which must change together. Limits on connections, request size and
 * time bound what a peer can hold.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace server::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 4096;
// Together with kReadChunk this allows at most 16384 bytes from one connection per wake; epoll
// reports the rest again on the next wait.
constexpr int kReadsPerWake = 4;  // so that one fast sender cannot starve the rest
constexpr int kAcceptsPerWake = 64;
constexpr int kSweepMs = 100;  // how late a deadline may be noticed
// usable_connections holds back twice this number, 128, for descriptors that are not client
// connections.
constexpr std::size_t kSpareDescriptors = 64;

const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

constexpr const char* kTextType = "text/plain; charset=UTF-8";

// The reader fails with 431 or 400, so whatever is not 431 is answered as a bad request.
Response failure_response(int status) {
    if (status == 431) {
        return {431, "request header fields too large", kTextType};
    }
    return {400, "bad request", kTextType};
}

// The peer's address without its port: what the per-source bound counts.
std::string source_of(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        // The key is the raw address bytes, four for IPv4 and sixteen for IPv6, so it is not
        // printable text.
        return std::string(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr);
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto* bytes = reinterpret_cast<const char*>(&v6.sin6_addr);
    // An IPv6 socket can report IPv4 peers as mapped addresses. Cutting them to their last four
    // bytes gives the same key as a plain IPv4 peer.
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        return std::string(bytes + 12, 4);
    }
    return std::string(bytes, sizeof v6.sin6_addr);
}

std::string printable(const sockaddr_storage& peer) {
    // Filled with zeros, so a failed conversion yields an empty string. The IPv6 length is enough
    // for IPv4 as well.
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text,
                    sizeof text);
    } else {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text,
                    sizeof text);
    }
    return text;
}

// Enough descriptors for every connection the server admits, where the system allows it.
std::size_t usable_connections(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        // When the limit cannot be read, the wanted number is used as it is.
        return wanted;
    }
    const rlim_t needed = static_cast<rlim_t>(wanted + kSpareDescriptors * 2);
    if (limit.rlim_cur < needed) {
        // An unprivileged process may raise its soft limit only up to the hard one. The limit is
        // read again afterwards, so the result follows what was really granted.
        limit.rlim_cur = std::min(needed, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    // Keeps the unsigned subtraction below from wrapping, and still admits one connection.
    if (limit.rlim_cur <= kSpareDescriptors * 2) {
        return 1;
    }
    // With 1000 wanted and a hard limit of 512, 512 - 128 leaves 384 connections.
    return std::min<std::size_t>(wanted, limit.rlim_cur - kSpareDescriptors * 2);
}

bool is_passing_accept_error(int error) {
    // Errors of one pending connection, or of a momentary shortage; the listener is fine.
    switch (error) {
        case EAGAIN:
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        // accept_new deals with this error and ENFILE itself before it asks here.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// One client socket with its parser and unsent output. It lives in Loop::connections under its fd,
// and close_connection ends both the socket and this object.
struct Connection {
    int fd = -1;
    std::string source;
    std::string peer;  // the source as text
    // When the current request's wait began: set on accept and again after each completed reply.
    // close_oldest compares it.
    Clock::time_point started;
    // Arriving bytes do not move this, so a peer cannot stay by sending slowly.
    Clock::time_point deadline;
    RequestReader reader;
    std::string out;
    // How much of out has been sent; it goes back to zero when out is emptied.
    std::size_t sent = 0;
    bool final_reply = false;  // out holds the answer, not only an interim 100
    bool close_after = false;
    bool writing = false;  // registered for output rather than input
};

}  // namespace

// A HEAD reply still gives the length of the body it leaves out. The head is ended by an empty
// line in either case.
std::string serialize(const Response& response, bool close, bool head_only) {
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       reason_phrase(response.status) + "\r\n";
    if (!response.content_type.empty()) {
        text += "Content-Type: " + response.content_type + "\r\n";
    }
    text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (close) {
        text += "Connection: close\r\n";
    }
    text += "\r\n";
    if (!head_only) {
        text += response.body;
    }
    return text;
}

// What run() needs for its lifetime: the epoll set, the wake descriptor and the client sockets,
// all closed by the destructor. The listening socket belongs to Server and stays open.
struct Server::Loop {
    explicit Loop(Server& owner) : server(owner) {}
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    Server& server;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::size_t max_connections = 0;
    std::unordered_map<int, Connection> connections;
    std::unordered_map<std::string, std::size_t> per_source;

    ~Loop() {
        for (auto& [fd, connection] : connections) {
            ::close(fd);
        }
        if (wake_fd >= 0) {
            ::close(wake_fd);
        }
        if (epoll_fd >= 0) {
            ::close(epoll_fd);
        }
    }

    void watch(int fd, std::uint32_t events, int operation) {
        epoll_event event{};
        event.events = events;
        // run() gets this number back with the event and looks the connection up by it.
        event.data.fd = fd;
        ::epoll_ctl(epoll_fd, operation, fd, &event);
    }

    // Every connection closed while the loop runs ends here, so the table and per_source stay in
    // step. References to the Connection are dead afterwards. An unknown fd is ignored.
    void close_connection(int fd) {
        auto found = connections.find(fd);
        if (found == connections.end()) {
            return;
        }
        // Done before the erase below, because the source string is part of the connection. Counts
        // that reach zero are removed, so the map does not keep sources that have left.
        if (auto count = per_source.find(found->second.source); count != per_source.end()) {
            if (--count->second == 0) {
                per_source.erase(count);
            }
        }
        ::close(fd);  // also leaves the epoll set
        connections.erase(found);
    }

    // The connection whose request has waited longest: under a flood, the likeliest to be one
    // of the flood's and the one the others should not wait behind.
    void close_oldest() {
        // A connection kept open is measured from its last reply, not from when it was accepted.
        auto oldest = std::min_element(
            connections.begin(), connections.end(),
            [](const auto& a, const auto& b) { return a.second.started < b.second.started; });
        if (oldest != connections.end()) {
            close_connection(oldest->first);
        }
    }

    // Err on the side of accepting: the listener fails only on errors that are its own.
    platform::Result<void> accept_new(Clock::time_point now) {
        // The bound returns control to clients already connected; peers still queued are reported
        // by the next wait.
        for (int i = 0; i < kAcceptsPerWake; ++i) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int fd = ::accept4(server.listener_, reinterpret_cast<sockaddr*>(&peer), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                if (error == EMFILE || error == ENFILE) {
                    // Out of descriptors: closing one connection frees one, and the peer still
                    // queued is accepted on a later wake.
                    close_oldest();
                    return {};
                }
                if (is_passing_accept_error(error)) {
                    if (error == EAGAIN) {
                        return {};
                    }
                    // Uses up one of the loop's turns, so a lasting error cannot keep the loop
                    // here.
                    continue;
                }
                return platform::fail(std::strerror(error));
            }
            std::string source = source_of(peer);
            // A source at its limit gets a single attempt at a 503 without waiting, and never
            // enters the table.
            if (per_source[source] >= server.limits_.connections_per_source) {
                const std::string refusal =
                    serialize({503, "too many connections", kTextType}, true, false);
                [[maybe_unused]] auto ignored =
                    ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(fd);
                continue;
            }
            if (connections.size() >= max_connections) {
                // At the overall limit the newcomer is admitted and the longest waiting connection
                // makes room.
                close_oldest();
            }
            // Looked up afresh and counted only now, since close_oldest may just have removed this
            // source's entry.
            ++per_source[source];
            Connection& connection = connections[fd];
            connection.fd = fd;
            connection.source = std::move(source);
            connection.peer = printable(peer);
            connection.started = now;
            connection.deadline = now + server.limits_.request_deadline;
            connection.reader = RequestReader(server.limits_.request);
            watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
        }
        return {};
    }

    void queue(Connection& connection, const Response& response, bool close,
               Clock::time_point now) {
        const bool head_only = connection.reader.head().method == "HEAD";
        connection.out += serialize(response, close, head_only);
        connection.final_reply = true;
        connection.close_after = close;
        // Gives the peer the full time to take the reply and never shortens a deadline. With a
        // limit of 10 seconds, a reply queued at second 8 moves the deadline from 10 to 18.
        connection.deadline = std::max(connection.deadline, now + server.limits_.request_deadline);
    }

    // Moves one connection on as far as the bytes it has sent allow; false once it is closed.
    bool process(Connection& connection, Clock::time_point now) {
        RequestReader& reader = connection.reader;
        for (;;) {
            // Output goes first: the reader does not move on while bytes are unsent, so replies
            // keep the order of their requests.
            if (connection.final_reply || !connection.out.empty()) {
                if (!flush(connection)) {
                    return false;
                }
                if (!connection.out.empty()) {
                    return true;  // waiting for the peer to take it
                }
                if (connection.final_reply) {
                    if (connection.close_after) {
                        close_connection(connection.fd);
                        return false;
                    }
                    connection.final_reply = false;
                    connection.started = now;
                    connection.deadline = now + server.limits_.request_deadline;
                    // May find a whole request that was sent along with the last one; the switch
                    // below then handles it without another read.
                    reader.next_request();
                }
            }
            switch (reader.state()) {
                case RequestReader::State::Head:
                case RequestReader::State::Body:
                    return true;
                case RequestReader::State::Failed:
                    // After a refused request it is unknown where the next would start, so the
                    // connection closes.
                    queue(connection, failure_response(reader.failure()), true, now);
                    continue;
                case RequestReader::State::HeadReady:
                    if (auto answer = server.handlers_.on_head(reader.head(), connection.peer)) {
                        // An answer given from the head leaves a declared body unread. Its bytes
                        // would be taken for the next request, so the connection closes.
                        queue(connection, *answer,
                              reader.declares_body() || reader.head().wants_close(), now);
                        continue;
                    }
                    if (reader.declares_body() && reader.head().expects_continue()) {
                        // Sent only once on_head has let the request through, so a refused client
                        // is not told to send its body. final_reply stays false, and the loop
                        // carries on after flushing.
                        connection.out += "HTTP/1.1 100 Continue\r\n\r\n";
                    }
                    reader.read_body();
                    continue;
                case RequestReader::State::Done:
                    // Reached by requests without a body too, with body() empty.
                    queue(connection,
                          server.handlers_.on_body(reader.head(), reader.body(), connection.peer),
                          !reader.body_consumed() || reader.head().wants_close(), now);
                    continue;
            }
        }
    }

    // Writes what the peer takes now; false when the connection failed and was closed.
    bool flush(Connection& connection) {
        while (connection.sent < connection.out.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE,
            // which would by default end the process.
            const ssize_t wrote =
                ::send(connection.fd, connection.out.data() + connection.sent,
                       connection.out.size() - connection.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote < 0 && errno == EAGAIN) {
                if (!connection.writing) {
                    connection.writing = true;
                    // Replaces interest in input with interest in output. Otherwise unread input
                    // would wake the loop again and again while nothing is read.
                    watch(connection.fd, EPOLLOUT, EPOLL_CTL_MOD);
                }
                return true;
            }
            if (wrote <= 0) {
                close_connection(connection.fd);
                return false;
            }
            connection.sent += static_cast<std::size_t>(wrote);
        }
        connection.out.clear();
        connection.sent = 0;
        if (connection.writing) {
            connection.writing = false;
            watch(connection.fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
        }
        return true;
    }

    void receive(Connection& connection, Clock::time_point now) {
        char buffer[kReadChunk];
        for (int i = 0; i < kReadsPerWake; ++i) {
            const auto state = connection.reader.state();
            // Checked before every read, since process() may have left a reply waiting for the
            // peer. Nothing more is read until that is sent.
            if (connection.writing ||
                (state != RequestReader::State::Head && state != RequestReader::State::Body)) {
                return;
            }
            const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                return;
            }
            if (got <= 0) {
                ended(connection, now);
                return;
            }
            connection.reader.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
            // On false the connection no longer exists, so nothing here may touch it again.
            if (!process(connection, now)) {
                return;
            }
        }
    }

    // The peer closed its side (or failed): a body cut short is answered, anything else ends.
    void ended(Connection& connection, Clock::time_point now) {
        if (connection.reader.state() == RequestReader::State::Body) {
            queue(connection, failure_response(400), true, now);
            // The result can be ignored because the connection is not used afterwards. If the peer
            // does not take the answer at once, a later output event finishes it.
            process(connection, now);  // writes the answer, then closes
            return;
        }
        close_connection(connection.fd);
    }

    void sweep(Clock::time_point now) {
        // Collected first, because closing erases from the map this loop walks over.
        std::vector<int> late;
        for (const auto& [fd, connection] : connections) {
            if (connection.deadline <= now) {
                late.push_back(fd);
            }
        }
        for (int fd : late) {
            close_connection(fd);
        }
    }
};

// Tries the addresses in order and returns a server for the first that binds and listens. If none
// does, the error is that of the last attempt, or the initial text for an empty list.
platform::Result<std::unique_ptr<Server>> Server::listen(
    const std::vector<transport::Address>& addresses, ServerLimits limits, Handlers handlers) {
    std::string failure = "no address to bind";
    for (const auto& address : addresses) {
        const int fd = ::socket(address.is_ipv6() ? AF_INET6 : AF_INET,
                                SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            failure = std::strerror(errno);
            continue;
        }
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, address.sockaddr_ptr(), address.sockaddr_len()) != 0 ||
            ::listen(fd, SOMAXCONN) != 0) {
            // Saved before close(), which may overwrite errno.
            failure = std::strerror(errno);
            ::close(fd);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        // Asks for the address really bound, which matters when port 0 lets the system choose one.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            failure = std::strerror(errno);
            ::close(fd);
            continue;
        }
        // From here the Server owns the descriptor and closes it in its destructor.
        return std::unique_ptr<Server>(new Server(
            fd, transport::Address::from_sockaddr(reinterpret_cast<sockaddr*>(&bound), length),
            limits, std::move(handlers)));
    }
    return platform::fail(failure);
}

Server::Server(int listener, transport::Address local, ServerLimits limits, Handlers handlers)
    : listener_(listener), local_(local), limits_(limits), handlers_(std::move(handlers)) {}

Server::~Server() {
    ::close(listener_);
}

// Runs until a stop is requested, which is the successful end, or until epoll or the listener
// fails. On every way out the Loop destructor closes the remaining clients.
platform::Result<void> Server::run(std::stop_token stop) {
    Loop loop(*this);
    loop.max_connections = usable_connections(limits_.connections);
    loop.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    loop.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (loop.epoll_fd < 0 || loop.wake_fd < 0) {
        return platform::fail(std::strerror(errno));
    }
    loop.watch(listener_, EPOLLIN, EPOLL_CTL_ADD);
    loop.watch(loop.wake_fd, EPOLLIN, EPOLL_CTL_ADD);
    const int wake_fd = loop.wake_fd;
    // Cuts the wait short when a stop is requested from another thread. Declared after loop, it is
    // destroyed first, so the callback cannot write to a descriptor already closed.
    std::stop_callback wake(stop, [wake_fd] {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wake_fd, &one, sizeof one);
    });

    epoll_event events[256];
    auto last_sweep = Clock::now();
    while (!stop.stop_requested()) {
        // The timeout lets sweep() run even when no socket has anything to report.
        const int ready = ::epoll_wait(loop.epoll_fd, events, 256, kSweepMs);
        // An interrupted wait gives -1, so the event loop below runs zero times and the stop
        // request is checked again.
        if (ready < 0 && errno != EINTR) {
            return platform::fail(std::strerror(errno));
        }
        const auto now = Clock::now();
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wake_fd) {
                // The counter is not read back: it is written only for a stop, which ends the
                // outer loop after this round.
                continue;
            }
            if (fd == listener_) {
                if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                    return platform::fail("the listening socket failed");
                }
                if (auto accepted = loop.accept_new(now); !accepted) {
                    return accepted;
                }
                continue;
            }
            auto found = loop.connections.find(fd);
            if (found == loop.connections.end()) {
                continue;  // closed earlier in this round
            }
            Connection& connection = found->second;
            if (connection.writing) {
                // EPOLLERR and EPOLLHUP are reported without being asked for. They lead to
                // process() as well, whose send then fails and closes the connection.
                if (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
                    loop.process(connection, now);
                }
                continue;
            }
            loop.receive(connection, now);
        }
        // Runs after the events, so a request completed in this round is handled before deadlines
        // are checked. The time test keeps a busy loop from scanning all connections on every
        // wake.
        if (now - last_sweep >= std::chrono::milliseconds(kSweepMs)) {
            loop.sweep(now);
            last_sweep = now;
        }
    }
    return {};
}

}  // namespace server::http
