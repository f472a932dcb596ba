#pragma once

// The token issuer of secure mode: a small HTTP server that hands out netcode connect tokens.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http_server.hpp"
#include "platform/result.hpp"
#include "transport/address.hpp"
#include "transport/types.hpp"

namespace server {

// What every token names and is sealed with; the issuer keeps its own copy.
struct IssuerIdentity {
    transport::Key private_key{};
    transport::Address public_address;
    std::optional<std::string> password;
};

// What the issuer answers once a request's head is in: absent means the body is wanted and
// goes to issue_token. The password is checked here, before any body byte is read.
std::optional<http::Response> answer_issuer_head(const IssuerIdentity& identity,
                                                 const http::Head& head,
                                                 const std::function<bool()>& may_log);

// Makes the token for the display name in body (at most the read limit of it). may_log
// says whether this request's line may be logged.
http::Response issue_token(const IssuerIdentity& identity, const std::string& body,
                           const std::function<bool()>& may_log);

// The running issuer: its HTTP server and the "token-issuer" thread that listens.
class TokenIssuer {
  public:
    ~TokenIssuer();
    TokenIssuer(const TokenIssuer&) = delete;
    TokenIssuer& operator=(const TokenIssuer&) = delete;

    // The TCP port listened on (the chosen one when the bind text asked for port 0).
    int port() const { return port_; }

  private:
    friend platform::Result<std::unique_ptr<TokenIssuer>> start_token_issuer(
        const std::string&, std::optional<std::string>, const transport::Key&,
        const transport::Address&);
    struct Impl;
    explicit TokenIssuer(std::unique_ptr<Impl> impl, int port);

    std::unique_ptr<Impl> impl_;
    int port_;
};

// Binds the HTTP server on `bind` ("host:port"), logs the listening line, starts the thread.
platform::Result<std::unique_ptr<TokenIssuer>> start_token_issuer(
    const std::string& bind, std::optional<std::string> password, const transport::Key& private_key,
    const transport::Address& public_address);

}  // namespace server
