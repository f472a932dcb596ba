/*
 * Checks that the request parser gives one answer for one byte stream, however the stream is cut
 * up. A helper acts as the connection loop: it feeds pieces, asks for the body once the head is
 * ready, records the result and then moves on to a request waiting behind the first. A table of
 * well-formed and malformed requests runs through it at three piece sizes. A separate test looks
 * at how header values are stored and found.
 */
#include "http_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace server::http {
namespace {

// For a failed request just the state and the failure code are compared; the other fields count
// when the state is Done.
struct Outcome {
    RequestReader::State state;
    int failure = 0;
    std::string body;
    bool consumed = true;
    std::string left_for_next;  // the target of a pipelined request after this one
};

// Feeds the text in pieces of `piece` bytes, reading the body whenever the head is ready.
Outcome read(const std::string& text, std::size_t piece) {
    RequestReader reader;
    // Feeding goes on after the request is done, so the reader has to keep the bytes of a
    // pipelined request until next_request(). A piece must be at least 1 byte or the loop would
    // not advance; substr shortens the last one.
    for (std::size_t at = 0; at < text.size(); at += piece) {
        reader.feed(std::string_view(text).substr(at, piece));
        if (reader.state() == RequestReader::State::HeadReady) {
            reader.read_body();
        }
    }
    // Recorded before next_request(), which moves the reader on to the following request.
    Outcome outcome{reader.state(), reader.failure(), reader.body(), reader.body_consumed(), ""};
    if (reader.state() == RequestReader::State::Done) {
        reader.next_request();
        // Stays false when nothing complete follows, and the target is then left empty.
        if (reader.state() == RequestReader::State::HeadReady) {
            outcome.left_for_next = reader.head().target;
        }
    }
    return outcome;
}

TEST(RequestReader, GivesTheSameResultHoweverTheBytesArrive) {
    using State = RequestReader::State;
    const std::string next = "GET /next HTTP/1.1\r\n\r\n";
    struct Case {
        const char* what;
        std::string text;
        Outcome expected;
    };
    // Chunk sizes are hexadecimal: 3 and A give 3 + 10 = 13 body bytes, and 400 announces 1024.
    // Bodies are cut at 512 bytes, so a length of 600 yields 512 with consumed false, and the
    // request behind it is not reached. In the case without a line end, the chunk of size 1 takes
    // "a" and then meets "b" where the line break belongs.
    const Case cases[] = {
        {"sized body, then a pipelined request",
         "POST /token HTTP/1.1\r\nContent-Length: 5\r\n\r\nGuest" + next,
         {State::Done, 0, "Guest", true, "/next"}},
        {"no framing: an empty body",
         "POST /token HTTP/1.1\r\n\r\n" + next,
         {State::Done, 0, "", true, "/next"}},
        {"bare line feeds",
         "POST /token HTTP/1.1\nContent-Length: 2\n\nab",
         {State::Done, 0, "ab", true, ""}},
        {"body above the read limit is cut and left unread",
         "POST /token HTTP/1.1\r\nContent-Length: 600\r\n\r\n" + std::string(600, 'b') + next,
         {State::Done, 0, std::string(512, 'b'), false, ""}},
        {"chunks with an extension and an empty trailer",
         "POST /t HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n"
         "0\r\n\r\n" +
             next,
         {State::Done, 0, "abc0123456789", true, "/next"}},
        {"chunks cut at the read limit",
         "POST /t HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'c'),
         {State::Done, 0, std::string(512, 'c'), false, ""}},
        {"chunk size that is no number",
         "POST /t HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         {State::Failed, 400, "", true, ""}},
        {"chunk size beyond any body",
         "POST /t HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000\r\n",
         {State::Failed, 400, "", true, ""}},
        {"chunk data without its line end",
         "POST /t HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n",
         {State::Failed, 400, "", true, ""}},
        {"another transfer coding",
         "POST /t HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
         {State::Failed, 400, "", true, ""}},
        {"two different lengths",
         "POST /t HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         {State::Failed, 400, "", true, ""}},
        {"a length that is no number",
         "POST /t HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
         {State::Failed, 400, "", true, ""}},
        {"blank before the colon",
         "GET / HTTP/1.1\r\nHost : x\r\n\r\n",
         {State::Failed, 400, "", true, ""}},
        {"control byte in a value",
         std::string("GET / HTTP/1.1\r\nA: \x01\r\n\r\n"),
         {State::Failed, 400, "", true, ""}},
        {"unknown version", "GET / HTTP/2.0\r\n\r\n", {State::Failed, 400, "", true, ""}},
        {"two spaces in the request line",
         "GET  / HTTP/1.1\r\n\r\n",
         {State::Failed, 400, "", true, ""}},
        {"head that never ends",
         "GET / HTTP/1.1\r\nA: " + std::string(9000, 'a'),
         {State::Failed, 431, "", true, ""}},
    };
    for (const auto& each : cases) {
        // The whole text at once, cuts every 7 bytes that fall inside lines, and single bytes,
        // which split every line ending and every number.
        for (std::size_t piece : {each.text.size(), std::size_t{7}, std::size_t{1}}) {
            SCOPED_TRACE(std::string(each.what) + ", pieces of " + std::to_string(piece));
            const Outcome got = read(each.text, piece);
            EXPECT_EQ(got.state, each.expected.state);
            EXPECT_EQ(got.failure, each.expected.failure);
            if (got.state == State::Done) {
                EXPECT_EQ(got.body, each.expected.body);
                EXPECT_EQ(got.consumed, each.expected.consumed);
                EXPECT_EQ(got.left_for_next, each.expected.left_for_next);
            }
        }
    }
}

TEST(RequestReader, KeepsHeaderValuesAsSent) {
    RequestReader reader;
    reader.feed(
        "POST /token HTTP/1.1\r\nX-Tavrune-Pass:  two \r\nx-tavrune-pass: later\r\n"
        "Empty:\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(reader.state(), RequestReader::State::HeadReady);
    const Head& head = reader.head();
    ASSERT_NE(head.find("x-tavrune-pass"), nullptr);
    // The three forms differ in blanks alone: the raw value keeps them all, after_separator
    // removes one leading blank, and trimmed removes them at both ends. The name was sent in mixed
    // case and found in lower case, and of the two headers with that name the first one wins.
    EXPECT_EQ(head.find("x-tavrune-pass")->raw_value, "  two ");
    EXPECT_EQ(after_separator(head.find("x-tavrune-pass")->raw_value), " two ");
    EXPECT_EQ(trimmed(head.find("x-tavrune-pass")->raw_value), "two");
    ASSERT_NE(head.find("empty"), nullptr);
    // A header without a value is found and empty, which differs from the null pointer that the
    // check above rules out.
    EXPECT_EQ(head.find("empty")->raw_value, "");
    EXPECT_TRUE(head.wants_close());
    // With neither Content-Length nor Transfer-Encoding, even a POST declares no body.
    EXPECT_FALSE(reader.declares_body());
}

}  // namespace
}  // namespace server::http
