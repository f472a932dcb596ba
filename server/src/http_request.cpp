/*
 * Turns bytes that arrive in arbitrary pieces into one parsed request after another. RequestReader
 * appends its input to pending_, and advance() passes it on by state: a complete head goes to
 * parse_head, body bytes go to take_body or take_chunks as the head's framing demands. Parsing
 * pauses after the head until read_body() is called, so a caller can answer from the head alone.
 * next_request() resets what belongs to one request but keeps pending_, where the next one may
 * already wait. Refusals end in the Failed state with status 400 or 431.
 */
#include "http_request.hpp"

#include <algorithm>

namespace server::http {
namespace {

// Bounds a chunk-size or trailer line whose line end has not arrived yet.
constexpr std::size_t kChunkLineBytes = 1024;
constexpr std::size_t kLengthDigits = 18;  // fits an unsigned 64-bit value
// Fifteen hex digits are 60 bits, so an accepted chunk size always fits its 64-bit variable.
constexpr std::size_t kChunkSizeDigits = 15;

// Works on ASCII alone, so the result does not depend on the process locale.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal would otherwise read past a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// The characters of a method or a header name.
bool is_token(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// Refuses spaces and control bytes but lets bytes above ASCII through. Empty text passes, so
// parse_head tests for an empty target separately.
bool is_visible(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u != 0x7f;
    });
}

// Field values may hold tabs and bytes above ASCII, but no other control byte.
bool is_field_value(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

// Lets a line end in CRLF or a bare LF. Only one CR is removed; a second one stays and
// is_field_value refuses it.
std::string_view without_cr(std::string_view line) {
    return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

// Accepts digits alone: a sign, a blank or a list such as "5, 5" gives nothing. The digit limit is
// checked before the loop, so the value cannot overflow.
std::optional<unsigned long long> decimal(std::string_view text) {
    if (text.empty() || text.size() > kLengthDigits ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    unsigned long long value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<unsigned long long>(c - '0');
    }
    return value;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = ascii_lower(c);
    return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

}  // namespace

// The pointer leads into the headers vector and is valid only as long as that vector is unchanged.
const Header* Head::find(std::string_view name) const {
    for (const auto& header : headers) {
        if (equals_ignoring_case(header.name, name)) {
            return &header;
        }
    }
    return nullptr;
}

// Without the header the version decides: 1.0 closes and 1.1 stays open.
bool Head::wants_close() const {
    const Header* connection = find("connection");
    const std::string_view value = connection ? trimmed(connection->raw_value) : "";
    if (http_1_0) {
        return !equals_ignoring_case(value, "keep-alive");
    }
    return equals_ignoring_case(value, "close");
}

bool Head::expects_continue() const {
    const Header* expect = find("expect");
    return !http_1_0 && expect && equals_ignoring_case(trimmed(expect->raw_value), "100-continue");
}

std::string_view trimmed(std::string_view raw_value) {
    const auto first = raw_value.find_first_not_of(" \t");
    // Text made of blanks alone has to leave here, because substr would throw when given npos as
    // its start.
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = raw_value.find_last_not_of(" \t");
    // For " a b " first is 1 and last is 3, so three characters remain and the inner blank is
    // kept.
    return raw_value.substr(first, last - first + 1);
}

std::string_view after_separator(std::string_view raw_value) {
    if (raw_value.starts_with(' ') || raw_value.starts_with('\t')) {
        raw_value.remove_prefix(1);
    }
    return raw_value;
}

void RequestReader::feed(std::string_view bytes) {
    if (state_ == State::Failed || (state_ == State::Done && !body_consumed_)) {
        return;  // nothing after a refused request or an unread body is read
    }
    // While a ready head or a finished request waits for the caller, advance() does nothing and
    // the bytes simply stay in pending_.
    pending_.append(bytes);
    advance();
}

void RequestReader::read_body() {
    if (state_ != State::HeadReady) {
        return;
    }
    state_ = State::Body;
    // A request without framing must finish here, since advance() sends everything but Length to
    // take_chunks.
    if (framing_ == Framing::None || (framing_ == Framing::Length && remaining_ == 0)) {
        finish(true);
        return;
    }
    advance();
}

void RequestReader::next_request() {
    if (state_ == State::Done && !body_consumed_) {
        // The rest of that body would be taken for a request.
        fail(400);
        return;
    }
    head_ = Head{};
    body_.clear();
    failure_ = 0;
    framing_ = Framing::None;
    remaining_ = 0;
    chunk_step_ = ChunkStep::Size;
    body_consumed_ = true;
    scanned_ = 0;
    head_lines_ = 0;
    state_ = State::Head;
    // A whole further head may already be in pending_, and no later feed() is certain to come, so
    // it is parsed at once.
    advance();
}

void RequestReader::fail(int status) {
    failure_ = status;
    state_ = State::Failed;
    pending_.clear();
}

// The flag tells whether pending_ now starts at a request boundary. When it does not, the bytes
// held are part of the old body and are dropped.
void RequestReader::finish(bool consumed) {
    body_consumed_ = consumed;
    state_ = State::Done;
    if (!consumed) {
        pending_.clear();  // the rest of this body is never read
    }
}

void RequestReader::advance() {
    if (state_ == State::Head) {
        // Blank lines before a request line are tolerated, as after a body's own line end.
        if (scanned_ == 0) {
            const auto first = pending_.find_first_not_of("\r\n");
            pending_.erase(0, first == std::string::npos ? pending_.size() : first);
        }
        std::size_t line_start = scanned_;
        for (;;) {
            const auto end = pending_.find('\n', line_start);
            if (end == std::string::npos) {
                // Remembers the start of the unfinished line, so the next feed() searches again
                // from there and no complete line is counted twice.
                scanned_ = line_start;
                break;
            }
            const std::string_view line =
                without_cr(std::string_view(pending_).substr(line_start, end - line_start));
            line_start = end + 1;
            if (line.empty()) {
                // Measures the head itself, not pending_, which may already hold body bytes behind
                // it. This catches an oversized head that arrives complete in one go.
                if (line_start > limits_.head_bytes) {
                    fail(431);
                    return;
                }
                // Copied because the next line erases these bytes; pending_ then begins with the
                // body.
                const std::string head = pending_.substr(0, line_start);
                pending_.erase(0, line_start);
                parse_head(head);
                return;
            }
            // The extra one is the request line. With 100 header lines allowed, the 102nd
            // non-empty line fails.
            if (++head_lines_ > limits_.header_lines + 1) {
                fail(431);
                return;
            }
        }
        if (pending_.size() > limits_.head_bytes) {
            fail(431);
        }
        return;
    }
    if (state_ == State::Body) {
        if (framing_ == Framing::Length) {
            take_body();
        } else {
            take_chunks();
        }
    }
}

// Expects a head that advance() has cut out: it starts with a non-empty line, each line ends in LF
// and the last one is empty. That is why find() always succeeds in the loop and lines.front()
// exists.
void RequestReader::parse_head(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(without_cr(text.substr(0, end)));
        text.remove_prefix(end + 1);
    }
    lines.pop_back();  // the empty line that ends the head

    const std::string_view request_line = lines.front();
    const auto first_space = request_line.find(' ');
    // If there was no first space, npos + 1 wraps to 0 and this search finds nothing either, so
    // both can be checked together afterwards.
    const auto second_space = request_line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
        fail(400);
        return;
    }
    const auto method = request_line.substr(0, first_space);
    const auto target = request_line.substr(first_space + 1, second_space - first_space - 1);
    // Takes everything after the second space, so a further space makes the version comparison
    // fail: "GET /a b HTTP/1.1" is refused.
    const auto version = request_line.substr(second_space + 1);
    if (!is_token(method) || target.empty() || !is_visible(target) ||
        (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        fail(400);
        return;
    }
    head_.method = method;
    head_.target = target;
    head_.http_1_0 = version == "HTTP/1.0";

    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto colon = line.find(':');
        // Folded continuation lines are obsolete and refused, as are blanks before the colon.
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon)) ||
            !is_field_value(line.substr(colon + 1))) {
            fail(400);
            return;
        }
        head_.headers.push_back(
            {std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
    }

    std::optional<unsigned long long> length;
    bool chunked = false;
    for (const auto& header : head_.headers) {
        if (equals_ignoring_case(header.name, "content-length")) {
            const auto value = decimal(trimmed(header.raw_value));
            // Repeated lengths must agree: 5 and 5 pass, 5 and 6 are refused.
            if (!value || (length && *length != *value)) {
                fail(400);
                return;
            }
            length = value;
        } else if (equals_ignoring_case(header.name, "transfer-encoding")) {
            // The one coding accepted is "chunked", and it may be given once.
            if (chunked || !equals_ignoring_case(trimmed(header.raw_value), "chunked")) {
                fail(400);
                return;
            }
            chunked = true;
        }
    }
    if (chunked && length) {
        fail(400);  // two framings: a request smuggled inside another
        return;
    }
    framing_ = chunked ? Framing::Chunked : length ? Framing::Length : Framing::None;
    remaining_ = length.value_or(0);
    state_ = State::HeadReady;
}

void RequestReader::take_body() {
    // In this framing remaining_ keeps the full declared length while body_ grows towards wanted.
    // With a limit of 512, a declared 600 stops at 512 and counts as not consumed, while a
    // declared 512 is consumed whole.
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<unsigned long long>(remaining_, limits_.body_bytes));
    const std::size_t take = std::min(wanted - body_.size(), pending_.size());
    body_.append(pending_, 0, take);
    pending_.erase(0, take);
    if (body_.size() == wanted) {
        finish(remaining_ == wanted);
    }
}

// Works through the steps until bytes run out; chunk_step_ holds the place, so input may be split
// anywhere. For "5\r\nhello\r\n0\r\n\r\n" it reads size 5, five data bytes, their line end, size
// 0, and the empty line that finishes the body.
void RequestReader::take_chunks() {
    for (;;) {
        if (chunk_step_ == ChunkStep::Size || chunk_step_ == ChunkStep::Last) {
            const auto end = pending_.find('\n');
            if (end == std::string::npos) {
                if (pending_.size() > kChunkLineBytes) {
                    fail(400);
                }
                return;
            }
            // A copy, because erasing from pending_ would invalidate a view of it.
            const std::string line(without_cr(std::string_view(pending_).substr(0, end)));
            pending_.erase(0, end + 1);
            if (chunk_step_ == ChunkStep::Last) {
                // Trailer fields are never read; only an empty trailer lets the next request
                // follow.
                finish(line.empty());
                return;
            }
            std::size_t digits = 0;
            unsigned long long size = 0;
            // A very long run of digits may wrap the unsigned size, which is well defined; the
            // digit count below then refuses it.
            while (digits < line.size() && hex_digit(line[digits]) >= 0) {
                size = size * 16 + static_cast<unsigned long long>(hex_digit(line[digits]));
                ++digits;
            }
            const std::string_view rest = trimmed(std::string_view(line).substr(digits));
            // Anything after a semicolon is ignored, so "1a;x=1" means 26 bytes.
            if (digits == 0 || digits > kChunkSizeDigits || (!rest.empty() && rest[0] != ';')) {
                fail(400);
                return;
            }
            remaining_ = size;
            chunk_step_ = size == 0 ? ChunkStep::Last : ChunkStep::Data;
            continue;
        }
        if (chunk_step_ == ChunkStep::Data) {
            const std::size_t take =
                static_cast<std::size_t>(std::min<unsigned long long>(remaining_, pending_.size()));
            // All bytes of the chunk leave pending_, but only those within the limit are kept.
            // With 500 of 512 bytes held and 100 arriving, 12 are appended.
            const std::size_t keep = std::min(take, limits_.body_bytes - body_.size());
            body_.append(pending_, 0, keep);
            pending_.erase(0, take);
            remaining_ -= take;
            // Reaching the limit ends the read before the final chunk is seen, so even a body of
            // exactly that size counts as not consumed.
            if (body_.size() == limits_.body_bytes) {
                finish(false);
                return;
            }
            if (remaining_ > 0) {
                return;
            }
            chunk_step_ = ChunkStep::DataEnd;
        }
        // ChunkStep::DataEnd: the line end after a chunk's data.
        if (pending_.starts_with("\r\n")) {
            pending_.erase(0, 2);
        } else if (pending_.starts_with('\n')) {
            pending_.erase(0, 1);
        } else if (pending_.empty() || pending_ == "\r") {
            // A lone CR may be the first half of a CRLF, so the step stays DataEnd until more
            // arrives.
            return;
        } else {
            // The data ran on past the size its chunk declared.
            fail(400);
            return;
        }
        chunk_step_ = ChunkStep::Size;
    }
}

}  // namespace server::http
