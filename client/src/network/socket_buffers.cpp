/*
 * Raises a UDP socket's kernel buffers in two stages: a plain request for both directions, then a
 * forced one for a direction whose size, read back, is still too small. The sizes logged are those
 * the kernel reports, not those asked for.
 */
#include "socket_buffers.hpp"

#include <sys/socket.h>

#include "log.hpp"

namespace client::network {
namespace {

constexpr int kWantedBytes = 8 * 1024 * 1024;
constexpr int kLowReceiveBytes = 1024 * 1024;

int read_back(int fd, int option) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) {
        // Zero counts as too small, so enlarge then tries the forced form.
        return 0;
    }
    return value;
}

// Linux caps the plain options at net.core.[rw]mem_max without an error; the FORCE forms
// go past that with CAP_NET_ADMIN.
int enlarge(int fd, int option, int force_option) {
    int got = read_back(fd, option);
    if (got < kWantedBytes) {
        const int wanted = kWantedBytes;
        (void)::setsockopt(fd, SOL_SOCKET, force_option, &wanted, sizeof wanted);
        got = read_back(fd, option);
    }
    return got;
}

}  // namespace

void enlarge_socket_buffers(transport::UdpSocket& socket) {
    (void)socket.set_buffer_sizes(kWantedBytes, kWantedBytes);
    const int send = enlarge(socket.fd(), SO_SNDBUF, SO_SNDBUFFORCE);
    const int receive = enlarge(socket.fd(), SO_RCVBUF, SO_RCVBUFFORCE);
    auto& log = logger("client::network");
    log.info("UDP socket buffers: send {} bytes, receive {} bytes", send, receive);
    // Linux reports twice the size it was given: with a cap of 212,992 bytes it reads back
    // 425,984, which is below 1,048,576 and warns.
    if (receive < kLowReceiveBytes) {
        log.warn(
            "UDP receive buffer is only {} bytes; raise net.core.rmem_max to avoid losing "
            "bursts of video",
            receive);
    }
}

}  // namespace client::network
