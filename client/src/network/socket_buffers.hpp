#pragma once

#include "transport/socket.hpp"

namespace client::network {

// Asks for 8 MiB send and receive buffers, forcing them past the system's limits where the
// process may; logs what it got. Never fails: small buffers only lose packets under bursts.
void enlarge_socket_buffers(transport::UdpSocket& socket);

}  // namespace client::network
