// IPC: dispatch to the invoke handler, the framework's own answers, the single-use responder, answers
// from worker threads, dropped answers for vanished pages, and channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/input_limits.h"
#include "fixture.h"
#include "framework/headless/headless_backend.h"
#include "support/marker_forms.h"
#include "support/unreadable_bytes.h"

namespace korvane::fw {
namespace {

using headless::Answer;
using testing::start_with_main;
using testing::url_of;

TEST(Ipc, UnknownAndDeclinedCommandsAreAnsweredNotFoundWithTheNameAsSent) {
    Builder builder;
    builder.invoke_handler([](Invoke& invoke) {
        if (invoke.command != "echo") return false;
        invoke.responder.resolve(invoke.payload.json().dump());
        return true;
    });
    auto harness = start_with_main(std::move(builder));
    ASSERT_TRUE(harness);

    static const struct {
        const char* command;
        const char* expected;
    } cases[] = {
        {"Echo", "Command Echo not found"},
        {"echo ", "Command echo  not found"},
        {"", "Command  not found"},
        {"plugin:echo|x", "Command plugin:echo|x not found"},  // plugin names never reach the handler
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Answer answer = harness->call("main", std::nullopt, c.command, "{}");
        ASSERT_EQ(answer.kind, Answer::Kind::Rejected);
        EXPECT_EQ(answer.error, Json(c.expected));
    }
    Answer echoed = harness->call("main", std::nullopt, "echo", R"({"a":1})");
    ASSERT_TRUE(echoed.ok());
    EXPECT_EQ(echoed.result, R"({"a":1})");

    // A huge name is quoted only in part, so the refusal cannot grow with it.
    Answer huge = harness->call("main", std::nullopt, std::string(1 << 20, 'x'), "{}");
    ASSERT_EQ(huge.kind, Answer::Kind::Rejected);
    EXPECT_EQ(huge.error, Json("Command " + std::string(kMaxQuotedInput, 'x') + "\u2026 not found"));
}

TEST(Ipc, PluginCallsGoOnlyToTheNamedPlugin) {
    std::atomic<int> app_handler_calls{0};
    Builder builder;
    builder.invoke_handler([&](Invoke&) {
        ++app_handler_calls;
        return false;
    });
    builder.plugin({"process", Json::object(), [](Invoke& invoke) {
                        if (invoke.command != "plugin:process|exit") return false;
                        invoke.responder.resolve("null");
                        return true;
                    }});
    builder.plugin({"opener", Json{{"link_click_script", true}}, nullptr});
    auto harness = start_with_main(std::move(builder));
    ASSERT_TRUE(harness);

    EXPECT_TRUE(harness->call("main", std::nullopt, "plugin:process|exit").ok());
    EXPECT_EQ(harness->call("main", std::nullopt, "plugin:process|restart").error_text(),
              "Command plugin:process|restart not found");
    EXPECT_EQ(harness->call("main", std::nullopt, "plugin:opener|open_url").error_text(),
              "Command plugin:opener|open_url not found");
    EXPECT_EQ(app_handler_calls.load(), 0);
    ASSERT_EQ(harness->app().plugins().size(), 2u);
    EXPECT_EQ(harness->app().plugins()[1].settings, (Json{{"link_click_script", true}}));
}

TEST(Ipc, ResponderAnswersExactlyOnceFromAnyThread) {
    struct Round {
        std::atomic<int> tried{0};
        std::atomic<int> accepted{0};
        std::promise<void> all_tried;
    };
    std::shared_ptr<Round> round;
    Builder builder;
    builder.invoke_handler([&](Invoke& invoke) {
        // Eight threads race to answer the same call; only the first may reach the page.
        for (int i = 0; i < 8; ++i) {
            std::thread([responder = invoke.responder, i, r = round] {
                bool sent =
                    (i % 2 == 0) ? responder.resolve(std::to_string(i)) : responder.reject(Json("late"));
                if (sent) ++r->accepted;
                if (++r->tried == 8) r->all_tried.set_value();
            }).detach();
        }
        return true;
    });
    auto harness = start_with_main(std::move(builder));
    ASSERT_TRUE(harness);
    for (int i = 0; i < 20; ++i) {
        round = std::make_shared<Round>();
        Answer answer = harness->call("main", std::nullopt, "race");
        EXPECT_TRUE(answer.kind == Answer::Kind::Resolved || answer.kind == Answer::Kind::Rejected);
        ASSERT_EQ(round->all_tried.get_future().wait_for(std::chrono::seconds(30)),
                  std::future_status::ready);
        EXPECT_EQ(round->accepted.load(), 1);
    }
}

TEST(Ipc, TaskAnswersArriveFromWorkersAndLateSecondAnswersAreRefused) {
    std::promise<bool> second_answer;
    Builder builder;
    builder.invoke_handler([&](Invoke& invoke) {
        invoke.webview.app().runtime().spawn([responder = invoke.responder, &second_answer](TaskContext&) {
            EXPECT_TRUE(responder.resolve(R"({"status":200})"));
            second_answer.set_value(responder.reject(Json("again")));
        });
        return true;
    });
    auto harness = start_with_main(std::move(builder));
    ASSERT_TRUE(harness);
    Answer answer = harness->call("main", std::nullopt, "task");
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.value()["status"], 200);
    EXPECT_FALSE(second_answer.get_future().get());
}

TEST(Ipc, AnswerForAPageThatWentAwayIsDroppedAndAnUnusedResponderLeavesThePromisePending) {
    std::promise<Responder> held;
    Builder builder;
    builder.invoke_handler([&](Invoke& invoke) {
        if (invoke.command == "never") return true;  // e.g. a restart command: no answer at all
        held.set_value(invoke.responder);
        return true;
    });
    auto harness = start_with_main(std::move(builder));
    ASSERT_TRUE(harness);

    EXPECT_EQ(harness->call("main", std::nullopt, "never").kind, Answer::Kind::Unanswered);

    auto pending = harness->invoke("main", std::nullopt, "slow");
    Responder responder = held.get_future().get();
    // The page navigates away before the answer comes.
    ASSERT_TRUE(harness->app().get_webview_window("main")->navigate(url_of("https://app.example/other")));
    harness->app().invoke_on_main([] {});  // page-load events have run
    EXPECT_TRUE(responder.resolve("1"));
    auto answer = headless::wait_for(pending);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Answer::Kind::Unanswered);
}

TEST(Ipc, AbortBoundResponderSendsNothingAfterTheAbort) {
    std::promise<Responder> held;
    Builder builder;
    builder.invoke_handler([&](Invoke& invoke) {
        held.set_value(invoke.responder);
        return true;
    });
    auto harness = start_with_main(std::move(builder));
    ASSERT_TRUE(harness);
    auto pending = harness->invoke("main", std::nullopt, "cancellable");
    {
        Responder responder = held.get_future().get();
        AbortHandle abort;
        responder.bind_abort(abort);
        abort.abort();
        EXPECT_FALSE(responder.resolve("1"));
        EXPECT_FALSE(responder.reject(Json("x")));
        EXPECT_FALSE(responder.answered());
    }  // the last copy goes: the page's promise stays unsettled
    auto answer = headless::wait_for(pending);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Answer::Kind::Unanswered);
}

TEST(Ipc, HandlerExceptionsBecomeAnswers) {
    Builder builder;
    builder.invoke_handler([](Invoke&) -> bool { throw std::runtime_error("boom"); });
    auto harness = start_with_main(std::move(builder));
    ASSERT_TRUE(harness);
    EXPECT_EQ(harness->call("main", std::nullopt, "x").error_text(), "boom");
}

TEST(Ipc, InvokeCarriesCallerAndPayload) {
    struct Seen {
        std::string label;
        std::string url;
        bool bytes = false;
        std::string window_check;
    };
    std::promise<Seen> seen;
    Builder builder;
    builder.invoke_handler([&](Invoke& invoke) {
        Seen s;
        s.label = invoke.webview.label();
        s.url = invoke.webview.url().value_or(Url()).href();
        s.bytes = invoke.payload.is_bytes();
        auto window = invoke.webview.webview_window();
        s.window_check = window ? window->label() : window.error();
        seen.set_value(s);
        invoke.responder.resolve("null");
        return true;
    });
    auto harness = start_with_main(std::move(builder));
    ASSERT_TRUE(harness);
    auto future = harness->backend().invoke("main", url_of("korvane://localhost/today"), "bytes",
                                            InvokePayload::bytes({1, 2, 3}));
    auto answer = headless::wait_for(future);
    ASSERT_TRUE(answer && answer->ok());
    Seen s = seen.get_future().get();
    EXPECT_EQ(s.label, "main");
    EXPECT_EQ(s.url, "korvane://localhost/today");
    EXPECT_TRUE(s.bytes);
    EXPECT_EQ(s.window_check, "main");
    EXPECT_EQ(harness->call("nowhere", std::nullopt, "x").kind, Answer::Kind::NoWindow);

    seen = {};
    ASSERT_TRUE(harness->backend().set_webview_label("main", "inner"));
    ASSERT_TRUE(harness->call("main", std::nullopt, "x").ok());
    EXPECT_EQ(seen.get_future().get().window_check, "current webview is not a WebviewWindow");
}

TEST(Ipc, ChannelMessagesKeepTheirOrderAndStopAfterAbortOrWhenThePageGoes) {
    std::promise<std::pair<Channel, AbortHandle>> made;
    Builder builder;
    builder.invoke_handler([&](Invoke& invoke) {
        auto channel = Channel::from_json(invoke.payload.json()["channel"], invoke.webview);
        if (!channel) {
            invoke.responder.reject(Json(channel.error()));
            return true;
        }
        AbortHandle abort;
        channel->bind_abort(abort);
        made.set_value({*channel, abort});
        invoke.responder.resolve("null");
        return true;
    });
    auto harness = start_with_main(std::move(builder));
    ASSERT_TRUE(harness);

    EXPECT_EQ(harness->call("main", std::nullopt, "subscribe", R"({"channel":"7"})").error_text(),
              R"(expected a channel reference ({"__CHANNEL__": id}))");
    ASSERT_TRUE(
        harness->call("main", std::nullopt, "subscribe", R"({"channel":{"__CHANNEL__":9007199254740991}})")
            .ok());
    auto [channel, abort] = made.get_future().get();
    EXPECT_EQ(channel.id(), 9007199254740991u);

    // Two producers; each one's messages must stay in its own order.
    auto produce = [channel = channel](int base) {
        for (int i = 0; i < 100; ++i)
            EXPECT_TRUE(channel.send(Json{{"n", base + i}}));
    };
    std::thread a(produce, 0), b(produce, 1000);
    a.join();
    b.join();
    harness->app().invoke_on_main([] {});
    auto messages = harness->backend().channel_messages();
    ASSERT_EQ(messages.size(), 200u);
    int last_a = -1, last_b = 999;
    for (const auto& m : messages) {
        EXPECT_EQ(m.id, 9007199254740991u);
        int n = m.message["n"].get<int>();
        if (n < 1000) {
            EXPECT_GT(n, last_a);
            last_a = n;
        } else {
            EXPECT_GT(n, last_b);
            last_b = n;
        }
    }

    abort.abort();
    auto after_abort = channel.send(Json("x"));
    ASSERT_FALSE(after_abort.has_value());
    EXPECT_EQ(after_abort.error(), "aborted");
    harness->app().invoke_on_main([] {});
    EXPECT_EQ(harness->backend().channel_messages().size(), 200u);
}

TEST(PageMessage, SplitsTheEnvelopeAndKeepsThePayloadTextAsSent) {
    static const struct {
        const char* name;
        const char* text;
        const char* command;  // nullptr: refused with `error`
        PagePayloadKind kind;
        const char* payload;  // the payload text, or the base64 text of a byte payload
        const char* error;
    } cases[] = {
        {"arguments", R"({"cmd":"c","kind":"json","payload":{"b" : [1, 2],"a":"\u00e9"}})", "c",
         PagePayloadKind::Json, R"({"b" : [1, 2],"a":"\u00e9"})", nullptr},
        {"no payload reads as no arguments", R"({"cmd":"c"})", "c", PagePayloadKind::Json, "{}", nullptr},
        {"null payload", R"({"cmd":"c","payload":null})", "c", PagePayloadKind::Json, "null", nullptr},
        {"headers are not read", R"({"headers":{"X":1,"Y":[{}]},"cmd":"c","payload":7})", "c",
         PagePayloadKind::Json, "7", nullptr},
        {"escaped name", R"( {"cmd":"plugin:process|\u0065xit","payload":{}} )", "plugin:process|exit",
         PagePayloadKind::Json, "{}", nullptr},
        {"last member wins", R"({"cmd":"a","payload":1,"cmd":"b","payload":2})", "b", PagePayloadKind::Json,
         "2", nullptr},
        {"bytes", R"({"cmd":"c","kind":"bytes","payload":"AQI\/"})", "c", PagePayloadKind::Bytes, "AQI/",
         nullptr},
        {"unknown kind is json", R"({"cmd":"c","kind":"text","payload":"AQI="})", "c", PagePayloadKind::Json,
         R"("AQI=")", nullptr},
        {"not JSON", R"({"cmd":"c",)", nullptr, PagePayloadKind::Json, nullptr,
         "IPC message is not a JSON object"},
        {"trailing text", R"({"cmd":"c"} x)", nullptr, PagePayloadKind::Json, nullptr,
         "IPC message is not a JSON object"},
        {"array", R"(["c"])", nullptr, PagePayloadKind::Json, nullptr, "IPC message is not a JSON object"},
        {"no name", R"({"payload":{}})", nullptr, PagePayloadKind::Json, nullptr,
         "IPC message has no command name"},
        {"name not a string", R"({"cmd":5})", nullptr, PagePayloadKind::Json, nullptr,
         "IPC message has no command name"},
        {"bytes not a string", R"({"cmd":"c","kind":"bytes","payload":[1]})", nullptr, PagePayloadKind::Json,
         nullptr, "IPC byte payload is not base64 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<PageMessage> message = split_page_message(c.text);
        if (c.command == nullptr) {
            ASSERT_FALSE(message.has_value());
            EXPECT_EQ(message.error(), c.error);
            continue;
        }
        ASSERT_TRUE(message.has_value()) << message.error();
        EXPECT_EQ(message->command, c.command);
        EXPECT_EQ(message->kind, c.kind);
        EXPECT_EQ(c.kind == PagePayloadKind::Bytes ? std::string_view(message->bytes_base64)
                                                   : message->payload_text,
                  c.payload);
    }
}

TEST(PageMessage, BytesBesideTheTextAreNamedByMarkersThatReadAsTheArraysTheyMake) {
    constexpr std::string_view kToken = "1234567890-123-45";
    auto message = split_page_message(
        R"({"cmd":"c","kind":"bytes","payload":{"__BYTES__":0,"token":"1234567890-123-45"},"answer":"bytes",)"
        R"("token":"1234567890-123-45"})");
    ASSERT_TRUE(message.has_value()) << message.error();
    EXPECT_EQ(message->kind, PagePayloadKind::Bytes);
    EXPECT_EQ(message->payload_text, R"({"__BYTES__":0,"token":"1234567890-123-45"})");
    EXPECT_TRUE(message->answer_bytes);
    EXPECT_EQ(message->bytes_token, kToken);
    EXPECT_FALSE(split_page_message(R"({"cmd":"c","answer":"json"})")->answer_bytes);
    // A token that could not stand in the text as it is names nothing.
    for (const char* token : {"", "short", "1234567890-123-4\\\"5", "1234567890 123 45",
                              "12345678901234567890123456789012345678901234567890123456789012345"}) {
        SCOPED_TRACE(token);
        EXPECT_EQ(split_page_message(std::string(R"({"cmd":"c","token":")") + token + "\"}")->bytes_token,
                  "");
    }

    const std::vector<std::uint8_t> first{1, 2}, second{};
    const SideBytes side{nullptr, {first, second}, std::string(kToken)};
    static const struct {
        const char* text;
        int buffer;  // -1: not a marker of a buffer
    } markers[] = {
        {R"({"__BYTES__":0,"token":"1234567890-123-45"})", 0},
        {R"({"__BYTES__":1,"token":"1234567890-123-45"})", 1},
        {R"({"__BYTES__":2,"token":"1234567890-123-45"})", -1},
        {R"({"__BYTES__":01,"token":"1234567890-123-45"})", -1},
        {R"({"__BYTES__": 0,"token":"1234567890-123-45"})", -1},
        {R"({"__BYTES__":-1,"token":"1234567890-123-45"})", -1},
        {R"({"__BYTES__":"0","token":"1234567890-123-45"})", -1},
        {R"({"__BYTES__":99999999999,"token":"1234567890-123-45"})", -1},
        {R"({"__BYTES__":0,"token":"1234567890-123-45","x":1})", -1},
        {R"({"__BYTES__":0,"token":"1234567890-123-46"})", -1},
        {R"({"__BYTES__":0,"token":"1234567890-123-4"})", -1},
        {R"({"__BYTES__":0})", -1},
    };
    for (const auto& m : markers) {
        SCOPED_TRACE(m.text);
        const auto* found = side_bytes_of(m.text, &side);
        if (m.buffer < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            EXPECT_EQ(found, &side.buffers[static_cast<std::size_t>(m.buffer)]);
        }
        EXPECT_EQ(side_bytes_of(m.text, nullptr), nullptr);
        // Without a token nothing is a marker.
        const SideBytes untokened{nullptr, {first, second}, {}};
        EXPECT_EQ(side_bytes_of(m.text, &untokened), nullptr);
    }

    // In a parsed value every marker naming a buffer becomes its array, at any depth; others stay,
    // the page's own objects that look like a marker without the call's token among them.
    const auto value = parse_page_json(R"({"a":{"__BYTES__":0,"token":"1234567890-123-45"},
                                 "b":[{"c":{"__BYTES__":1,"token":"1234567890-123-45"}}],
                                 "d":{"__BYTES__":5,"token":"1234567890-123-45"},
                                 "e":{"__BYTES__":0,"token":"1234567890-123-45","f":1},
                                 "user":{"__BYTES__":0},"guess":{"__BYTES__":0,"token":"0000000000-000-00"}})",
                                       &side);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value,
              Json::parse(R"({"a":[1,2],"b":[{"c":[]}],"d":{"__BYTES__":5,"token":"1234567890-123-45"},
                                     "e":{"__BYTES__":0,"token":"1234567890-123-45","f":1},
                                     "user":{"__BYTES__":0},"guess":{"__BYTES__":0,"token":"0000000000-000-00"}})"));
    const auto owner = std::make_shared<const std::string>(
        R"({"x":{"__BYTES__":0,"token":"1234567890-123-45"},"user":{"__BYTES__":0}})");
    const InvokePayload payload =
        InvokePayload::json_text(SharedText{owner, *owner}, std::make_shared<const SideBytes>(side));
    EXPECT_EQ(payload.json(), Json::parse(R"({"x":[1,2],"user":{"__BYTES__":0}})"));
}

// The markers are checked before anything is made of them: a buffer named twice is refused, and so
// is a message that, with every named buffer written as its array of numbers, would pass the message
// bound; the page's own objects that merely look like markers count for nothing.
TEST(PageMessage, EachBufferIsNamedOnceAndTheArraysItMakesStayWithinTheBound) {
    const std::string token = "1234567890-123-45";
    const auto marker = [&](int index) {
        return R"({"__BYTES__":)" + std::to_string(index) + R"(,"token":")" + token + "\"}";
    };
    const std::vector<std::uint8_t> small{1, 2, 3};
    // As a number array: 41 MiB of zeros makes 82 MiB of text, of 255s 164 MiB.
    const std::vector<std::uint8_t> zeros(std::size_t{41} << 20, 0);
    const std::vector<std::uint8_t> high(std::size_t{41} << 20, 255);
    const std::vector<std::uint8_t> quarter(std::size_t{40} << 20, 0);
    const struct {
        const char* what;
        std::string payload;
        std::vector<std::span<const std::uint8_t>> buffers;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"each named once", "[" + marker(0) + "," + marker(1) + "]", {small, small}, nullptr},
        {"one named twice",
         "[" + marker(0) + "," + marker(0) + "]",
         {small},
         "IPC bytes are named more than once"},
        {"one named twice among others",
         "[" + marker(1) + "," + marker(0) + "," + marker(1) + "]",
         {small, small},
         "IPC bytes are named more than once"},
        {"look-alikes of the page",
         R"([{"__BYTES__":0},{"__BYTES__":0,"token":"x"},)" + marker(0) + "]",
         {small},
         nullptr},
        {"a marker naming no buffer, twice", "[" + marker(3) + "," + marker(3) + "]", {small}, nullptr},
        {"zeros that fit as text", "[" + marker(0) + "]", {zeros}, nullptr},
        {"bytes that do not", "[" + marker(0) + "]", {high}, "IPC message is too large"},
        {"buffers that fit together", "[" + marker(0) + "," + marker(1) + "]", {quarter, small}, nullptr},
        {"buffers that do not",
         "[" + marker(0) + "," + marker(1) + "]",
         {zeros, zeros},
         "IPC message is too large"},
        {"an unnamed buffer beside", "[" + marker(0) + "]", {small, high}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = R"({"cmd":"c","payload":)" + c.payload + R"(,"token":")" + token + "\"}";
        const Result<void> checked = check_bytes_markers(text, SideBytes{nullptr, c.buffers, token});
        if (c.error == nullptr) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

// A message whose payload is an array of one marker, of buffer 0.
struct OneMarkerMessage {
    std::string token = "1234567890-123-45";
    std::string marker = R"({"__BYTES__":0,"token":")" + token + "\"}";
    std::string payload = "[" + marker + "]";
    std::string text = R"({"cmd":"c","payload":)" + payload + R"(,"token":")" + token + "\"}";
    // The message's text beside the marker.
    std::size_t beside() const { return text.size() - marker.size(); }
};

// The bound is decided by the buffers' sizes alone wherever three digits and a comma per byte stay
// within it, or one digit and a comma per byte pass it: no byte is read then (these bytes cannot be
// read at all: a read ends the process the check runs in), so a call's bytes cost nothing before its
// command is known. The same holds for the size of a value as JSON against a smaller limit.
TEST(PageMessage, TheBoundIsDecidedWithoutReadingBytesWhereTheirSizesDecideIt) {
    const OneMarkerMessage message;
    const std::string& text = message.text;
    const std::string& payload = message.payload;
    const std::string& token = message.token;
    // An array of n bytes takes 2n + 1 to 4n + 1 characters.
    const std::size_t beside = message.beside();
    const std::size_t most_within = (kMaxPageMessage - beside - 1) / 4;
    const std::size_t least_past = (kMaxPageMessage - beside - 1) / 2 + 1;
    const struct {
        const char* what;
        std::size_t size;
        bool accepted;
    } cases[] = {
        {"32 MiB", std::size_t{32} << 20, true},
        {"the most that fits at three digits a byte", most_within, true},
        {"the least that passes at one digit a byte", least_past, false},
        {"100 MiB", std::size_t{100} << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::UnreadableBytes bytes(c.size);
        ASSERT_TRUE(bytes.mapped());
        const SideBytes side{nullptr, {bytes.bytes()}, token};
        EXPECT_EXIT(
            {
                const Result<void> checked = check_bytes_markers(text, side);
                const bool as_expected =
                    c.accepted ? checked.has_value()
                               : !checked.has_value() && checked.error() == "IPC message is too large";
                std::exit(as_expected ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
    // An event's payload of 2 MiB of bytes is past its 1 MiB at one digit a byte.
    const test::UnreadableBytes event_bytes(std::size_t{2} << 20);
    ASSERT_TRUE(event_bytes.mapped());
    const SideBytes event_side{nullptr, {event_bytes.bytes()}, token};
    const std::size_t limit = std::size_t{1} << 20;
    EXPECT_EXIT(std::exit(page_json_size(payload, &event_side, limit) > limit ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

// Between those sizes the bytes are counted, and the bound is exact to the character: a message that
// its arrays bring to the bound is taken, one character more is refused.
TEST(PageMessage, BetweenThemTheBytesAreCountedAndTheBoundIsExact) {
    const OneMarkerMessage message;
    const std::string& text = message.text;
    const std::string& payload = message.payload;
    const std::string& token = message.token;
    const std::size_t beside = message.beside();
    // 60 MiB: 120 MiB of text as zeros, 240 MiB as 255s; the bound lies between.
    std::vector<std::uint8_t> bytes(std::size_t{60} << 20, 0);
    // Each 100 adds two characters to a zero's, a 10 one: brought to the bound exactly.
    const std::size_t wanted = kMaxPageMessage - beside - (2 * bytes.size() + 1);
    std::fill_n(bytes.begin(), wanted / 2, 100);
    if (wanted % 2 == 1) bytes[wanted / 2] = 10;
    const SideBytes side{nullptr, {bytes}, token};
    EXPECT_TRUE(check_bytes_markers(text, side).has_value());
    EXPECT_EQ(page_json_size(payload, &side), kMaxPageMessage - (text.size() - payload.size()));
    bytes.back() = 10;
    const Result<void> past = check_bytes_markers(text, side);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error(), "IPC message is too large");
    EXPECT_EQ(page_json_size(payload, &side), kMaxPageMessage - (text.size() - payload.size()) + 1);
}

// What the buffers' sizes leave open is not counted before the call's command is known: the guard
// that runs before it (size_bytes_markers) reads no byte and gives back what to count, and the
// payload counts it only when asked (bytes_within_bound), once; json() asks first, so bytes past the
// bound are never made arrays. These bytes of 60 MiB lie between the sizes that decide alone, and
// cannot be read at all before the payload is asked: a read ends the process the guard runs in.
TEST(PageMessage, WhatTheSizesLeaveOpenIsCountedOnlyWhenThePayloadIsAsked) {
    const OneMarkerMessage message;
    const std::size_t size = std::size_t{60} << 20;
    {
        const test::UnreadableBytes bytes(size);
        ASSERT_TRUE(bytes.mapped());
        const SideBytes side{nullptr, {bytes.bytes()}, message.token};
        EXPECT_EXIT(
            {
                const auto to_count = size_bytes_markers(message.text, side);
                const bool left = to_count.has_value() && *to_count != nullptr &&
                                  (*to_count)->named.size() == 1 && (*to_count)->named[0].size() == size;
                InvokePayload payload = InvokePayload::json_text(message.payload);
                if (left) payload.count_later(*to_count);
                std::exit(left ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
    // Sizes that decide leave nothing to count.
    const std::vector<std::uint8_t> small(1000, 255);
    const auto decided = size_bytes_markers(message.text, SideBytes{nullptr, {small}, message.token});
    ASSERT_TRUE(decided.has_value()) << decided.error();
    EXPECT_EQ(*decided, nullptr);

    const struct {
        const char* what;
        std::uint8_t value;
        const char* error;  // nullptr: within the bound
    } cases[] = {
        {"zeros, 120 MiB as text", 0, nullptr},
        {"255s, 240 MiB as text", 255, "IPC message is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> bytes(size, c.value);
        const auto side = std::make_shared<const SideBytes>(SideBytes{nullptr, {bytes}, message.token});
        const auto to_count = size_bytes_markers(message.text, *side);
        ASSERT_TRUE(to_count.has_value()) << to_count.error();
        ASSERT_NE(*to_count, nullptr);
        EXPECT_EQ(check_bytes_markers(message.text, *side).has_value(), c.error == nullptr);
        const auto owner = std::make_shared<const std::string>(message.payload);
        InvokePayload payload = InvokePayload::json_text(SharedText{owner, *owner}, side);
        payload.count_later(*to_count);
        for (int asked = 0; asked < 2; ++asked) {
            const Result<void> within = payload.bytes_within_bound();
            if (c.error == nullptr) {
                EXPECT_TRUE(within.has_value()) << within.error();
            } else {
                ASSERT_FALSE(within.has_value());
                EXPECT_EQ(within.error(), c.error);
            }
        }
        // Past the bound, the arguments read as null; within it they would be 60 million numbers.
        if (c.error != nullptr) {
            EXPECT_TRUE(payload.json().is_null());
        }
    }
}

// A marker is the exact text the page API writes and nothing else: the guard, the byte readers, the
// parse and the size of a value as JSON agree on that, so an object with the same members in any
// other form (which only a web process running other code could send, with the call's token) stays
// the object it is, however often it names a buffer; it is never made the array of that buffer.
TEST(PageMessage, AMarkerIsItsExactTextAndAnyOtherFormIsTheObjectItIs) {
    const std::string token = "1234567890-123-45";
    const std::vector<std::uint8_t> big(std::size_t{4} << 20, 0);
    const std::vector<std::uint8_t> small{1, 2, 3};
    const SideBytes side{nullptr, {big, small}, token};
    const std::string exact = R"({"__BYTES__":1,"token":")" + token + "\"}";
    const std::vector<std::string> forms = test::marker_look_alikes(token);
    std::string payload = "{";
    for (std::size_t i = 0; i < forms.size(); ++i)
        payload += "\"f" + std::to_string(i) + "\":" + forms[i] + ",";
    payload += "\"exact\":" + exact + "}";
    const std::string message = R"({"cmd":"c","payload":)" + payload + R"(,"token":")" + token + "\"}";

    // The guard counts the exact marker alone, and the value's size as JSON counts its array alone.
    EXPECT_TRUE(check_bytes_markers(message, side).has_value());
    EXPECT_EQ(page_json_size(payload, &side), payload.size() - exact.size() + std::string("[1,2,3]").size());
    for (const std::string& form : forms) {
        SCOPED_TRACE(form);
        EXPECT_EQ(side_bytes_of(form, &side), nullptr);
        EXPECT_EQ(page_json_size(form, &side), form.size());
        EXPECT_EQ(parse_page_json(form, &side), parse_outside_json(form));
        EXPECT_EQ(page_json_text(form, &side), std::nullopt);
    }
    EXPECT_EQ(side_bytes_of(exact, &side), &side.buffers[1]);
    // The text written with its markers as arrays is the text of that value; a form names nothing.
    EXPECT_EQ(parse_outside_json(*page_json_text(payload, &side)), parse_page_json(payload, &side));

    // The parse makes the exact marker its array and leaves every other form as its object.
    const auto owner = std::make_shared<const std::string>(payload);
    const InvokePayload invoke =
        InvokePayload::json_text(SharedText{owner, *owner}, std::make_shared<const SideBytes>(side));
    const Json& value = invoke.json();
    ASSERT_TRUE(value.is_object());
    EXPECT_EQ(value["exact"], Json::parse("[1,2,3]"));
    for (std::size_t i = 0; i < forms.size(); ++i) {
        SCOPED_TRACE(forms[i]);
        EXPECT_EQ(value["f" + std::to_string(i)], *parse_outside_json(forms[i]));
    }
}

// JSON.stringify writes a string that holds a lone UTF-16 surrogate with an escape of it, which no
// reader here takes: the refusal says so and where, instead of calling the message no object.
TEST(PageMessage, ALoneSurrogateIsNamedInTheRefusal) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"cmd":"c","payload":{"name":"a\ud800"}})",
         R"(IPC message has a lone UTF-16 surrogate in a string (\ud800 at byte 31))"},
        {R"({"cmd":"c","payload":{"name":"\udc00b"}})",
         R"(IPC message has a lone UTF-16 surrogate in a string (\udc00 at byte 30))"},
        {R"({"cmd":"c","payload":["\uD83D\u0041"]})",
         R"(IPC message has a lone UTF-16 surrogate in a string (\uD83D at byte 23))"},
        {R"({"cmd":"c\ud800"})", R"(IPC message has a lone UTF-16 surrogate in a string (\ud800 at byte 9))"},
        {R"({"cmd":"c","payload":{"name":"\ud83d\ude00"}})", nullptr},
        {R"({"cmd":"c","payload":{"name":"\x"}})", "IPC message is not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Result<PageMessage> message = split_page_message(c.text);
        if (c.error == nullptr) {
            EXPECT_TRUE(message.has_value()) << message.error();
        } else {
            ASSERT_FALSE(message.has_value());
            EXPECT_EQ(message.error(), c.error);
        }
    }
}

TEST(PageMessage, DeepPayloadsAreSplitAndOversizedMessagesRefusedBeforeReading) {
    const std::string deep = std::string(400'000, '[') + std::string(400'000, ']');
    const std::string text = R"({"cmd":"c","payload":)" + deep + "}";
    auto message = split_page_message(text);
    ASSERT_TRUE(message.has_value()) << message.error();
    EXPECT_EQ(message->payload_text, deep);

    // At the limit the text is read (and is no JSON); above it, it is not looked at.
    std::string large(kMaxPageMessage, ' ');
    EXPECT_EQ(split_page_message(large).error(), "IPC message is not a JSON object");
    large.push_back(' ');
    EXPECT_EQ(split_page_message(large).error(), "IPC message is too large");
}

TEST(OutsideJson, ParsesLikeTheInsertionOrderedParserButBoundsDepth) {
    // Same node as nlohmann's own parse, repeated keys included (first position, last value).
    static const char* const kSame[] = {
        R"({"b":1,"a":[true,null,-0,1.5e3,18446744073709551615,-9223372036854775808],"b":{"x":"\u00e9\ud83d\ude00"}})",
        R"([{},[],"",{"k":{"k":{"k":1}},"k":2}])",
        "  12  ",
        R"("\"\\\/\b\f\n\r\t")",
    };
    for (const char* text : kSame) {
        SCOPED_TRACE(text);
        auto parsed = parse_outside_json(text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->dump(), Json::parse(text).dump());
    }
    // Many members past the hashed size, each key twice.
    std::string many = "{";
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 1000; ++i)
            many += "\"k" + std::to_string(i) + "\":" + std::to_string(i * 2 + round) + ",";
    }
    many.back() = '}';
    EXPECT_EQ(parse_outside_json(many)->dump(), Json::parse(many).dump());

    static const struct {
        std::size_t depth;
        bool accepted;
    } depths[] = {{kMaxJsonDepth, true}, {kMaxJsonDepth + 1, false}, {150'000, false}};
    for (const auto& d : depths) {
        SCOPED_TRACE(d.depth);
        const std::string text = std::string(d.depth, '[') + std::string(d.depth, ']');
        EXPECT_EQ(parse_outside_json(text).has_value(), d.accepted);
        // The framework's own view of a page's arguments reads a refused text as null.
        EXPECT_EQ(InvokePayload::json_text(text).json().is_null(), !d.accepted);
    }
    for (const char* bad : {"", "{", "[1,]", "{\"a\":1} {}", "nul", "\"\\x\""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_outside_json(bad).has_value());
    }
}

}  // namespace
}  // namespace korvane::fw
