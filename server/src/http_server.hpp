#pragma once

// A small HTTP/1.1 server on one thread: non-blocking sockets under one epoll loop, a deadline
// for every request, and bounds on connections per source and in all. A slow, idle or hostile
// peer holds one bounded slot and only until its deadline; it never stalls the others.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "http_request.hpp"
#include "platform/result.hpp"
#include "transport/address.hpp"

namespace server::http {

struct Response {
    int status = 404;
    std::string body;
    std::string content_type;
};

struct ServerLimits {
    std::size_t connections = 1024;
    std::size_t connections_per_source = 32;
    // From a connection's start (or its previous answer) to its request's answer being
    // written; a connection past it is closed.
    std::chrono::milliseconds request_deadline{5000};
    Limits request;
};

// What the application makes of a request; `peer` is the client's address without its port.
struct Handlers {
    // Called once the head is in: an answer now, or absent to read the body first.
    std::function<std::optional<Response>(const Head&, const std::string& peer)> on_head;
    // Called with the body (at most the read limit of it) when on_head asked for it.
    std::function<Response(const Head&, const std::string& body, const std::string& peer)> on_body;
};

class Server {
  public:
    // Listens on the first of the addresses that can be bound; the failure names the last
    // system error.
    static platform::Result<std::unique_ptr<Server>> listen(
        const std::vector<transport::Address>& addresses, ServerLimits limits, Handlers handlers);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const transport::Address& local_address() const { return local_; }

    // Serves until stop is requested (success) or the listener or the loop fails (the error).
    platform::Result<void> run(std::stop_token stop);

  private:
    struct Loop;
    Server(int listener, transport::Address local, ServerLimits limits, Handlers handlers);

    int listener_;
    transport::Address local_;
    ServerLimits limits_;
    Handlers handlers_;
};

// "HTTP/1.1 <status> <reason>" with the content type, length and connection fields.
std::string serialize(const Response& response, bool close, bool head_only);

}  // namespace server::http
