// The argument readers, over both forms a payload can take (a parsed value and raw text), since the
// byte path reads raw text without a DOM and must refuse exactly like the parsed path.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/input_limits.h"
#include "commands/arguments.h"
#include "framework/ipc.h"

namespace korvane::commands {
namespace {

enum class Kind { U64, OptionalU64, U32, Usize, Bool, Text, OptionalText, Bytes, TextList, AnyJson, Choice };

constexpr std::array<std::string_view, 4> kEvents{"focusin", "focusout", "compositionstart",
                                                  "compositionend"};

// Reads one argument and renders the outcome as text: the value, or "error: ...".
std::string read(const Arguments& args, Kind kind, std::string_view key) {
    auto show = [](const auto& result, auto&& render) -> std::string {
        if (!result) return "error: " + result.error();
        return render(*result);
    };
    switch (kind) {
        case Kind::U64:
            return show(args.u64(key), [](auto v) { return std::to_string(v); });
        case Kind::OptionalU64:
            return show(args.optional_u64(key), [](auto v) { return v ? std::to_string(*v) : "absent"; });
        case Kind::U32:
            return show(args.u32(key), [](auto v) { return std::to_string(v); });
        case Kind::Usize:
            return show(args.usize(key), [](auto v) { return std::to_string(v); });
        case Kind::Bool:
            return show(args.boolean(key), [](bool v) { return v ? "true" : "false"; });
        case Kind::Text:
            return show(args.text(key), [](const std::string& v) { return v; });
        case Kind::OptionalText:
            return show(args.optional_text(key),
                        [](const auto& v) { return v ? *v : std::string("absent"); });
        case Kind::Bytes:
            return show(args.bytes(key), [](const Bytes& v) {
                std::string out;
                for (auto b : v)
                    out += std::to_string(b) + ";";
                return out;
            });
        case Kind::TextList:
            return show(args.text_list(key), [](const auto& v) {
                std::string out;
                for (const auto& t : v)
                    out += t + ";";
                return out;
            });
        case Kind::AnyJson:
            return show(args.json(key), [](const Json& v) { return v.dump(); });
        case Kind::Choice:
            return show(args.choice(key, kEvents), [](std::size_t i) { return std::to_string(i); });
    }
    return "?";
}

struct ReadCase {
    const char* payload;
    Kind kind;
    const char* key;
    const char* expected;
};

const ReadCase kReadCases[] = {
    // Integers.
    {R"({"epoch":7})", Kind::U64, "epoch", "7"},
    {R"({"epoch":18446744073709551615})", Kind::U64, "epoch", "18446744073709551615"},
    {R"({"epoch":-1})", Kind::U64, "epoch",
     "error: invalid args `epoch` for command `cmd`: invalid value: integer `-1`, expected u64"},
    {R"({"epoch":18446744073709551616})", Kind::U64, "epoch",
     "error: invalid args `epoch` for command `cmd`: invalid type: floating point `18446744073709552000.0`, "
     "expected u64"},
    {R"({"epoch":2.5})", Kind::U64, "epoch",
     "error: invalid args `epoch` for command `cmd`: invalid type: floating point `2.5`, expected u64"},
    {R"({"epoch":3.0})", Kind::U64, "epoch",
     "error: invalid args `epoch` for command `cmd`: invalid type: floating point `3.0`, expected u64"},
    {R"({"epoch":1e2})", Kind::U64, "epoch",
     "error: invalid args `epoch` for command `cmd`: invalid type: floating point `100.0`, expected u64"},
    {R"({"epoch":"7"})", Kind::U64, "epoch",
     "error: invalid args `epoch` for command `cmd`: invalid type: string \"7\", expected u64"},
    {R"({"epoch":null})", Kind::U64, "epoch",
     "error: invalid args `epoch` for command `cmd`: invalid type: null, expected u64"},
    {R"({})", Kind::U64, "epoch",
     "error: invalid args `epoch` for command `cmd`: command cmd missing required key epoch"},
    {R"({"Epoch":1})", Kind::U64, "epoch",
     "error: invalid args `epoch` for command `cmd`: command cmd missing required key epoch"},
    {R"({"session":null})", Kind::OptionalU64, "session", "absent"},
    {R"({})", Kind::OptionalU64, "session", "absent"},
    {R"({"session":4})", Kind::OptionalU64, "session", "4"},
    {R"({"session":true})", Kind::OptionalU64, "session",
     "error: invalid args `session` for command `cmd`: invalid type: boolean `true`, expected u64"},
    {R"({"fileId":4294967295})", Kind::U32, "fileId", "4294967295"},
    {R"({"fileId":4294967296})", Kind::U32, "fileId",
     "error: invalid args `fileId` for command `cmd`: invalid value: integer `4294967296`, expected u32"},
    {R"({"fileId":-3})", Kind::U32, "fileId",
     "error: invalid args `fileId` for command `cmd`: invalid value: integer `-3`, expected u32"},
    {R"({"length":[]})", Kind::Usize, "length",
     "error: invalid args `length` for command `cmd`: invalid type: sequence, expected usize"},
    {R"({"length":-2})", Kind::Usize, "length",
     "error: invalid args `length` for command `cmd`: invalid value: integer `-2`, expected usize"},
    // Booleans and texts.
    {R"({"visible":false})", Kind::Bool, "visible", "false"},
    {R"({"visible":1})", Kind::Bool, "visible",
     "error: invalid args `visible` for command `cmd`: invalid type: integer `1`, expected a boolean"},
    {R"({"visible":{}})", Kind::Bool, "visible",
     "error: invalid args `visible` for command `cmd`: invalid type: map, expected a boolean"},
    {R"({"runId":" a "})", Kind::Text, "runId", " a "},
    {R"({"runId":5})", Kind::Text, "runId",
     "error: invalid args `runId` for command `cmd`: invalid type: integer `5`, expected a string"},
    {R"({"runId":false})", Kind::Text, "runId",
     "error: invalid args `runId` for command `cmd`: invalid type: boolean `false`, expected a string"},
    {R"({"shortcut":null})", Kind::OptionalText, "shortcut", "absent"},
    {R"({})", Kind::OptionalText, "shortcut", "absent"},
    {R"({"shortcut":"Ctrl+K"})", Kind::OptionalText, "shortcut", "Ctrl+K"},
    {R"({"shortcut":-0.5})", Kind::OptionalText, "shortcut",
     "error: invalid args `shortcut` for command `cmd`: invalid type: floating point `-0.5`, expected a "
     "string"},
    {R"({"hooks":["a","b"]})", Kind::TextList, "hooks", "a;b;"},
    {R"({"hooks":"a"})", Kind::TextList, "hooks",
     "error: invalid args `hooks` for command `cmd`: invalid type: string \"a\", expected a sequence"},
    {R"({"hooks":["a",1]})", Kind::TextList, "hooks",
     "error: invalid args `hooks` for command `cmd`: invalid type: integer `1`, expected a string"},
    // Bytes.
    {R"({"bytes":[0,1,255]})", Kind::Bytes, "bytes", "0;1;255;"},
    {R"({"bytes":[]})", Kind::Bytes, "bytes", ""},
    {R"({"bytes":[1,256]})", Kind::Bytes, "bytes",
     "error: invalid args `bytes` for command `cmd`: invalid value: integer `256`, expected u8"},
    {R"({"bytes":[-1]})", Kind::Bytes, "bytes",
     "error: invalid args `bytes` for command `cmd`: invalid value: integer `-1`, expected u8"},
    {R"({"bytes":[1.5]})", Kind::Bytes, "bytes",
     "error: invalid args `bytes` for command `cmd`: invalid type: floating point `1.5`, expected u8"},
    {R"({"bytes":["a\"b\\c\n"]})", Kind::Bytes, "bytes",
     "error: invalid args `bytes` for command `cmd`: invalid type: string \"a\\\"b\\\\c\\n\", expected u8"},
    {R"({"bytes":[[1]]})", Kind::Bytes, "bytes",
     "error: invalid args `bytes` for command `cmd`: invalid type: sequence, expected u8"},
    {R"({"bytes":"AAEC"})", Kind::Bytes, "bytes",
     "error: invalid args `bytes` for command `cmd`: invalid type: string \"AAEC\", expected a sequence"},
    {R"({"bytes":null})", Kind::Bytes, "bytes",
     "error: invalid args `bytes` for command `cmd`: invalid type: null, expected a sequence"},
    // Any JSON value: null is a value, a missing key is not.
    {R"({"event":null})", Kind::AnyJson, "event", "null"},
    {R"({"event":{"b":1,"a":[2]}})", Kind::AnyJson, "event", R"({"b":1,"a":[2]})"},
    {R"({})", Kind::AnyJson, "event",
     "error: invalid args `event` for command `cmd`: command cmd missing required key event"},
    // String choices.
    {R"({"event":"focusout"})", Kind::Choice, "event", "1"},
    {R"({"event":{"compositionend":null}})", Kind::Choice, "event", "3"},
    {R"({"event":"FocusIn"})", Kind::Choice, "event",
     "error: invalid args `event` for command `cmd`: unknown variant `FocusIn`, expected one of `focusin`, "
     "`focusout`, `compositionstart`, `compositionend`"},
    {R"({"event":3})", Kind::Choice, "event",
     "error: invalid args `event` for command `cmd`: invalid type: integer `3`, expected string or map"},
    {R"({"event":null})", Kind::Choice, "event",
     "error: invalid args `event` for command `cmd`: invalid type: null, expected string or map"},
    {R"({"event":{}})", Kind::Choice, "event",
     "error: invalid args `event` for command `cmd`: invalid value: map, expected map with a single key"},
    {R"({"event":{"focusin":null,"focusout":null}})", Kind::Choice, "event",
     "error: invalid args `event` for command `cmd`: invalid value: map, expected map with a single key"},
    // A payload that is not an object has no members.
    {R"([7])", Kind::U64, "epoch",
     "error: invalid args `epoch` for command `cmd`: command cmd missing required key epoch"},
    {R"(null)", Kind::OptionalText, "shortcut", "absent"},
    {R"("epoch")", Kind::Text, "epoch",
     "error: invalid args `epoch` for command `cmd`: command cmd missing required key epoch"},
    // Extra members are never looked at.
    {R"({"x":[1,{"y":2}],"epoch":9,"z":"?"})", Kind::U64, "epoch", "9"},
    // A key given twice counts with its last value, as JSON.parse in the page takes it.
    {R"({"shortcut":5,"shortcut":null})", Kind::OptionalText, "shortcut", "absent"},
    {R"({"shortcut":null,"shortcut":5})", Kind::OptionalText, "shortcut",
     "error: invalid args `shortcut` for command `cmd`: invalid type: integer `5`, expected a string"},
    {R"({"epoch":1,"x":0,"epoch":2,"y":0})", Kind::U64, "epoch", "2"},
    {R"({"event":{"b":1,"a":2,"b":3}})", Kind::AnyJson, "event", R"({"b":3,"a":2})"},
    // An escaped key is the key it reads as, the last of them counting whichever form it takes.
    {R"({"epoch":1,"\u0065poch":2})", Kind::U64, "epoch", "2"},
    {R"({"\u0065poch":1,"epoch":2,"ep\u006fch":3, "x":0})", Kind::U64, "epoch", "3"},
    {R"({"\u0065poch":4,"x":0})", Kind::U64, "epoch", "4"},
    {R"({"epoch\"":1,"epoch\\":2})", Kind::U64, "epoch",
     "error: invalid args `epoch` for command `cmd`: command cmd missing required key epoch"},
    // Only the payload's own members are keys: not the members of its values, not text in strings.
    {R"({"x":{"epoch":1},"y":[{"epoch":2}],"z":"\"epoch\":3,\\","epoch" : 4 })", Kind::U64, "epoch", "4"},
    {R"({"x":{"epoch":1},"z":"\\\",\"epoch\":3"})", Kind::U64, "epoch",
     "error: invalid args `epoch` for command `cmd`: command cmd missing required key epoch"},
    {R"( { "a" : [ 1 , { "b" : [ ] } ] , "epoch" : true , "c" : -1.5e3 } )", Kind::Bool, "epoch", "true"},
    {R"({"x":[100,101,102,103,104,105,"],\"epoch\":1,[",{"epoch":2,"y":"}"},[[[],{}]],106,107,108,109,110],)"
     R"("z":{"a":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25],"epoch":3},"epoch":4})",
     Kind::U64, "epoch", "4"},
};

TEST(ArgumentReading, EveryKindAcceptsAndRefusesWithTheReadersTexts) {
    for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(std::string(c.payload) + " key " + c.key);
        const Payload parsed = Payload::from_json(Json::parse(c.payload));
        const Payload text = Payload::from_text(c.payload);
        EXPECT_EQ(read(Arguments("cmd", parsed), c.kind, c.key), c.expected);
        EXPECT_EQ(read(Arguments("cmd", text), c.kind, c.key), c.expected) << "raw text payload";
        // As a page's message arrives: the arguments are the payload's text inside the message.
        const std::string message = std::string(R"({"cmd":"cmd","kind":"json","payload":)") + c.payload + "}";
        auto split = fw::split_page_message(message);
        ASSERT_TRUE(split.has_value()) << split.error();
        const Payload sent = Payload::borrow_text(split->payload_text, nullptr);
        EXPECT_EQ(read(Arguments("cmd", sent), c.kind, c.key), c.expected) << "inside the message";
    }
}

TEST(ArgumentReading, BytesTakenFromTheOutlineReadAlikeASecondTime) {
    // The first read takes the bytes the split decoded; a second read of the same key decodes the
    // text again. Inside a record too.
    const Payload payload = Payload::from_text(
        R"({"bytes":[1,2,255],"request":{"requestId":"r","generation":1,"path":"/p","method":"PUT",)"
        R"("headers":[],"body":[4,5]}})");
    const Arguments args("cmd", payload);
    EXPECT_EQ(read(args, Kind::Bytes, "bytes"), "1;2;255;");
    EXPECT_EQ(read(args, Kind::Bytes, "bytes"), "1;2;255;");
    EXPECT_EQ(read(args, Kind::AnyJson, "bytes"), "[1,2,255]");
    for (int i = 0; i < 2; ++i) {
        auto request = args.record<DesktopHttpRequest>("request");
        ASSERT_TRUE(request.has_value()) << request.error();
        EXPECT_EQ(request->body, (Bytes{4, 5}));
    }
}

TEST(ArgumentReading, BytesPayloadRefusesEveryJsonArgumentOptionalOnesToo) {
    const Payload payload = Payload::bytes_payload();
    const Arguments args("desktop_migration_append", payload);
    const std::string expected =
        "error: invalid args `shortcut` for command `desktop_migration_append`: command "
        "desktop_migration_append "
        "expected a value for key shortcut but the IPC call used a bytes payload";
    EXPECT_EQ(read(args, Kind::OptionalText, "shortcut"), expected);
    EXPECT_EQ(read(args, Kind::U64, "shortcut"), expected);
}

TEST(ArgumentReading, LargeByteChunkFromRawText) {
    std::string text = R"({"runId":"r","bytes":[)";
    for (int i = 0; i < 262144; ++i) {
        if (i) text += ',';
        text += std::to_string(i % 256);
    }
    text += "]}";
    const Payload payload = Payload::from_text(text);
    auto bytes = Arguments("cmd", payload).bytes("bytes");
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    ASSERT_EQ(bytes->size(), 262144u);
    EXPECT_EQ((*bytes)[257], 1);
    EXPECT_EQ((*bytes)[262143], 255);
}

// A body that only reads its chunk: it takes the bytes as a span, valid for its call.
Bytes read_chunk_body(std::span<const std::uint8_t> bytes) {
    return Bytes(bytes.begin(), bytes.end());
}

TEST(ArgumentReading, BytesBesideTheTextAreReadWhereTheyArrivedForAsLongAsTheBodyRuns) {
    // What the transport hands over: the bytes in a buffer that the request keeps (a sealed memfd's
    // mapping), named in the text by a marker with the call's token.
    auto owner = std::make_shared<const Bytes>(Bytes{7, 0, 255, 9});
    const std::weak_ptr<const Bytes> watch = owner;
    const std::span<const std::uint8_t> arrived(*owner);
    const std::string token = "1111-2222-3333-4444";
    auto side = std::make_unique<fw::SideBytes>(fw::SideBytes{std::move(owner), {arrived}, token});
    const std::string text =
        R"({"bytes":{"__BYTES__":0,"token":")" + token + R"("},"plain":[1,2],"forged":{"__BYTES__":0}})";
    auto payload = std::make_unique<Payload>(Payload::borrow_text(text, side.get()));
    auto args = std::make_unique<Arguments>("cmd", *payload);

    auto viewed = args->byte_argument("bytes");
    ASSERT_TRUE(viewed.has_value()) << viewed.error();
    EXPECT_EQ(std::span<const std::uint8_t>(*viewed).data(), arrived.data());  // not copied
    EXPECT_EQ(read(*args, Kind::Bytes, "bytes"), "7;0;255;9;");
    // A plain array is decoded and owned; the page's own object is refused as any object is.
    auto plain = args->byte_argument("plain");
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(read_chunk_body(*plain), (Bytes{1, 2}));
    EXPECT_EQ(Bytes(std::move(*plain)), (Bytes{1, 2}));
    EXPECT_EQ(read(*args, Kind::Bytes, "forged"),
              "error: invalid args `forged` for command `cmd`: invalid type: map, expected a sequence");

    // The request goes before a body queued on a worker runs: the argument, which the handler keeps
    // until the body has returned, keeps the bytes readable for it (under ASan a read of a freed
    // buffer would be reported here).
    args.reset();
    payload.reset();
    side.reset();
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(read_chunk_body(*viewed), (Bytes{7, 0, 255, 9}));
    ByteArgument moved = std::move(*viewed);
    EXPECT_EQ(read_chunk_body(moved), (Bytes{7, 0, 255, 9}));
    EXPECT_EQ(std::span<const std::uint8_t>(*viewed).size(), 0u);  // a moved-from argument views nothing
    EXPECT_FALSE(watch.expired());
    // A body that keeps the bytes takes a copy of its own; the mapping goes with the argument.
    const Bytes kept = Bytes(std::move(moved));
    EXPECT_EQ(kept, (Bytes{7, 0, 255, 9}));
    { const ByteArgument last = std::move(moved); }
    EXPECT_TRUE(watch.expired());
}

TEST(ArgumentReading, BytesBesideTheTextWithoutAKeeperAreCopied) {
    // Nothing keeps such bytes past the call, so the argument takes a copy of its own.
    const Bytes buffer{3, 4};
    const std::string token = "1111-2222-3333-4444";
    const fw::SideBytes side{nullptr, {std::span<const std::uint8_t>(buffer)}, token};
    const std::string text = R"({"bytes":{"__BYTES__":0,"token":")" + token + R"("}})";
    const Payload payload = Payload::borrow_text(text, &side);
    auto bytes = Arguments("cmd", payload).byte_argument("bytes");
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_NE(std::span<const std::uint8_t>(*bytes).data(), buffer.data());
    EXPECT_EQ(Bytes(std::move(*bytes)), buffer);
}

// `depth` arrays inside one another around a 0: "[[0]]" for 2.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + "0" + std::string(depth, ']');
}

// `depth` objects inside one another, the innermost empty: "{\"a\":{}}" for 2.
std::string nested_empty_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 1; i < depth; ++i)
        text += "{\"a\":";
    return text + "{}" + std::string(depth - 1, '}');
}

TEST(ArgumentReading, ValuesNestedTooDeeplyAreRefusedBeforeAnyReaderRecurses) {
    const std::string refused =
        "error: invalid args `event` for command `desktop_record_boot`: " + std::string(kNestedTooDeeply);
    // The arguments object is the first level, so a member may nest one level less than the limit.
    // Objects and an empty innermost level count like arrays around a number.
    const struct {
        std::string value;
        bool accepted;
    } cases[] = {
        {nested(kMaxJsonDepth - 1), true},
        {nested(kMaxJsonDepth), false},
        {nested(150'000), false},
        {nested(400'000), false},
        {nested_empty_objects(kMaxJsonDepth - 1), true},
        {nested_empty_objects(kMaxJsonDepth), false},
        {"[0," + nested(kMaxJsonDepth - 2) + "]", true},
        {"[" + std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']') + ",0]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.substr(0, 10) + "… of " + std::to_string(c.value.size()) + " bytes");
        const std::string& value = c.value;
        const Payload payload = Payload::from_text(R"({"event":)" + value + "}");
        const Arguments args("desktop_record_boot", payload);
        for (Kind kind : {Kind::AnyJson, Kind::Bytes, Kind::TextList, Kind::Choice}) {
            SCOPED_TRACE(static_cast<int>(kind));
            const std::string outcome = read(args, kind, "event");
            if (c.accepted) {
                EXPECT_NE(outcome, refused);
            } else {
                EXPECT_EQ(outcome, refused);
            }
        }
        if (c.accepted) {
            EXPECT_EQ(read(args, Kind::AnyJson, "event"), value);
        }
    }
}

TEST(ArgumentReading, RefusalsQuoteAtMostOneKibibyteOfTheGivenText) {
    // A two-byte character straddles the limit, so the cut must step back to stay valid UTF-8.
    const std::string huge = std::string(kMaxQuotedInput - 1, 'a') + "\u00e9" + std::string(1 << 20, 'b');
    const std::string clipped = "\"" + std::string(kMaxQuotedInput - 1, 'a') + "\u2026\"";
    const std::string frame = "error: invalid args `v` for command `cmd`: ";
    static const struct {
        Kind kind;
        const char* reason_before;
        const char* reason_after;
    } cases[] = {
        {Kind::U64, "invalid type: string ", ", expected u64"},
        {Kind::Bool, "invalid type: string ", ", expected a boolean"},
        {Kind::Bytes, "invalid type: string ", ", expected a sequence"},
        {Kind::Choice, "unknown variant `",
         "`, expected one of `focusin`, `focusout`, `compositionstart`, "
         "`compositionend`"},
    };
    for (const bool as_text : {false, true}) {
        const std::string args = R"({"v":")" + huge + R"("})";
        const Payload payload = as_text ? Payload::from_text(args) : Payload::from_json(Json::parse(args));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + (as_text ? " text" : " parsed"));
            const std::string quoted =
                c.kind == Kind::Choice ? clipped.substr(1, clipped.size() - 2) : clipped;
            EXPECT_EQ(read(Arguments("cmd", payload), c.kind, "v"),
                      frame + c.reason_before + quoted + c.reason_after);
        }
    }
    // Inside a byte array and a list, and a short text stays whole.
    const Payload elements = Payload::from_text(R"({"v":[")" + huge + R"("]})");
    EXPECT_EQ(read(Arguments("cmd", elements), Kind::Bytes, "v"),
              frame + "invalid type: string " + clipped + ", expected u8");
    const Payload short_text = Payload::from_text(R"({"v":"é"})");
    EXPECT_EQ(read(Arguments("cmd", short_text), Kind::U64, "v"),
              frame + "invalid type: string \"é\", expected u64");
}

TEST(ArgumentReading, ManyMembersWithRepeatedKeysKeepEachKeysLastValue) {
    // 200,000 members, every key given twice; a search per member would take minutes here.
    std::string text = "{";
    constexpr int kKeys = 100'000;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kKeys; ++i)
            text += "\"k" + std::to_string(i) + "\":" + std::to_string(i + round) + ",";
    }
    text.back() = '}';
    const Payload payload = Payload::from_text(text);
    const Arguments args("cmd", payload);
    EXPECT_EQ(read(args, Kind::U64, "k0"), "1");
    EXPECT_EQ(read(args, Kind::U64, "k99999"), "100000");
    // The same inside one argument, read as a node.
    const Payload nested_payload = Payload::from_text(R"({"event":)" + text + "}");
    auto event = Arguments("cmd", nested_payload).json("event");
    ASSERT_TRUE(event.has_value()) << event.error();
    ASSERT_EQ(event->size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ(event->begin().key(), "k0");
    EXPECT_EQ((*event)["k99999"], 100'000);
}

}  // namespace
}  // namespace korvane::commands
