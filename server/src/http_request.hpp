#pragma once

// A strict, bounded reader of one HTTP/1.x request at a time, fed with whatever bytes have
// arrived. Nothing it keeps grows past its limits, whatever the peer sends: the head is refused
// once too large or too long, and of a body only the first bytes are ever kept.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server::http {

struct Limits {
    std::size_t head_bytes = 8 * 1024;  // request line and header lines with their line ends
    std::size_t header_lines = 100;
    std::size_t body_bytes = 512;  // what is kept of a body; the rest is never read
};

struct Header {
    std::string name;
    // Every byte after the colon up to the line end; the HTTP library's usual trimming is left
    // to the caller, since some values must be compared byte for byte.
    std::string raw_value;
};

struct Head {
    std::string method;
    std::string target;
    bool http_1_0 = false;
    std::vector<Header> headers;

    // The first header of that name (ASCII case ignored), absent when there is none.
    const Header* find(std::string_view name) const;
    // Whether the peer asked to close after this request (or speaks 1.0 without keep-alive).
    bool wants_close() const;
    bool expects_continue() const;
};

// The value with the blanks around it removed, as most header fields are read.
std::string_view trimmed(std::string_view raw_value);
// The value with only the one conventional space or tab after the colon removed.
std::string_view after_separator(std::string_view raw_value);

class RequestReader {
  public:
    enum class State {
        Head,       // waiting for the whole head
        HeadReady,  // head() is valid; call read_body() or skip_body()
        Body,       // collecting the body
        Done,       // body() is valid
        Failed,     // failure() holds the status to answer with
    };

    explicit RequestReader(Limits limits = {}) : limits_(limits) {}

    // Takes bytes from the peer and moves through the states as far as they allow.
    void feed(std::string_view bytes);
    // Starts on the body of the request whose head is ready.
    void read_body();
    // Whether the request whose head is ready announces a body (which then stays unread unless
    // read_body() is called).
    bool declares_body() const {
        return framing_ == Framing::Chunked || (framing_ == Framing::Length && remaining_ > 0);
    }
    // Whether, once done, the body was consumed whole, so that the next request may follow on
    // the same connection.
    bool body_consumed() const { return body_consumed_; }
    // Forgets the finished request and goes on with any bytes that came after it (after a body
    // that was not consumed whole there is no next request: the reader fails).
    void next_request();

    State state() const { return state_; }
    const Head& head() const { return head_; }
    const std::string& body() const { return body_; }
    int failure() const { return failure_; }
    // Whether nothing of a request has arrived since the last one ended.
    bool idle() const { return state_ == State::Head && pending_.empty(); }
    // Bytes held that no state has consumed yet (never more than one read's worth past the
    // head limit).
    std::size_t pending_bytes() const { return pending_.size(); }

  private:
    enum class Framing { None, Length, Chunked };
    enum class ChunkStep { Size, Data, DataEnd, Last };

    void advance();
    void parse_head(std::string_view head);
    void take_body();
    void take_chunks();
    void fail(int status);
    void finish(bool consumed);

    Limits limits_;
    State state_ = State::Head;
    std::string pending_;
    std::size_t scanned_ = 0;  // bytes of pending_ already searched for the head's end
    std::size_t head_lines_ = 0;
    Head head_;
    std::string body_;
    int failure_ = 0;
    Framing framing_ = Framing::None;
    unsigned long long remaining_ = 0;  // of the declared length, or of the current chunk
    ChunkStep chunk_step_ = ChunkStep::Size;
    bool body_consumed_ = true;
};

}  // namespace server::http
