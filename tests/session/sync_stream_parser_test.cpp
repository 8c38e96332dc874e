// The sync event parser on its own: line ends in every form and across chunk boundaries, fields,
// dispatch rules, retry clamps, the byte-order mark, invalid UTF-8 and the frame limit; and the JSON
// form of the messages.
#include "session/sync_stream_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::session {
namespace {

// Feeds text to a SyncEventParser and compares the events, or the error code, that come back.
// parse_chunks keeps one parser for all its chunks, so an unfinished line, an open frame or a
// trailing CR carries over to the next chunk; parse_whole is the case of a single chunk. named and
// retry build the expected events, and describe turns a result into text for comparison and
// failure output. The tests go from the line rules on whole bodies to chunk boundaries, then to
// the two errors, and end with the JSON text of single events.
SyncEvent named(const std::string& name, const std::string& data) {
    return sync_named_event(name, data);
}
// Takes the delay after clamping, which can differ from the digits in the stream.
SyncEvent retry(std::uint64_t ms) {
    return sync_retry_event(ms);
}

// Feeds `chunks` one after another; answers every event, or the first error.
Result<std::vector<SyncEvent>> parse_chunks(const std::vector<std::string>& chunks) {
    // Lives outside the loop, since a new parser for each chunk would forget the unfinished line.
    SyncEventParser parser;
    std::vector<SyncEvent> all;
    for (const std::string& chunk : chunks) {
        // The first failing chunk ends the run, and its error replaces the events gathered from
        // earlier chunks.
        std::vector<SyncEvent> events = TRY(parse_sync_events(parser, chunk));
        all.insert(all.end(), events.begin(), events.end());
    }
    return all;
}

Result<std::vector<SyncEvent>> parse_whole(const std::string& body) {
    return parse_chunks({body});
}

// Gives events and errors one text form, so two results can be compared directly. An error starts
// with "error ", which no serialized event does, and an empty list gives an empty text.
std::string describe(const Result<std::vector<SyncEvent>>& result) {
    if (!result) return "error " + result.error();
    std::string text;
    for (const SyncEvent& event : *result)
        text += serialize_sync_event(event) + "\n";
    return text;
}

TEST(SyncStreamParser, ParsesStreamsByTheRules) {
    // Data lines of one frame are joined with a line feed and none is added at the end: "a", an
    // empty line and "b" give "a\n\nb". A frame is delivered only if it has both a known name and
    // a data line, which may be empty.
    static const struct {
        const char* name;
        // Only a blank line dispatches a frame. A body that stops after "data: x\n" yields
        // nothing, as the parser has no step that flushes at the end.
        std::string body;
        // A retry is answered as soon as its line ends, so it precedes the ping whose frame is
        // still open. Values are clamped to 1000 through 600000: 500 becomes 1000 and 700000
        // becomes 600000. A value that does not fit 64 bits, or holds anything but digits, is
        // ignored.
        std::vector<SyncEvent> events;
    } cases[] = {
        {"named event", "event: changed\ndata: {\"a\":1}\n\n", {named("changed", "{\"a\":1}")}},
        {"each delivered name",
         "event: ping\ndata: p\n\nevent: capacity\ndata: c\n\nevent: reconnect\ndata: r\n\n",
         {named("ping", "p"), named("capacity", "c"), named("reconnect", "r")}},
        {"data lines joined", "event:changed\ndata:a\ndata:\ndata: b\n\n", {named("changed", "a\n\nb")}},
        {"CRLF line ends", "event: ping\r\ndata: x\r\n\r\n", {named("ping", "x")}},
        {"lone CR line ends", "event: ping\rdata: x\r\r", {named("ping", "x")}},
        {"two CRs make a blank line",
         "event: ping\rdata: x\r\revent: ping\rdata: y\r\r",
         {named("ping", "x"), named("ping", "y")}},
        {"data without colon is an empty line", "event: ping\ndata\n\n", {named("ping", "")}},
        {"one space after the colon is dropped",
         "event: ping\ndata:v\n\nevent: ping\ndata: v\n\n",
         {named("ping", "v"), named("ping", "v")}},
        {"a second space stays", "event: ping\ndata:  v\n\n", {named("ping", " v")}},
        {"named event without data", "event: ping\n\ndata: x\n\n", {}},
        {"unnamed event dropped", "data: x\n\n", {}},
        {"unknown name dropped", "event: message\ndata: x\n\n", {}},
        {"name is case-sensitive", "event: Ping\ndata: x\n\n", {}},
        {"name reset after dispatch", "event: ping\ndata: x\n\ndata: y\n\n", {named("ping", "x")}},
        {"later event field replaces", "event: changed\nevent: ping\ndata: x\n\n", {named("ping", "x")}},
        {"empty event field clears", "event: ping\nevent:\ndata: x\n\n", {}},
        {"comments and ids ignored",
         ": keep-alive\nid: 7\nevent: ping\n: c\ndata: x\nfoo: bar\n\n",
         {named("ping", "x")}},
        {"unfinished event stays", "event: ping\ndata: x\n", {}},
        {"unfinished line stays", "event: ping\ndata: x\n\nevent: changed\ndata: y", {named("ping", "x")}},
        {"retry at once, before its frame",
         "event: ping\ndata: x\nretry: 5000\n\n",
         {retry(5000), named("ping", "x")}},
        {"retry raised", "retry: 500\n", {retry(1000)}},
        {"retry lowered", "retry: 700000\n", {retry(600000)}},
        {"retry at the clamps", "retry: 1000\nretry: 600000\n", {retry(1000), retry(600000)}},
        {"retry of zero", "retry:0\n", {retry(1000)}},
        {"retry at u64 max", "retry: 18446744073709551615\n", {retry(600000)}},
        {"retry beyond u64 ignored", "retry: 18446744073709551616\n", {}},
        {"retry negative ignored", "retry: -1\n", {}},
        {"retry exponent ignored", "retry: 1e4\n", {}},
        {"retry empty ignored", "retry:\nretry\n", {}},
        {"retry with blank ignored", "retry: 2000 \n", {}},
        {"byte-order mark on the first line",
         "\xEF\xBB\xBF"
         "event: ping\ndata: x\n\n",
         {named("ping", "x")}},
        {"several byte-order marks",
         "\xEF\xBB\xBF\xEF\xBB\xBF"
         "event: ping\ndata: x\n\n",
         {named("ping", "x")}},
        {"byte-order mark on a later line",
         "event: ping\n\xEF\xBB\xBF"
         "data: x\n\n",
         {}},
        {"byte-order mark only at the very start",
         "\n\xEF\xBB\xBF"
         "event: ping\ndata: x\n\n",
         {}},
        {"non-ASCII data",
         "event: changed\ndata: \xE4\xBD\xA0\xF0\x9F\x98\x80\n\n",
         {named("changed", "\xE4\xBD\xA0\xF0\x9F\x98\x80")}},
    };
    // Byte-order marks are skipped only at the very start of the stream. Elsewhere they become
    // part of the field name, so the line is an unknown field: without its data line, or without
    // its event name, the frame is dropped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<std::vector<SyncEvent>> result = parse_whole(c.body);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, c.events) << describe(result);
    }
}

TEST(SyncStreamParser, AnySplitGivesTheSameEvents) {
    // Together the bodies put CRLF, lone CR, LF, a byte-order mark and a three-byte character
    // under every split. In the last one "full\r\r\n" is a CR ending the data line and then a CRLF
    // as the blank line.
    static const std::string bodies[] = {
        "\xEF\xBB\xBF"
        "event: changed\r\ndata: {\"id\":\"\xE4\xBD\xA0\"}\r\n\r\n: ping\r\nretry: 500\r\n",
        "event: ping\rdata: a\r\revent: reconnect\ndata: b\ndata: c\n\n",
        "event: capacity\r\ndata: full\r\r\nevent: ping\r\ndata: x\r\n\r\n",
    };
    for (const std::string& body : bodies) {
        const Result<std::vector<SyncEvent>> whole = parse_whole(body);
        ASSERT_TRUE(whole.has_value());
        // Without this, two empty results would compare equal and the splits would prove nothing.
        ASSERT_FALSE(whole->empty());
        // Runs up to and including the size, so an empty first chunk and an empty last chunk are
        // covered too.
        for (std::size_t split = 0; split <= body.size(); ++split) {
            SCOPED_TRACE(split);
            EXPECT_EQ(describe(parse_chunks({body.substr(0, split), body.substr(split)})), describe(whole));
        }
        // One byte per chunk puts a boundary at each position at once, which a single split cannot
        // do.
        std::vector<std::string> bytes;
        for (char c : body)
            bytes.emplace_back(1, c);
        EXPECT_EQ(describe(parse_chunks(bytes)), describe(whole));
    }
}

// In the first case the LF opening the second and third chunks completes the CR before it. The CR
// after "\n" in the third chunk is the blank line that dispatches, and the final LF belongs to it,
// so exactly one event comes out.
TEST(SyncStreamParser, CrAtChunkEndAndLfAtNextStartAreOneLineEnd) {
    // Were the LF a line end of its own, the blank line would dispatch an empty frame early.
    EXPECT_EQ(*parse_chunks({"event: ping\r", "\ndata: x\r", "\n\r", "\n"}),
              std::vector<SyncEvent>{named("ping", "x")});
    // A CR followed by something else in the next chunk ended the line by itself.
    EXPECT_EQ(*parse_chunks({"event: ping\r", "data: x\r", "\r"}),
              std::vector<SyncEvent>{named("ping", "x")});
}

TEST(SyncStreamParser, InvalidUtf8FailsTheChunk) {
    // The check covers the whole line, so bad bytes fail even in a comment or an unknown field
    // name, whose content is otherwise ignored. The surrogate case encodes U+D800 and the one
    // above the range U+110000, each the first value past what is allowed.
    static const struct {
        const char* name;
        std::string line;
    } cases[] = {
        {"stray continuation", "data: \x80"}, {"truncated sequence", "data: \xE4\xBD"},
        {"overlong slash", "data: \xC0\xAF"}, {"overlong three bytes", "data: \xE0\x80\xAF"},
        {"surrogate", "data: \xED\xA0\x80"},  {"above U+10FFFF", "data: \xF4\x90\x80\x80"},
        {"invalid lead", "data: \xFF"},       {"in a comment", ": \xFE"},
        {"in a field name", "\x80: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two complete events ahead of the bad line are dropped with it.
        Result<std::vector<SyncEvent>> result =
            parse_whole("event: ping\ndata: a\n\nevent: ping\ndata: b\n\n" + c.line + "\n");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "DESKTOP_SYNC_INVALID_UTF8");
    }
    // A sequence split across chunks is judged on the whole line.
    EXPECT_EQ(*parse_chunks({"event: ping\ndata: \xE4", "\xBD\xA0\n\n"}),
              std::vector<SyncEvent>{named("ping", "\xE4\xBD\xA0")});
}

TEST(SyncStreamParser, FrameLimitCountsEveryByteUpToTheBlankLine) {
    const std::string head = "event: ping\n";
    const std::string data_prefix = "data: ";
    // head + "data: " + payload + "\n" + "\n" is exactly the limit.
    const std::size_t payload = kMaxSyncFrameBytes - head.size() - data_prefix.size() - 2;
    const std::string exact = head + data_prefix + std::string(payload, 'x') + "\n\n";
    // Guards the arithmetic above; if head or prefix changed, the tests at the limit would
    // otherwise miss it.
    ASSERT_EQ(exact.size(), kMaxSyncFrameBytes);
    Result<std::vector<SyncEvent>> accepted = parse_whole(exact);
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    ASSERT_EQ(accepted->size(), 1u);

    // The count restarts after each blank line: two such frames in a row pass.
    EXPECT_TRUE(parse_whole(exact + exact).has_value());

    // One payload byte more, so the frame exceeds the limit by exactly one.
    const std::string over = head + data_prefix + std::string(payload + 1, 'x') + "\n\n";
    EXPECT_EQ(parse_whole(over).error(), "DESKTOP_SYNC_FRAME_TOO_LARGE");

    // A CRLF's LF is not counted, a lone CR is.
    const std::string crlf = head + data_prefix + std::string(payload, 'x') + "\r\n\r\n";
    // This text is two bytes longer than the limit, yet it passes: each CRLF counts as one byte,
    // just like the LF it replaces.
    EXPECT_TRUE(parse_whole(crlf).has_value());

    // Comments without blank lines count too, across many chunks.
    SyncEventParser parser;
    const std::string comment = ": " + std::string(1021, 'c') + "\n";  // 1,024 bytes
    // 64 comments of 1,024 bytes make 65,536 bytes, all still accepted.
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(parse_sync_events(parser, comment).has_value()) << i;
    // The next single byte fails although its line has not ended, so bytes count as they arrive
    // and an endless line cannot grow past the limit.
    EXPECT_EQ(parse_sync_events(parser, ":").error(), "DESKTOP_SYNC_FRAME_TOO_LARGE");
}

TEST(SyncEventJson, KeysInOrderAndAbsentOnesLeftOut) {
    static const struct {
        SyncEvent event;
        const char* json;
    } cases[] = {
        {sync_named_event("open"), R"({"event":"open"})"},
        {sync_named_event("changed", "{\"a\":\"\xE4\xBD\xA0\"}\n\\\t\x01"),
         R"({"event":"changed","data":"{\"a\":\")"
         "\xE4\xBD\xA0"
         R"(\"}\n\\\t\u0001"})"},
        {sync_retry_event(1000), R"({"event":"retry","retryMs":1000})"},
        {sync_error_event("DESKTOP_SYNC_EOF", false),
         R"({"event":"error","closed":false,"code":"DESKTOP_SYNC_EOF"})"},
        {sync_error_event("DESKTOP_SYNC_CLOSED", true),
         R"({"event":"error","closed":true,"code":"DESKTOP_SYNC_CLOSED"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(serialize_sync_event(c.event), c.json);
    }
}

}  // namespace
}  // namespace korvane::session
