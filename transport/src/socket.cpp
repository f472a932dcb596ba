/*
 * Owns a non-blocking UDP socket and turns its system calls into results that carry the errno text
 * and code. bind() makes the socket; after that, datagrams move one at a time or in batches of up
 * to 64 per system call. Receiving treats an empty queue as a normal outcome and retries after
 * interruptions and late ICMP errors, so a caller can poll it in a loop. The descriptor has one
 * owner at a time, and -1 marks an object that owns none.
 */
#include "transport/socket.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace transport {
namespace {

platform::Error os_error(const std::string& what) {
    // Read first: building the text and calling strerror may change errno.
    const int code = errno;
    return platform::Error{what + ": " + std::strerror(code), code};
}

}  // namespace

platform::Result<UdpSocket> UdpSocket::bind(const Address& local) {
    if (!local.valid())
        return platform::fail("cannot bind: no address");
    int fd = ::socket(local.is_ipv6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return os_error("socket");
    // Takes ownership at once, so the error returns below close the descriptor through the
    // destructor.
    UdpSocket socket(fd);
    if (local.is_ipv6()) {
        int only = 1;
        // Has to come before bind, as the option can't be changed on a bound socket. With it the
        // socket takes no IPv4 traffic, which leaves the same port free for an IPv4 socket.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    if (::bind(fd, local.sockaddr_ptr(), local.sockaddr_len()) != 0) {
        return os_error("bind " + local.to_string());
    }
    // The old flags are read and kept; setting O_NONBLOCK alone would clear the others.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return os_error("set non-blocking");
    }
    return socket;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) {
    // Without this both objects would close the same descriptor.
    other.fd_ = -1;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    // On a self-move the code below would close the descriptor and then lose it.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0)
        ::close(fd_);
}

// The send size is set first and stays in force if setting the receive size fails. The kernel may
// cap or round either value.
platform::Result<void> UdpSocket::set_buffer_sizes(int send_bytes, int receive_bytes) {
    if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_bytes, sizeof send_bytes) != 0) {
        return os_error("SO_SNDBUF");
    }
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes) != 0) {
        return os_error("SO_RCVBUF");
    }
    return {};
}

platform::Result<Address> UdpSocket::local_address() const {
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
        return os_error("getsockname");
    }
    // After a bind to port 0 this holds the port the kernel picked.
    return Address::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), len);
}

platform::Result<std::optional<UdpSocket::Received>> UdpSocket::receive(
    std::span<std::uint8_t> buffer) {
    for (;;) {
        sockaddr_storage storage{};
        // Reset on each try, because recvfrom overwrites it with the length of the sender's
        // address.
        socklen_t len = sizeof storage;
        // MSG_TRUNC reports the datagram's real size, so oversized ones can be told apart.
        ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&storage), &len);
        if (n >= 0) {
            return std::optional<Received>(
                Received{static_cast<std::size_t>(n),
                         Address::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), len)});
        }
        if (errno == EINTR)
            continue;
        // Reporting the error clears it from the socket, so the next try reaches waiting data or
        // EAGAIN.
        if (errno == ECONNREFUSED || errno == ECONNRESET)
            continue;  // an ICMP answer to an earlier send
        // Nothing is waiting. The empty optional differs from a datagram of 0 bytes, which comes
        // back as a Received of size 0.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::optional<Received>();
        return os_error("recvfrom");
    }
}

platform::Result<void> UdpSocket::send(const Address& to, std::span<const std::uint8_t> data) {
    for (;;) {
        ssize_t n =
            ::sendto(fd_, data.data(), data.size(), 0, to.sockaddr_ptr(), to.sockaddr_len());
        // The kernel takes a datagram whole or not at all, so there is no remainder to send.
        if (n >= 0)
            return {};
        if (errno == EINTR)
            continue;
        return os_error("sendto " + to.to_string());
    }
}

platform::Result<std::size_t> UdpSocket::receive_batch(std::span<std::uint8_t> buffers,
                                                       std::size_t stride,
                                                       std::span<Received> out) {
    constexpr std::size_t kMost = 64;
    // Only the used entries are set up: zeroing all 64 on every call was a good part of what an
    // empty receive cost.
    std::array<mmsghdr, kMost> headers;
    std::array<iovec, kMost> parts;
    std::array<sockaddr_storage, kMost> from;
    // Limited by the headers, the output entries and the whole strides in the buffer: 6000 bytes
    // at a stride of 1500 with 10 entries gives 4. The check for 0 avoids a division by zero.
    std::size_t wanted = std::min({kMost, out.size(), stride == 0 ? 0 : buffers.size() / stride});
    for (std::size_t i = 0; i < wanted; ++i) {
        // Datagram i lands at i * stride, matching out[i], so the caller finds its bytes without a
        // pointer.
        parts[i] = iovec{buffers.data() + i * stride, stride};
        headers[i] = mmsghdr{};
        headers[i].msg_hdr.msg_iov = &parts[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_name = &from[i];
        headers[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    for (;;) {
        int n =
            ::recvmmsg(fd_, headers.data(), static_cast<unsigned>(wanted), MSG_DONTWAIT, nullptr);
        if (n >= 0) {
            for (int i = 0; i < n; ++i) {
                const msghdr& h = headers[i].msg_hdr;
                // A datagram cut short reports one byte more than its buffer.
                std::size_t size = (h.msg_flags & MSG_TRUNC) != 0 ? stride + 1 : headers[i].msg_len;
                out[i] =
                    Received{size, Address::from_sockaddr(
                                       reinterpret_cast<const sockaddr*>(&from[i]), h.msg_namelen)};
            }
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR || errno == ECONNREFUSED || errno == ECONNRESET)
            continue;  // interrupted, or an ICMP answer to an earlier send
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::size_t{0};
        return os_error("recvmmsg");
    }
}

platform::Result<void> UdpSocket::send_batch(std::span<const Outgoing> datagrams) {
    constexpr std::size_t kMost = 64;
    std::array<mmsghdr, kMost> headers;
    std::array<iovec, kMost> parts;
    platform::Result<void> result;
    while (!datagrams.empty()) {
        std::size_t count = std::min(kMost, datagrams.size());
        for (std::size_t i = 0; i < count; ++i) {
            const Outgoing& d = datagrams[i];
            // iovec has no const form; sending reads the bytes and doesn't write them.
            parts[i] = iovec{const_cast<std::uint8_t*>(d.data.data()), d.data.size()};
            headers[i] = mmsghdr{};
            headers[i].msg_hdr.msg_iov = &parts[i];
            headers[i].msg_hdr.msg_iovlen = 1;
            headers[i].msg_hdr.msg_name = const_cast<sockaddr*>(d.to->sockaddr_ptr());
            headers[i].msg_hdr.msg_namelen = d.to->sockaddr_len();
        }
        // Returns how many went out before a failure, and -1 when the first one fails. If the
        // third of five fails, this call returns 2, the next returns -1 for the third, and another
        // sends the last two.
        int n = ::sendmmsg(fd_, headers.data(), static_cast<unsigned>(count), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The first one failed: report it and go on with the rest.
            if (result)
                result = os_error("sendmmsg " + datagrams.front().to->to_string());
            // Steps over the failed datagram, or the loop would try it forever.
            n = 1;
        }
        datagrams = datagrams.subspan(static_cast<std::size_t>(n));
    }
    return result;
}

}  // namespace transport
