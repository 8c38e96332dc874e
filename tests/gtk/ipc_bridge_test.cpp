// The page API in a real webview, given by the program's web-process module and carried by its user
// messages: answers, rejections, byte payloads, events, channels, and frames (cross-origin, same-origin
// and srcdoc) that get no API of their own and, cross-origin, cannot reach the parent's.
#include "framework/gtk/ipc_bridge.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/json_bytes.h"
#include "base/json_text.h"
#include "base/sha256.h"
#include "commands/arguments.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/navigation_gate.h"
#include "framework/gtk/page_bytes_channel.h"
#include "framework/gtk/scheme_handler.h"
#include "framework/gtk/web_context.h"
#include "gtk/build_paths.h"
#include "gtk/framework_commands_only.h"
#include "gtk/gtk_test_support.h"
#include "support/marker_forms.h"
#include "support/temp_folder.h"
#include "support/unreadable_bytes.h"

namespace korvane::gtk {
namespace {

using testing::spin_until;

struct Received {
    std::string command;
    fw::InvokePayload::Kind kind;
    std::string json_text;
    Json json;
    std::vector<uint8_t> bytes;
    std::size_t side_buffers = 0;  // buffers that came beside the text
    // The priority of the main loop's source that handed the call on: a call read on a worker waits
    // for its turn at idle priority; one taken as it arrives comes with WebKit's, which is higher.
    gint priority = 0;
};

class IpcBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::init_gtk_once();
        m_home.emplace(m_dir.path() / "home");
        auto context =
            create_web_context({(m_dir.path() / "data").string(), (m_dir.path() / "cache").string()});
        ASSERT_TRUE(context.has_value()) << context.error();
        m_context = *context;
        // The module that gives pages the API comes with the gate, as in the program.
        auto gate = NavigationGate::start(m_context, "net.korvane.ipc-test");
        ASSERT_TRUE(gate.has_value()) << gate.error();
        m_gate = std::move(*gate);
        register_scheme(m_context, "korvane", SchemeSecurity::SecureCorsEnabled,
                        [this](const SchemeCall& call) { return serve(call); });
        register_scheme(m_context, "korvane-foreign", SchemeSecurity::Plain,
                        [this](const SchemeCall& call) { return serve(call); });
        m_view = create_web_view(m_context);
        g_object_ref_sink(m_view);
        install_ipc(
            m_view,
            [this](Result<fw::IpcRequest> request, std::unique_ptr<fw::IpcReply> reply) {
                if (!request.has_value()) {
                    reply->reject(Json(request.error()).dump());
                    return;
                }
                handle(*request, std::move(reply));
            },
            m_limits);
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        gtk_widget_show_all(m_window);
    }

    void TearDown() override {
        if (m_window != nullptr) gtk_widget_destroy(m_window);
        if (m_view != nullptr) g_object_unref(m_view);
        m_gate.reset();
        if (m_context != nullptr) g_object_unref(m_context);
        m_home.reset();
    }

    SchemeAnswer serve(const SchemeCall& call) {
        auto page = m_pages.find(call.url);
        if (page == m_pages.end()) return {404, {{"Content-Type", "text/plain"}}, {}};
        return {200,
                {{"Content-Type", "text/html; charset=utf-8"}},
                std::vector<uint8_t>(page->second.begin(), page->second.end())};
    }

    void handle(const fw::IpcRequest& request, std::unique_ptr<fw::IpcReply> reply) {
        // As the framework reads it: byte markers become the arrays their bytes make.
        const fw::InvokePayload& payload = request.payload;
        const bool is_bytes = payload.is_bytes();
        const std::string text(is_bytes ? std::string_view() : payload.json_text());
        const fw::SideBytes* side = payload.side_bytes();
        const bool large = request.command == "hash" || request.command.starts_with("echo-bytes") ||
                           request.command == "count-buffers" || request.command == "hold";
        const Json json = !is_bytes && !large ? payload.json() : Json();
        GSource* source = g_main_current_source();
        m_received.push_back(
            {request.command, payload.kind(), large ? std::string() : text, json,
             is_bytes ? fw::Bytes(payload.bytes().begin(), payload.bytes().end()) : fw::Bytes(),
             side ? side->buffers.size() : 0, source != nullptr ? g_source_get_priority(source) : 0});
        // The argument readers of the command layer, as a command meets them.
        const commands::Payload arguments_payload =
            commands::Payload::borrow_text(is_bytes ? std::string_view() : payload.json_text(), side);
        const commands::Arguments arguments(request.command, arguments_payload);
        if (request.command == "hash" || request.command.starts_with("echo-bytes")) {
            auto data = arguments.bytes("data");
            if (!data) {
                reply->reject(Json(data.error()).dump());
            } else if (request.command == "hash") {
                Json answer{{"sha", sha256_hex(*data)}, {"size", data->size()}};
                if (auto forged = arguments.json("forged")) answer["forged"] = *forged;
                reply->resolve(answer.dump());
            } else if (request.command == "echo-bytes-text") {
                // A byte array inside ready-made text is sent as bytes too.
                reply->resolve(encode_byte_array(*data));
            } else {
                reply->resolve_bytes(*data);
            }
        } else if (request.command == "as-text") {
            auto read = arguments.text("small");
            reply->reject(Json(read ? std::string("read") : read.error()).dump());
        } else if (request.command == "echo") {
            reply->resolve(text);
        } else if (request.command == "record") {
            // A record answer with byte-array fields where a page may find them, and arrays that are
            // not such fields; "big" goes in a memfd.
            std::string record =
                R"({"bytes":[1,2,255],"done":false,"inner":{"body":[0],"name":"n","__proto__":[5]},)"
                R"("list":[[1,2],{"in":[3]}],"empty":[],"wide":[256],"twice":[1],"twice":"last","big":)";
            append_byte_array(record, std::vector<uint8_t>(100000, 7));
            record += '}';
            reply->resolve(std::move(record));
        } else if (request.command == "count-buffers") {
            // Each buffer i holds bytes of the value i % 256.
            std::size_t whole = 0;
            const auto& buffers = side ? side->buffers : decltype(side->buffers){};
            for (std::size_t i = 0; i < buffers.size(); ++i) {
                const auto value = static_cast<std::uint8_t>(i % 256);
                whole += std::all_of(buffers[i].begin(), buffers[i].end(),
                                     [value](std::uint8_t b) { return b == value; });
            }
            reply->resolve(Json{{"buffers", buffers.size()}, {"whole", whole}}.dump());
        } else if (request.command == "many-fields") {
            // A record with more byte fields of the memfd's size than one message can carry descriptors.
            // Field i holds bytes of the value i % 256. Its text doubles itself into place: a step per
            // byte in this unoptimised code took seconds of the main loop's turn.
            std::string record = "{";
            record.reserve(260 * (4 * kInlineBytesLimit + 16));
            for (int i = 0; i < 260; ++i) {
                if (i > 0) record += ',';
                record += "\"f" + std::to_string(i) + "\":[";
                const std::size_t start = record.size();
                record += std::to_string(i % 256) + ',';
                const std::size_t whole = (record.size() - start) * kInlineBytesLimit;
                while (record.size() - start < whole)
                    record.append(record, start,
                                  std::min(record.size() - start, whole - (record.size() - start)));
                record.back() = ']';
            }
            record += '}';
            reply->resolve(std::move(record));
        } else if (request.command == "empty-fields") {
            // A record of `count` empty byte arrays.
            std::string record = "{";
            for (std::size_t i = 0; i < json.value("count", std::size_t{0}); ++i)
                record += (i > 0 ? ",\"f" : "\"f") + std::to_string(i) + "\":[]";
            record += '}';
            reply->resolve(std::move(record));
        } else if (request.command == "fail") {
            reply->reject(Json("nope").dump());
        } else if (request.command == "bytes") {
            reply->resolve(encode_byte_array(payload.bytes()));
        } else if (request.command == "hold") {
            m_held.push_back(std::move(reply));
        } else if (request.command == "subscribe") {
            m_channel_id = json.at("channel").at("__CHANNEL__");
            reply->resolve("null");
        } else {
            reply->resolve("null");
        }
    }

    const Received* find(const std::string& command) const {
        for (const auto& r : m_received) {
            if (r.command == command) return &r;
        }
        return nullptr;
    }

    void load(const std::string& url) { webkit_web_view_load_uri(m_view, url.c_str()); }

    test::TempFolder m_dir{"korvane-gtk"};
    std::optional<testing::PrivateHome> m_home;
    WebKitWebContext* m_context = nullptr;
    std::unique_ptr<NavigationGate> m_gate;
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_window = nullptr;
    std::map<std::string, std::string> m_pages;
    std::vector<Received> m_received;
    std::vector<std::unique_ptr<fw::IpcReply>> m_held;  // answered by the test
    Json m_channel_id;
    PendingLimits m_limits;
};

TEST_F(IpcBridgeTest, InvokeResolvesRejectsAndCarriesBytes) {
    m_pages["korvane://localhost/index.html"] = R"(<!doctype html><script>
      (async () => {
        const k = window.__KORVANE__;
        const echoed = await k.invoke("echo", {text: "a\u2028b", n: 7}, {headers: {"X-Test": "1"}});
        let rejected = null;
        try { await k.invoke("fail", {}); } catch (e) { rejected = e; }
        const fromArray = await k.invoke("bytes", [0, 1, 255]);
        const fromBuffer = await k.invoke("bytes", new Uint8Array([9, 8]).buffer);
        let badBytes = null;
        try { await k.invoke("bytes", [256]); } catch (e) { badBytes = typeof e; }
        await k.invoke("report", {echoed, rejected, fromArray, fromBuffer, badBytes});
      })();
    </script>)";
    load("korvane://localhost/index.html");
    ASSERT_TRUE(spin_until([&] { return find("report") != nullptr; }));

    // The arguments arrive as the page's own JSON text; the headers are not passed on.
    const Received* echo = find("echo");
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->json_text, "{\"text\":\"a\u2028b\",\"n\":7}");
    const Received* bytes = find("bytes");
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes->kind, fw::InvokePayload::Kind::Bytes);
    EXPECT_EQ(bytes->bytes, (std::vector<uint8_t>{0, 1, 255}));

    const Json& report = find("report")->json;
    EXPECT_EQ(report["echoed"], Json::parse(R"({"text":"a\u2028b","n":7})"));
    EXPECT_EQ(report["rejected"], "nope");
    EXPECT_EQ(report["fromArray"], Json::parse("[0,1,255]"));
    EXPECT_EQ(report["fromBuffer"], Json::parse("[9,8]"));
    EXPECT_EQ(report["badBytes"], "string");
}

TEST_F(IpcBridgeTest, TypedArraysTravelBesideTheTextAndReadAsTheArraysTheyMake) {
    m_pages["korvane://localhost/typed.html"] = R"(<!doctype html><script>
      (async () => {
        const k = window.__KORVANE__;
        const base = new Uint8Array([9, 9, 9, 1, 2, 3, 4, 9]);
        await k.invoke("args", {
          small: new Uint8Array([1, 2, 3]), view: new Uint8Array(base.buffer, 3, 4),
          buffer: new Uint8Array([5]).buffer, nested: [{deep: new DataView(new Uint8Array([6, 7]).buffer)}],
          wide: new Uint16Array([258]), plain: [1, 2], text: "t", empty: new Uint8Array(0),
          big: new Uint8Array(300000).fill(7)});
        let refusal = null;
        try { await k.invoke("as-text", {small: new Uint8Array([1, 2, 3])}); } catch (e) { refusal = e; }
        let plainRefusal = null;
        try { await k.invoke("as-text", {small: [1, 2, 3]}); } catch (e) { plainRefusal = e; }
        const whole = await k.invoke("bytes", new Uint8Array([4, 5, 6]));
        const asBytes = await k.invoke("echo-bytes", {data: new Uint8Array([8, 9])}, {bytes: true});
        const into = new Uint8Array(16);
        const filled = await k.invoke("echo-bytes", {data: new Uint8Array([1, 2, 3])}, {into: into.subarray(5)});
        const small = await k.invoke("echo-bytes", {data: new Uint8Array([1, 2, 3])}, {into: new Uint8Array(2)});
        const notBytes = await k.invoke("echo", {x: 1}, {bytes: true});
        const fromText = await k.invoke("echo-bytes-text", {data: new Uint8Array([8, 9])}, {bytes: true});
        const unasked = await k.invoke("echo-bytes", {data: new Uint8Array([8, 9])});
        await k.invoke("report", {
          refusal, plainRefusal, whole,
          asBytes: [asBytes instanceof Uint8Array, Array.from(asBytes)],
          filled: [filled.buffer === into.buffer, filled.byteOffset, Array.from(filled), Array.from(into)],
          small: [small instanceof Uint8Array, Array.from(small)], notBytes,
          fromText: [fromText instanceof Uint8Array, Array.from(fromText)], unasked});
      })();
    </script>)";
    load("korvane://localhost/typed.html");
    ASSERT_TRUE(spin_until([&] { return find("report") != nullptr; }));

    const Received* args = find("args");
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(args->side_buffers, 7u);
    Json expected = Json::parse(R"({"small":[1,2,3],"view":[1,2,3,4],"buffer":[5],"nested":[{"deep":[6,7]}],
                                    "wide":[2,1],"plain":[1,2],"text":"t","empty":[]})");
    expected["big"] = Json(std::vector<uint8_t>(300000, 7));
    EXPECT_TRUE(args->json == expected) << args->json_text.substr(0, 400);

    const Json& report = find("report")->json;
    // A reader that wants something else refuses the bytes exactly as it refuses a number[].
    EXPECT_EQ(report["refusal"], report["plainRefusal"]);
    EXPECT_NE(report["refusal"], "read");
    EXPECT_EQ(find("bytes")->kind, fw::InvokePayload::Kind::Bytes);
    EXPECT_EQ(find("bytes")->bytes, (std::vector<uint8_t>{4, 5, 6}));
    EXPECT_EQ(report["whole"], Json::parse("[4,5,6]"));
    EXPECT_EQ(report["asBytes"], Json::parse("[true,[8,9]]"));
    // Filled in place: a view of the page's own buffer where its array starts.
    EXPECT_EQ(report["filled"], Json::parse("[true,5,[1,2,3],[0,0,0,0,0,1,2,3,0,0,0,0,0,0,0,0]]"));
    // Too small a buffer to fill: a new array.
    EXPECT_EQ(report["small"], Json::parse("[true,[1,2,3]]"));
    EXPECT_EQ(report["notBytes"], Json::parse(R"({"x":1})"));
    EXPECT_EQ(report["fromText"], Json::parse("[true,[8,9]]"));
    // Without the option a byte answer is the number[] it always was.
    EXPECT_EQ(report["unasked"], Json::parse("[8,9]"));
}

TEST_F(IpcBridgeTest, ARecordAnswersByteFieldsAsUint8ArraysOnlyWhenAsked) {
    m_pages["korvane://localhost/record.html"] = R"(<!doctype html><script>
      (async () => {
        const k = window.__KORVANE__;
        // Each value as a page sees it: a Uint8Array as {u8: [...]}, anything else as it stands.
        const shape = (v) => v instanceof Uint8Array ? {u8: Array.from(v)} :
            Array.isArray(v) ? v.map(shape) :
            v !== null && typeof v === "object"
                ? Object.fromEntries(Object.keys(v).map((key) => [key, shape(v[key])])) : v;
        const describe = (r) => {
          const big = r.big;
          delete r.big;
          return {shape: shape(r), big: [big instanceof Uint8Array, big.length, big[0], big[99999]],
                  protoOwn: Object.prototype.hasOwnProperty.call(r.inner, "__proto__"),
                  protoKept: Object.getPrototypeOf(r.inner) === Object.prototype};
        };
        const asked = describe(await k.invoke("record", {}, {bytes: true}));
        const unasked = describe(await k.invoke("record", {}));
        await k.invoke("report", {asked, unasked});
      })();
    </script>)";
    load("korvane://localhost/record.html");
    ASSERT_TRUE(spin_until([&] { return find("report") != nullptr; }));
    const Json& report = find("report")->json;

    // Every byte-array member of an object outside arrays, empty ones included; arrays inside arrays,
    // arrays of other numbers and a member given twice (the last counts) stay as they are.
    EXPECT_EQ(report["asked"]["shape"], Json::parse(R"({"bytes":{"u8":[1,2,255]},"done":false,
        "inner":{"body":{"u8":[0]},"name":"n","__proto__":{"u8":[5]}},"list":[[1,2],{"in":[3]}],
        "empty":{"u8":[]},"wide":[256],"twice":"last"})"));
    EXPECT_EQ(report["asked"]["big"], Json::parse("[true,100000,7,7]"));
    // Without the option the same record, byte for byte as the arrays it always had.
    EXPECT_EQ(report["unasked"]["shape"], Json::parse(R"({"bytes":[1,2,255],"done":false,
        "inner":{"body":[0],"name":"n","__proto__":[5]},"list":[[1,2],{"in":[3]}],
        "empty":[],"wide":[256],"twice":"last"})"));
    EXPECT_EQ(report["unasked"]["big"], Json::parse("[false,100000,7,7]"));
    // "__proto__" is a member of its own either way, never the object's prototype.
    for (const char* side : {"asked", "unasked"}) {
        EXPECT_EQ(report[side]["protoOwn"], true) << side;
        EXPECT_EQ(report[side]["protoKept"], true) << side;
    }
}

TEST_F(IpcBridgeTest, ThirtyTwoMebibytesGoThroughACommandAndBackUnchanged) {
    m_pages["korvane://localhost/big.html"] = R"(<!doctype html><script>
      (async () => {
        const k = window.__KORVANE__;
        const hex = async (bytes) => Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", bytes)),
                                                (b) => b.toString(16).padStart(2, "0")).join("");
        try {
          const data = new Uint8Array(32 << 20);
          for (let i = 0; i < data.length; i += 65536) crypto.getRandomValues(data.subarray(i, i + 65536));
          const into = new Uint8Array(data.length);
          const hashed = await k.invoke("hash", {data});
          const back = await k.invoke("echo-bytes", {data}, {into});
          await k.invoke("report", {sent: await hex(data), hashed, back: await hex(back), size: back.length,
                                    inPlace: back.buffer === into.buffer});
        } catch (e) {
          await k.invoke("report", {error: String(e)});
        }
      })();
    </script>)";
    load("korvane://localhost/big.html");
    ASSERT_TRUE(spin_until([&] { return find("report") != nullptr; }, std::chrono::seconds(50)));
    const Json& report = find("report")->json;
    ASSERT_FALSE(report.contains("error")) << report["error"];
    EXPECT_EQ(report["hashed"]["size"], 32u << 20);
    EXPECT_EQ(report["hashed"]["sha"], report["sent"]);
    EXPECT_EQ(report["back"], report["sent"]);
    EXPECT_EQ(report["size"], 32u << 20);
    EXPECT_EQ(report["inPlace"], true);
}

TEST_F(IpcBridgeTest, FramesGetNoApiAndACrossOriginFrameCannotReachTheParents) {
    // Each frame tries every path it could reach: the parent's API, the handler and API objects in its
    // own globals, a message to the parent. It then tells the top page what it saw; the top page
    // reports that, and nothing but the top page's own commands may arrive.
    m_pages["korvane://localhost/host.html"] = R"(<!doctype html>
      <iframe src="korvane-foreign://elsewhere/frame.html"></iframe>
      <iframe src="korvane://localhost/same.html"></iframe>
      <iframe srcdoc="<script>parent.postMessage({probe: {frame: 'srcdoc', api: typeof window.__KORVANE__,
                       dispatch: typeof window.__KORVANE_DISPATCH__}}, '*')</script>"></iframe>
      <script>
        const probes = [];
        window.addEventListener("message", (e) => {
          if (!e.data || !e.data.probe) return;
          probes.push(e.data.probe);
          if (probes.length === 3) window.__KORVANE__.invoke("frame-report", {probes});
        });
      </script>)";
    const std::string probe_script = R"(
        const probe = {
          frame: FRAME,
          api: typeof window.__KORVANE__,
          dispatch: typeof window.__KORVANE_DISPATCH__,
          handler: typeof (window.webkit && window.webkit.messageHandlers &&
                           window.webkit.messageHandlers.korvane),
          parent: "blocked",
        };
        try {
          parent.__KORVANE__.invoke("evil", {}).catch(() => {});
          probe.parent = "reached";
        } catch (e) {
          probe.parent = e.name;
        }
        parent.postMessage('{"cmd":"evil","kind":"json","payload":{}}', "*");
        parent.postMessage({probe}, "*");
    )";
    auto frame_page = [&](const std::string& name) {
        std::string script = probe_script;
        script.replace(script.find("FRAME"), 5, "\"" + name + "\"");
        return "<!doctype html><script>" + script + "</script>";
    };
    m_pages["korvane-foreign://elsewhere/frame.html"] = frame_page("foreign");
    m_pages["korvane://localhost/same.html"] = frame_page("same");
    load("korvane://localhost/host.html");
    ASSERT_TRUE(spin_until([&] { return find("frame-report") != nullptr; }));
    std::map<std::string, Json> probes;
    for (const Json& probe : find("frame-report")->json["probes"])
        probes[probe["frame"]] = probe;
    ASSERT_EQ(probes.size(), 3u);
    for (const auto& [frame, probe] : probes) {
        SCOPED_TRACE(frame);
        EXPECT_EQ(probe["api"], "undefined");
        EXPECT_EQ(probe["dispatch"], "undefined");
    }
    EXPECT_EQ(probes["foreign"]["handler"], "undefined");
    EXPECT_EQ(probes["foreign"]["parent"], "SecurityError");
    // A same-origin frame may use its parent's API like the page itself: that call is the page's.
    EXPECT_EQ(probes["same"]["parent"], "reached");
    int evil = 0;
    for (const auto& r : m_received)
        evil += r.command == "evil";
    EXPECT_EQ(evil, 1);
    EXPECT_EQ(m_received.size(), 2u);
}

TEST_F(IpcBridgeTest, AnAnswerNeverReachesALaterPageOfTheView) {
    // Both pages make the same first call, so an answer could only be told apart by its document.
    m_pages["korvane://localhost/first.html"] = R"(<!doctype html><script>
      window.__KORVANE__.invoke("hold", {}).then((v) => window.__KORVANE__.invoke("first-got", {v}));
      window.__KORVANE__.invoke("leave", {}).then(() => { location.href = "second.html"; });
    </script>)";
    m_pages["korvane://localhost/second.html"] = R"(<!doctype html><script>
      window.__KORVANE__.invoke("hold", {}).then((v) => window.__KORVANE__.invoke("second-got", {v}));
    </script>)";
    load("korvane://localhost/first.html");
    ASSERT_TRUE(spin_until([&] { return m_held.size() == 2; }));
    m_held[0]->resolve(R"("for the first page")");
    m_held[1]->resolve(R"("for the second page")");
    ASSERT_TRUE(spin_until([&] { return find("second-got") != nullptr; }));
    EXPECT_EQ(find("second-got")->json["v"], "for the second page");
    EXPECT_EQ(find("first-got"), nullptr);
}

TEST_F(IpcBridgeTest, EventsAndChannelMessagesReachThePage) {
    m_pages["korvane://localhost/events.html"] = R"(<!doctype html><script>
      (async () => {
        const k = window.__KORVANE__;
        const unlisten = await k.event.listen("ping", (e) => k.invoke("got-event", e));
        await k.event.listen("gone", (e) => k.invoke("got-gone", e));
        unlisten.name;
        const channel = new k.Channel();
        channel.onmessage = (m) => k.invoke("got-channel", {m});
        await k.invoke("subscribe", {channel});
        await k.invoke("ready", {});
      })();
    </script>)";
    load("korvane://localhost/events.html");
    ASSERT_TRUE(spin_until([&] { return find("ready") != nullptr; }));
    ASSERT_TRUE(m_channel_id.is_number_integer());

    const Json payload = Json::parse(R"({"text":"line\u2028sep\u2029end","__proto__":{"x":1}})");
    const auto channel = m_channel_id.get<uint64_t>();
    run_page_script(m_view, event_dispatch_script("ping", payload.dump()));
    run_page_script(m_view, channel_dispatch_script(channel, "1"));
    run_page_script(m_view, channel_dispatch_script(channel, "2"));
    ASSERT_TRUE(spin_until([&] {
        int channel_messages = 0;
        for (const auto& r : m_received)
            channel_messages += r.command == "got-channel";
        return find("got-event") != nullptr && channel_messages == 2;
    }));
    EXPECT_EQ(find("got-event")->json, (Json{{"event", "ping"}, {"payload", payload}}));
    std::vector<Json> messages;
    for (const auto& r : m_received) {
        if (r.command == "got-channel") messages.push_back(r.json["m"]);
    }
    EXPECT_EQ(messages, (std::vector<Json>{1, 2}));
    EXPECT_EQ(find("got-gone"), nullptr);
}

// An event that a page emitted reaches the page as its message's text, in the message's file when it
// is large: the listener gets the payload and the source whole (a line separator, a "__proto__" key,
// non-ASCII text, 200 KB of it), and a page that has not run the events before it is sent no more
// than the bound, until it has.
TEST_F(IpcBridgeTest, APagesEventReachesTheListenerWholeAsText) {
    m_pages["korvane://localhost/page-events.html"] = R"(<!doctype html><script>
      (async () => {
        const k = window.__KORVANE__;
        await k.event.listen("page:one", (e) => k.invoke("heard-one", e));
        await k.event.listen("page:big", (e) => k.invoke("heard-big", {size: e.payload.length}));
        await k.invoke("ready", {});
      })();
    </script>)";
    load("korvane://localhost/page-events.html");
    ASSERT_TRUE(spin_until([&] { return find("ready") != nullptr; }));

    const std::string text = std::string(200000, 'y') + "\u00e9 \u2028 \u4e2d \U0001F600";
    const Json payload{{"text", text}, {"__proto__", {{"x", 1}}}, {"n", {1, 2, 3}}};
    const std::string source = R"({"window":"other","origin":"korvane://localhost"})";
    EXPECT_TRUE(send_page_event(m_view, "page:unheard", payload.dump(), source));
    EXPECT_TRUE(send_page_event(m_view, "page:one", payload.dump(), source));
    ASSERT_TRUE(spin_until([&] { return find("heard-one") != nullptr; }));
    EXPECT_EQ(find("heard-one")->json,
              (Json{{"event", "page:one"}, {"payload", payload}, {"source", Json::parse(source)}}));

    // 1.5 MB each: the second waits for the first to have run, and is refused until then.
    const std::string big = Json(std::string(1500000, 'z')).dump();
    EXPECT_TRUE(send_page_event(m_view, "page:big", big, source));
    EXPECT_FALSE(send_page_event(m_view, "page:big", big, source));
    ASSERT_TRUE(spin_until([&] { return find("heard-big") != nullptr; }));
    ASSERT_TRUE(spin_until([&] { return send_page_event(m_view, "page:big", big, source); }));
    ASSERT_TRUE(spin_until([&] {
        return std::count_if(m_received.begin(), m_received.end(),
                             [](const Received& r) { return r.command == "heard-big"; }) == 2;
    }));
    EXPECT_EQ(find("heard-big")->json["size"], 1500000);
}

// The scripts as the page's dispatcher reads them, written the plain way: the message's whole JSON
// text first, then quoted into the call.
std::string whole_message_script(const std::string& message) {
    std::string script = "window.__KORVANE_DISPATCH__&&window.__KORVANE_DISPATCH__(";
    append_json_string(script, message, JsonQuoting::Script);
    return script + ");";
}
std::string whole_event_script(const std::string& event, const std::string& payload,
                               const std::string& source) {
    std::string message =
        R"({"kind":"event","event":)" + json_string_literal(event) + R"(,"payload":)" + payload;
    if (!source.empty()) message += R"(,"source":)" + source;
    return whole_message_script(message + "}");
}

// An event's and a channel message's dispatch scripts are written in one pass, each piece of the
// message escaped straight into the script: the same script, byte for byte, as the message's text
// written whole and then quoted, whatever the payload holds.
TEST(PageDispatchScript, OnePassIsTheScriptOfTheWholeMessage) {
    const std::string payloads[] = {
        R"({"text":"plain"})",
        R"("quotes \" and backslashes \\ and \n escapes")",
        "\"line\u2028sep\u2029end and raw \xE2\x80\xA8 \xE2\x80\xA9\"",
        R"({"html":"</script><script>alert(1)</script>"})",
        R"({"lone":"\ud800","pair":"\ud83d\ude00"})",
        R"({"__proto__":{"polluted":true}})",
        "\"non-ASCII \xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\"",
        "\"bytes that are no UTF-8: \xFF \xC3 \xE2\x80\"",
        "\"\xE2\x80",  // a sequence cut at the payload's end, where the message's own text follows
        "null",
        "",
    };
    const std::string sources[] = {"", R"({"window":"main","origin":"korvane://localhost"})"};
    const std::string events[] = {"ping", "page:a\"b\u2028", "\xE2\x80"};
    for (const auto& payload : payloads) {
        for (const auto& source : sources) {
            for (const auto& event : events) {
                SCOPED_TRACE(::testing::Message() << event << " | " << payload << " | " << source);
                const std::string one_pass = event_dispatch_script(event, payload, source);
                EXPECT_EQ(one_pass, whole_event_script(event, payload, source));
            }
        }
        EXPECT_EQ(channel_dispatch_script(7, payload),
                  whole_message_script(R"({"kind":"channel","id":7,"message":)" + payload + "}"));
    }
}

// Only the page API writes the markers of bytes beside the text, with a token of the call that no page
// code sees (not even a toJSON on Object.prototype, which JSON.stringify calls with every object that
// has no toJSON of its own): the page's own objects that look like markers arrive as they are, and a
// call that names its one large buffer 64 times by hand is not made 64 times larger.
TEST_F(IpcBridgeTest, APagesOwnObjectsNeverStandForBytes) {
    m_pages["korvane://localhost/forged.html"] = R"(<!doctype html><script>
      (async () => {
        const k = window.__KORVANE__;
        const seen = [];
        const guess = {__BYTES__: 0, token: "0-0-0-0"};
        Object.prototype.toJSON = function () {
          if (this !== guess && typeof this.token === "string") seen.push(this.token);
          return this;
        };
        await k.invoke("args", {user: {__BYTES__: 0}, file: new Uint8Array([1, 2, 3]), guess,
                                list: [{__BYTES__: 0}]});
        await k.invoke("bytes", new Uint8Array([4, 5]));
        delete Object.prototype.toJSON;
        const forged = Array.from({length: 64}, () => ({__BYTES__: 0}));
        const started = performance.now();
        const big = await k.invoke("hash", {data: new Uint8Array(1 << 20).fill(1), forged});
        await k.invoke("report", {seen, forged: big.forged, size: big.size, ms: performance.now() - started});
      })();
    </script>)";
    load("korvane://localhost/forged.html");
    ASSERT_TRUE(spin_until([&] { return find("report") != nullptr; }));
    const Received* args = find("args");
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(args->side_buffers, 1u);
    EXPECT_EQ(args->json, Json::parse(R"({"user":{"__BYTES__":0},"file":[1,2,3],
                                          "guess":{"__BYTES__":0,"token":"0-0-0-0"},"list":[{"__BYTES__":0}]})"));
    ASSERT_NE(find("bytes"), nullptr);
    EXPECT_EQ(find("bytes")->bytes, (std::vector<uint8_t>{4, 5}));
    const Json& report = find("report")->json;
    EXPECT_EQ(report["seen"], Json::array());
    EXPECT_EQ(report["size"], 1u << 20);
    EXPECT_EQ(report["forged"], Json(std::vector<Json>(64, Json::parse(R"({"__BYTES__":0})"))));
}

// The kernel drops a message that carries more descriptors than SCM_MAX_FD (253) without a word, so
// the bytes of many large buffers must not need a descriptor each: such a call, and such an answer,
// still settles with every byte in place.
TEST_F(IpcBridgeTest, ManyLargeBuffersGoEitherWayInOneCall) {
    m_pages["korvane://localhost/many.html"] = R"(<!doctype html><script>
      (async () => {
        const k = window.__KORVANE__;
        const many = Array.from({length: 260}, (_, i) => new Uint8Array(65536).fill(i % 256));
        let sent = null;
        try { sent = await k.invoke("count-buffers", {many}); } catch (e) { sent = String(e); }
        let back = null;
        try {
          const r = await k.invoke("many-fields", {}, {bytes: true});
          const keys = Object.keys(r);
          back = {fields: keys.length, whole: keys.filter((key, i) => r[key] instanceof Uint8Array &&
              r[key].length === 65536 && r[key].every((b) => b === i % 256)).length};
        } catch (e) { back = String(e); }
        await k.invoke("report", {sent, back});
      })();
    </script>)";
    load("korvane://localhost/many.html");
    // The answer (60 MB of text) is built and read in one turn of the main loop, about 4 s of CPU,
    // which a machine loaded at three times its cores stretches to half a minute.
    ASSERT_TRUE(spin_until([&] { return find("report") != nullptr; }, std::chrono::seconds(180)));
    const Json& report = find("report")->json;
    EXPECT_EQ(report["sent"], Json::parse(R"({"buffers":260,"whole":260})"));
    EXPECT_EQ(report["back"], Json::parse(R"({"fields":260,"whole":260})"));
}

// A call carries at most kMaxBuffers typed arrays beside its text: the page API refuses one more
// before anything is sent, with the words the web-process module and the UI process use too. An
// answer with more byte-array fields than that comes as JSON, its arrays as number arrays.
TEST_F(IpcBridgeTest, ACallCarriesABoundedNumberOfBuffersEitherWay) {
    m_pages["korvane://localhost/bound.html"] = R"(<!doctype html><script>
      (async () => {
        const k = window.__KORVANE__;
        const sent = async (count) => {
          const many = Array.from({length: count}, () => new Uint8Array(0));
          try { return await k.invoke("count-buffers", {many}); } catch (e) { return e; }
        };
        const back = async (count) => {
          const fields = Object.values(await k.invoke("empty-fields", {count}, {bytes: true}));
          return {fields: fields.length, bytes: fields.filter((f) => f instanceof Uint8Array).length};
        };
        const outcomes = {bound: await sent(4096), over: await sent(4097), many: await sent(200000)};
        k.invoke("report", await Promise.all([back(4096), back(4097)]).then(
            ([backBound, backOver]) => ({...outcomes, backBound, backOver}), (e) => ({error: String(e)})));
      })();
    </script>)";
    load("korvane://localhost/bound.html");
    // A hang's bound: a page that builds 200,000 arrays takes its web process a while on a crowded
    // machine.
    ASSERT_TRUE(spin_until([&] { return find("report") != nullptr; }, std::chrono::seconds(90)));
    const Json& report = find("report")->json;
    ASSERT_FALSE(report.contains("error")) << report["error"];
    EXPECT_EQ(kMaxBuffers, 4096u);
    EXPECT_EQ(report["bound"], Json::parse(R"({"buffers":4096,"whole":4096})"));
    EXPECT_EQ(report["over"], too_many_buffers());
    EXPECT_EQ(report["many"], too_many_buffers());
    EXPECT_EQ(report["backBound"], Json::parse(R"({"fields":4096,"bytes":4096})"));
    EXPECT_EQ(report["backOver"], Json::parse(R"({"fields":4097,"bytes":0})"));
    // The calls beyond the bound never reached this process.
    std::size_t counted = 0;
    for (const Received& received : m_received)
        counted += received.command == "count-buffers" ? 1 : 0;
    EXPECT_EQ(counted, 1u);
}

// A call whose text is 64 KiB or more sends its text in the message's file, not in the message: the
// view receives a small message (WebKit copies a message's body on this process's main thread), and
// the call is answered whole, with its buffers (in the file beside the text, or inline) in place.
TEST_F(IpcBridgeTest, ALargeCallsTextTravelsInItsFileAndIsAnsweredWhole) {
    // Seen before the bridge's handler, which takes the message: an emission hook runs first.
    std::size_t largest_inline_text = 0;
    const guint signal = g_signal_lookup("user-message-received", WEBKIT_TYPE_WEB_VIEW);
    const gulong hook = g_signal_add_emission_hook(
        signal, 0,
        [](GSignalInvocationHint*, guint count, const GValue* values, gpointer data) -> gboolean {
            if (count < 2) return TRUE;
            auto* message = WEBKIT_USER_MESSAGE(g_value_get_object(&values[1]));
            GVariant* parameters = webkit_user_message_get_parameters(message);
            if (g_strcmp0(webkit_user_message_get_name(message), "korvane-page-call") == 0 &&
                parameters != nullptr && g_variant_n_children(parameters) > 1) {
                GVariant* text = g_variant_get_child_value(parameters, 1);
                auto& largest = *static_cast<std::size_t*>(data);
                largest = std::max<std::size_t>(largest, g_variant_get_size(text));
                g_variant_unref(text);
            }
            return TRUE;
        },
        &largest_inline_text, nullptr);
    m_pages["korvane://localhost/large.html"] = R"(<!doctype html><script>
      (async () => {
        const k = window.__KORVANE__;
        const big = "y".repeat(200000) + "\u00e9\u2028";
        try {
          const echoed = await k.invoke("echo", {text: big});
          const large = await k.invoke("hash", {data: new Uint8Array(300000).fill(7), pad: big});
          const small = await k.invoke("hash", {data: new Uint8Array([1, 2, 3]), pad: big});
          await k.invoke("report", {echoed: echoed.text === big, large: large.size, small: small.size});
        } catch (e) {
          await k.invoke("report", {error: String(e)});
        }
      })();
    </script>)";
    load("korvane://localhost/large.html");
    ASSERT_TRUE(spin_until([&] { return find("report") != nullptr; }));
    const Json& report = find("report")->json;
    ASSERT_FALSE(report.contains("error")) << report["error"];
    EXPECT_EQ(report, Json::parse(R"({"echoed":true,"large":300000,"small":3})"));
    g_signal_remove_emission_hook(signal, hook);
    // The calls' texts came in their files: what their messages carry of them is an entry's few bytes.
    EXPECT_GT(largest_inline_text, 0u);
    EXPECT_LT(largest_inline_text, std::size_t{1024});
}

// A call with 64 KiB or more of bytes beside a small text is read on a worker and handed on in its
// turn, as a call with a large text is: the guard that sizes its bytes never holds the main thread
// ahead of other views' calls. A small call is handed on as it arrives.
TEST_F(IpcBridgeTest, ACallWithLargeBytesIsReadOnAWorkerAsALargeTextIs) {
    m_pages["korvane://localhost/turns.html"] = R"(<!doctype html><script>
      (async () => {
        const k = window.__KORVANE__;
        await k.invoke("small", {data: new Uint8Array(16)});
        await k.invoke("in-file", {data: new Uint8Array(300000)});
        await k.invoke("whole", new Uint8Array(300000));
        await k.invoke("inline", {parts: Array.from({length: 8}, () => new Uint8Array(10000))});
        await k.invoke("text", {text: "x".repeat(100000)});
        await k.invoke("report", {});
      })();
    </script>)";
    load("korvane://localhost/turns.html");
    ASSERT_TRUE(spin_until([&] { return find("report") != nullptr; }));
    const struct {
        const char* command;
        bool in_turn;
    } cases[] = {{"small", false}, {"in-file", true}, {"whole", true}, {"inline", true}, {"text", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const Received* call = find(c.command);
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->priority == G_PRIORITY_DEFAULT_IDLE, c.in_turn) << call->priority;
    }
}

// Descriptors open in this process now.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Calls that wait for their answer hold no descriptor of this process: the bytes they carried are
// mapped, and the files that brought them are closed.
TEST_F(IpcBridgeTest, PendingCallsHoldNoDescriptors) {
    m_pages["korvane://localhost/pending.html"] = R"(<!doctype html><script>
      (async () => {
        const k = window.__KORVANE__;
        await k.invoke("ready", {});
        for (let i = 0; i < 20; i++) {
          k.invoke("hold", {parts: Array.from({length: 8}, () => new Uint8Array(65536))});
        }
      })();
    </script>)";
    load("korvane://localhost/pending.html");
    ASSERT_TRUE(spin_until([&] { return find("ready") != nullptr; }));
    const std::size_t before = open_descriptors();
    ASSERT_TRUE(spin_until([&] { return m_held.size() == 20; }));
    EXPECT_LT(open_descriptors(), before + 8);
    for (const auto& reply : m_held)
        reply->resolve("null");
}

// What the calls of one page that wait for their answer hold is bounded: beyond the number of calls a
// call is refused at once, and so it is beyond the bytes (its text and the bytes beside it); once a
// call is answered there is room again.
TEST_F(IpcBridgeTest, APageHoldsABoundedNumberOfPendingCalls) {
    // The refusal is shown in the title: no call could tell it while the page is at its bound.
    m_pages["korvane://localhost/many-pending.html"] = R"(<!doctype html><script>
      (async () => {
        const k = window.__KORVANE__;
        const held = Array.from({length: 1024}, () => k.invoke("hold", {}));
        try { await k.invoke("over", {}); } catch (e) { document.title = "refused: " + e; }
        await held[0];
        await k.invoke("after", {});
      })();
    </script>)";
    load("korvane://localhost/many-pending.html");
    const auto title = [&] {
        const char* text = webkit_web_view_get_title(m_view);
        return std::string(text != nullptr ? text : "");
    };
    ASSERT_TRUE(spin_until([&] { return !title().empty(); }));
    EXPECT_EQ(title(), "refused: IPC calls of this page that wait for an answer are too many (at most 1024)");
    EXPECT_EQ(m_held.size(), 1024u);
    EXPECT_EQ(find("over"), nullptr);
    m_held[0]->resolve("null");
    ASSERT_TRUE(spin_until([&] { return find("after") != nullptr; }));
    for (const auto& reply : m_held)
        reply->resolve("null");
}

class IpcBridgeSmallBoundTest : public IpcBridgeTest {
protected:
    IpcBridgeSmallBoundTest() { m_limits.bytes = 1 << 20; }
};

TEST_F(IpcBridgeSmallBoundTest, APageHoldsBoundedBytesInPendingCalls) {
    m_pages["korvane://localhost/bytes-pending.html"] = R"(<!doctype html><script>
      (async () => {
        const k = window.__KORVANE__;
        const first = k.invoke("hold", {data: new Uint8Array(600000)});
        const outcome = async (args) => {
          try { await k.invoke("over", args); return "taken"; } catch (e) { return e; }
        };
        const bytes = await outcome({data: new Uint8Array(600000)});
        const text = await outcome({text: "x".repeat(600000)});
        const small = await outcome({data: new Uint8Array(100000)});
        await k.invoke("report", {bytes, text, small});
        await first;
        await k.invoke("report-after", {after: await outcome({data: new Uint8Array(600000)})});
      })();
    </script>)";
    load("korvane://localhost/bytes-pending.html");
    ASSERT_TRUE(spin_until([&] { return find("report") != nullptr; }));
    const std::string refusal =
        "IPC calls of this page that wait for an answer hold too many bytes (at most 1 MiB)";
    EXPECT_EQ(find("report")->json, (Json{{"bytes", refusal}, {"text", refusal}, {"small", "taken"}}));
    ASSERT_EQ(m_held.size(), 1u);
    m_held[0]->resolve("null");
    ASSERT_TRUE(spin_until([&] { return find("report-after") != nullptr; }));
    EXPECT_EQ(find("report-after")->json["after"], "taken");
}

TEST(IpcRequest, ArgumentsAreAViewIntoTheMessageThatOutlivesTheCallersReference) {
    const std::string text = R"({"cmd":"c","kind":"json","payload":{"data":[1,2,3]},"headers":{}})";
    GBytes* message = g_bytes_new(text.data(), text.size());
    auto request = parse_ipc_request(message);
    gsize size = 0;
    const auto* chars = static_cast<const char*>(g_bytes_get_data(message, &size));
    g_bytes_unref(message);
    ASSERT_TRUE(request.has_value()) << request.error();
    // Inside the message's own buffer, not a copy; still readable once the caller's reference is gone.
    const std::string_view arguments = request->payload.json_text();
    EXPECT_GE(arguments.data(), chars);
    EXPECT_LE(arguments.data() + arguments.size(), chars + size);
    EXPECT_EQ(arguments, R"({"data":[1,2,3]})");
}

// What a web process that runs other code could send: markers with the call's token that name one
// buffer twice, or more bytes than the message could hold as number arrays, are refused before any
// reader looks at them: where the buffers' sizes decide, before the request is handed on; where only
// their digits do (41 MiB of 255s: 82 MiB of text at one digit a byte, 164 MiB at three), by the
// request's payload when asked, once its command is known.
TEST(IpcRequest, MarkersNamingABufferTwiceOrTooManyBytesAreRefused) {
    const std::string token = "1234567890-123-45";
    const std::string marker = R"({"__BYTES__":0,"token":")" + token + "\"}";
    const std::vector<uint8_t> small{1, 2, 3};
    const std::vector<uint8_t> high(std::size_t{41} << 20, 255);
    const struct {
        const char* what;
        std::string payload;
        std::span<const uint8_t> buffer;
        const char* error;  // nullptr: read
    } cases[] = {
        {"named once", R"({"data":)" + marker + "}", small, nullptr},
        {"named twice", R"({"data":)" + marker + R"(,"again":)" + marker + "}", small,
         "IPC bytes are named more than once"},
        {"beyond the bound as text", R"({"data":)" + marker + "}", high, "IPC message is too large"},
        {"a byte payload named twice", marker, small, "IPC bytes are named more than once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool whole = c.payload == marker;
        const std::string text = std::string(R"({"cmd":"c","kind":")") + (whole ? "bytes" : "json") +
                                 R"(","payload":)" + c.payload + (whole ? R"(,"again":)" + marker : "") +
                                 R"(,"token":")" + token + "\"}";
        GBytes* message = g_bytes_new(text.data(), text.size());
        auto request = parse_ipc_request(message, fw::SideBytes{nullptr, {c.buffer}, {}});
        g_bytes_unref(message);
        const Result<void> taken =
            request ? request->payload.bytes_within_bound() : Result<void>(Err(request.error()));
        if (c.error == nullptr) {
            ASSERT_TRUE(taken.has_value()) << taken.error();
            ASSERT_NE(request->payload.side_bytes(), nullptr);
            EXPECT_EQ(request->payload.side_bytes()->token, token);
        } else {
            ASSERT_FALSE(taken.has_value());
            EXPECT_EQ(taken.error(), c.error);
            // Read, and left to count, only where the digits decide.
            EXPECT_EQ(request.has_value(), c.buffer.size() == high.size());
        }
    }
}

// A call's bytes are neither read nor copied before its command is known: the guard sizes them
// without reading them, and a byte payload is handed on where it came. These bytes cannot be read at
// all: a read ends the process the request is parsed in.
TEST(IpcRequest, BytesBesideTheTextAreNeitherReadNorCopiedBeforeTheCommandIsKnown) {
    const std::string token = "1234567890-123-45";
    const std::string marker = R"({"__BYTES__":0,"token":")" + token + "\"}";
    const test::UnreadableBytes bytes(std::size_t{32} << 20);
    ASSERT_TRUE(bytes.mapped());
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"an argument",
         R"({"cmd":"unknown","kind":"json","payload":{"data":)" + marker + R"(},"token":")" + token + "\"}"},
        {"the whole payload",
         R"({"cmd":"unknown","kind":"bytes","payload":)" + marker + R"(,"token":")" + token + "\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                GBytes* message = g_bytes_new(c.text.data(), c.text.size());
                auto request = parse_ipc_request(message, fw::SideBytes{nullptr, {bytes.bytes()}, {}});
                g_bytes_unref(message);
                const std::uint8_t* at = nullptr;
                if (request && request->payload.is_bytes()) {
                    at = request->payload.bytes().data();
                } else if (request && request->payload.side_bytes() != nullptr) {
                    at = request->payload.side_bytes()->buffers[0].data();
                }
                std::exit(at == bytes.bytes().data() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(IpcRequest, ABytePayloadIsReadAsPaddedBase64AndNothingElse) {
    const struct {
        const char* payload;
        std::optional<std::vector<uint8_t>> bytes;  // none: refused
    } cases[] = {
        {"AQL/", std::vector<uint8_t>{1, 2, 255}},
        {"", std::vector<uint8_t>{}},
        {"AQL", std::nullopt},
        {"AQ*/", std::nullopt},
        {"AQ L/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const std::string text = std::string(R"({"cmd":"c","kind":"bytes","payload":")") + c.payload + "\"}";
        GBytes* message = g_bytes_new(text.data(), text.size());
        auto request = parse_ipc_request(message);
        g_bytes_unref(message);
        if (!c.bytes) {
            ASSERT_FALSE(request.has_value());
            EXPECT_EQ(request.error(), "IPC byte payload is not base64 text");
            continue;
        }
        ASSERT_TRUE(request.has_value()) << request.error();
        ASSERT_EQ(request->payload.kind(), fw::InvokePayload::Kind::Bytes);
        EXPECT_EQ(fw::Bytes(request->payload.bytes().begin(), request->payload.bytes().end()), *c.bytes);
    }
}

// ---- What a page or a web process that runs other code can make the UI process hold ----

// The sanitizer's allocator keeps what is freed for a while, to catch late uses; handed back before a
// reading, only what is held counts. Absent from a build without it.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

// This process's (the UI process's) resident size, in MB.
double resident_megabytes() {
    if (__sanitizer_purge_allocator) __sanitizer_purge_allocator();
    long pages = 0;
    long resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// The largest resident size from its start to its stop, read on a thread of its own every 20 ms: the
// main thread is what a flood holds.
class ResidentPeak {
public:
    ResidentPeak() : m_start(resident_megabytes()), m_peak(m_start) {
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                const double now = resident_megabytes();
                if (now > m_peak.load()) m_peak = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ResidentPeak(const ResidentPeak&) = delete;
    ResidentPeak& operator=(const ResidentPeak&) = delete;
    ~ResidentPeak() { stop(); }

    // How far above its start the size went.
    double growth() {
        stop();
        return m_peak.load() - m_start;
    }

private:
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

    double m_start;
    std::atomic<double> m_peak;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

constexpr const char* kForgedToken = "1234567890-123-45";

// Beside the page of the program's web process, a second view whose web process runs the stand-in
// module instead (tests/gtk/stand_in/page_call_forger.cpp): the calls it forges reach the same
// handler, and refusals are kept.
class IpcBridgeStandInTest : public IpcBridgeTest {
protected:
    // One forged buffer: (0, size, 0) inline bytes, or (1, offset, size) a part of the call's memfd.
    using Buffer = std::tuple<guint8, guint64, guint64>;

    void SetUp() override {
        IpcBridgeTest::SetUp();
        m_forger_context = webkit_web_context_new();
        webkit_web_context_set_web_extensions_directory(m_forger_context, testing::build::kCallForger);
        m_forger = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(m_forger_context));
        g_object_ref_sink(m_forger);
        install_ipc(
            m_forger,
            [this](Result<fw::IpcRequest> request, std::unique_ptr<fw::IpcReply> reply) {
                if (m_first && m_first(request, reply)) return;
                if (!request.has_value()) {
                    m_refused.push_back(request.error());
                    reply->reject(Json(request.error()).dump());
                    return;
                }
                if (request->command == "hold") {
                    // Held with its arguments, as a command that answers later holds them.
                    m_held_requests.push_back(std::move(request).value());
                    m_held.push_back(std::move(reply));
                    return;
                }
                handle(*request, std::move(reply));
            },
            m_limits);
        m_forger_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(GTK_CONTAINER(m_forger_window), GTK_WIDGET(m_forger));
        gtk_widget_show_all(m_forger_window);
        webkit_web_view_load_html(m_forger, "<!doctype html><p>stand-in</p>", "https://stand-in.test/");
        ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(m_forger); }));
    }

    void TearDown() override {
        m_held.clear();
        m_held_requests.clear();
        if (m_forger_window != nullptr) gtk_widget_destroy(m_forger_window);
        if (m_forger != nullptr) g_object_unref(m_forger);
        if (m_forger_context != nullptr) g_object_unref(m_forger_context);
        IpcBridgeTest::TearDown();
    }

    // Where the forged text goes: (0, 0, 0) inline; (1, offset, size) written into the memfd at
    // offset and named as size bytes there; (2, offset, size) the same and inline too.
    using TextAt = std::tuple<guint8, guint64, guint64>;

    // Has the stand-in send the call `text` (placed as `text_at` says) `count` times, with a memfd of
    // `file_size` bytes (each the value 5, then the text; sealed unless `sealed` is false) and
    // `buffers`; returns once it has sent them.
    void forge(const std::string& text, guint64 file_size, const std::vector<Buffer>& buffers,
               guint32 count = 1, TextAt text_at = {0, 0, 0}, bool sealed = true) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(ytt)"));
        for (const auto& [kind, first, second] : buffers)
            g_variant_builder_add(&list, "(ytt)", kind, first, second);
        const auto& [text_kind, text_offset, text_size] = text_at;
        GVariant* parameters =
            g_variant_new("(@ay(ytt)tb@a(ytt)u)",
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1),
                          text_kind, text_offset, text_size, file_size, static_cast<gboolean>(sealed),
                          g_variant_builder_end(&list), count);
        bool sent = false;
        webkit_web_view_send_message_to_page(
            m_forger, webkit_user_message_new("korvane-test-forge", parameters), nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                WebKitUserMessage* reply =
                    webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
                if (reply != nullptr) g_object_unref(reply);
                *static_cast<bool*>(data) = true;
            },
            &sent);
        ASSERT_TRUE(spin_until([&] { return sent; }));
    }

    // The page of the program's own web process makes one small call and is answered.
    void other_page_is_answered() {
        m_pages["korvane://localhost/other.html"] = R"(<!doctype html><script>
          window.__KORVANE__.invoke("echo", {one: "line"}).then((v) => window.__KORVANE__.invoke("answered", v));
        </script>)";
        load("korvane://localhost/other.html");
        ASSERT_TRUE(spin_until([&] { return find("answered") != nullptr; }, std::chrono::seconds(30)));
        EXPECT_EQ(find("answered")->json, Json::parse(R"({"one":"line"})"));
    }

    WebKitWebContext* m_forger_context = nullptr;
    WebKitWebView* m_forger = nullptr;
    GtkWidget* m_forger_window = nullptr;
    std::vector<std::string> m_refused;
    std::vector<fw::IpcRequest> m_held_requests;
    // When set, sees each call of the stand-in first, and takes it when it answers true.
    std::function<bool(const Result<fw::IpcRequest>&, std::unique_ptr<fw::IpcReply>&)> m_first;
};

// A marker is the exact text the page API writes. Objects with its members in other forms (reordered,
// spaced, an escaped key or token, a repeated key), which only a web process running other code sends,
// each naming a 1 MiB buffer, are read as the objects they are: a 600-byte call costs what its text
// and its buffer do, not a million numbers per form. The exact marker beside them reads as its bytes.
TEST_F(IpcBridgeStandInTest, AStandInsMarkersInOtherFormsNameNoBytes) {
    const std::string token = kForgedToken;
    const std::vector<std::string> forms = test::marker_look_alikes(token);
    std::string payload = "{";
    for (std::size_t i = 0; i < forms.size(); ++i)
        payload += "\"f" + std::to_string(i) + "\":" + forms[i] + ",";
    payload += R"("exact":{"__BYTES__":1,"token":")" + token + "\"}}";
    const std::string text =
        R"({"cmd":"args","kind":"json","payload":)" + payload + R"(,"token":")" + token + "\"}";

    ResidentPeak peak;
    forge(text, std::size_t{1} << 20, {{1, 0, std::size_t{1} << 20}, {0, 3, 0}});
    ASSERT_TRUE(
        spin_until([&] { return find("args") != nullptr || !m_refused.empty(); }, std::chrono::seconds(50)));
    ASSERT_TRUE(m_refused.empty()) << m_refused.front();
    other_page_is_answered();
    EXPECT_LT(peak.growth(), 100.0);

    const Json& args = find("args")->json;
    for (std::size_t i = 0; i < forms.size(); ++i) {
        // Compared whole, but not printed whole: a form made into its buffer would be a million numbers.
        EXPECT_TRUE(args["f" + std::to_string(i)] == Json::parse(forms[i])) << forms[i];
    }
    EXPECT_EQ(args["exact"], Json::parse("[7,7,7]"));
}

// Four calls, each with a sealed memfd of 150 MiB of which its one buffer names a byte, wait for an
// answer: each counts its whole file, which its mapping holds, so the view's waiting calls keep to
// their bound (320 MiB) and the calls beyond it are refused before their files are mapped.
TEST_F(IpcBridgeStandInTest, WaitingCallsOfAStandInHoldNoMoreThanTheBound) {
    const std::string text = R"({"cmd":"hold","kind":"json","payload":{"data":{"__BYTES__":0,"token":")" +
                             std::string(kForgedToken) + R"("}},"token":")" + kForgedToken + "\"}";
    ResidentPeak peak;
    forge(text, std::size_t{150} << 20, {{1, 0, 1}}, 4);
    ASSERT_TRUE(spin_until([&] { return m_held.size() + m_refused.size() == 4; }, std::chrono::seconds(50)));
    other_page_is_answered();
    const double growth = peak.growth();
    EXPECT_EQ(m_held.size(), 2u);
    EXPECT_EQ(m_refused,
              std::vector<std::string>(2,
                                       "IPC calls of this page that wait for an answer hold too many "
                                       "bytes (at most 320 MiB)"));
    EXPECT_LT(growth, 2 * 157.3 + 50);
    for (const auto& reply : m_held)
        reply->resolve("null");
    m_held_requests.clear();
}

// A text in the message's file is taken only as the page API sends it: from a sealed file, inside
// it, within the bound, with no inline text beside it and no buffer over its bytes (a page's marker
// could otherwise name the text as bytes). The forms a web process running other code could send
// instead are each refused, and the other page's calls are answered meanwhile.
TEST_F(IpcBridgeStandInTest, AStandInsTextInAFileIsTakenOnlyWhole) {
    const std::string token = kForgedToken;
    const std::string text = R"({"cmd":"args","kind":"json","payload":{"pad":")" + std::string(100000, 'z') +
                             R"(","data":{"__BYTES__":0,"token":")" + token + R"("}},"token":")" + token +
                             "\"}";
    const guint64 size = text.size();
    const guint64 file = 400000;  // the text at 200,000, a buffer of 10 bytes at 0
    const std::string unsealed = "IPC bytes came in a file that is not sealed";
    const struct {
        const char* what;
        TextAt text_at;
        std::vector<Buffer> buffers;
        guint64 file_size;
        bool sealed;
        const char* refusal;  // nullptr: taken
    } cases[] = {
        {"whole, beside its buffer", {1, 200000, size}, {{1, 0, 10}}, file, true, nullptr},
        {"in a file that is not sealed", {1, 200000, size}, {{1, 0, 10}}, file, false, unsealed.c_str()},
        {"longer than its file",
         {1, 200000, file},
         {{1, 0, 10}},
         file,
         true,
         "IPC text lies outside its file"},
        {"in a file past the bound",
         {1, 0, size},
         {{1, size, 10}},
         fw::kMaxPageMessage + 1,
         true,
         "IPC message is too large"},
        {"inline too",
         {2, 200000, size},
         {{1, 0, 10}},
         file,
         true,
         "IPC text came both inline and in a file"},
        {"under its buffer",
         {1, 200000, size},
         {{1, 200000 + size - 10, 10}},
         file,
         true,
         "IPC bytes share their file's bytes with the text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t refused = m_refused.size();
        m_received.clear();
        forge(text, c.file_size, c.buffers, 1, c.text_at, c.sealed);
        ASSERT_TRUE(spin_until([&] { return find("args") != nullptr || m_refused.size() > refused; },
                               std::chrono::seconds(50)));
        if (c.refusal == nullptr) {
            ASSERT_EQ(m_refused.size(), refused) << m_refused.back();
            const Json& args = find("args")->json;
            EXPECT_EQ(args["pad"], std::string(100000, 'z'));
            EXPECT_EQ(args["data"], Json(std::vector<uint8_t>(10, 5)));
        } else {
            ASSERT_EQ(m_refused.size(), refused + 1);
            EXPECT_EQ(m_refused.back(), c.refusal);
        }
    }
    other_page_is_answered();
}

// A stand-in's call with more buffers beside its text than kMaxBuffers is refused as it arrives,
// before any of them is looked at, and the other page's calls are answered meanwhile; one with
// kMaxBuffers is taken.
TEST_F(IpcBridgeStandInTest, AStandInsCallOfTooManyBuffersIsRefusedAsItArrives) {
    const std::string text = R"({"cmd":"count-buffers","kind":"json","payload":{}})";
    const struct {
        const char* what;
        std::size_t buffers;
        bool taken;
    } cases[] = {
        {"the bound", kMaxBuffers, true},
        {"one more", kMaxBuffers + 1, false},
        {"200,000", 200000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_refused.clear();
        m_received.clear();
        forge(text, 0, std::vector<Buffer>(c.buffers, Buffer{0, 0, 0}));
        ASSERT_TRUE(spin_until([&] { return find("count-buffers") != nullptr || !m_refused.empty(); },
                               std::chrono::seconds(60)));
        if (c.taken) {
            ASSERT_TRUE(m_refused.empty()) << m_refused.front();
            EXPECT_EQ(find("count-buffers")->side_buffers, c.buffers);
        } else {
            EXPECT_EQ(find("count-buffers"), nullptr);
            EXPECT_EQ(m_refused, std::vector<std::string>{too_many_buffers()});
        }
    }
    other_page_is_answered();
}

// ---- A large call's bytes, read in by nothing before its command ----

// The bytes beside a call's text are read in only by what reads them: a call whose file holds
// 150 MiB (refused by its size alone), 32 MiB (within the bound, to a command that does not exist) or
// 70 MiB (a size whose bound only the bytes' digits decide, to a command that does not exist),
// alone or four at once, is refused with the UI process's resident size where it was before the
// call, measured as each call is handed on, while its file is still mapped. The stand-in writes its
// memfd whole, so every page of it that this process read in would count among its own.
TEST_F(IpcBridgeStandInTest, ACallsBytesAreNotReadInBeforeItsCommandReadsThem) {
    const std::string token = kForgedToken;
    const std::string text =
        R"({"cmd":"no_such_command","kind":"json","payload":{"data":{"__BYTES__":0,"token":")" + token +
        R"("}},"token":")" + token + "\"}";
    const std::string not_found = "Command no_such_command not found";
    const std::string too_large = "IPC message is too large";
    const std::string over_bound =
        "IPC calls of this page that wait for an answer hold too many bytes (at most 320 MiB)";
    // From the start of all the cases: a file read in stays mapped until its call's mapping is given
    // back on a thread of its own, after the answer.
    const double start = resident_megabytes();
    double largest = 0;  // the most the resident size had grown by when a call was handed on
    m_first = [&](const Result<fw::IpcRequest>& request, std::unique_ptr<fw::IpcReply>& reply) {
        largest = std::max(largest, resident_megabytes() - start);
        // As the engine answers a command that no handler takes.
        if (!request.has_value() || request->command != "no_such_command") return false;
        m_refused.push_back(not_found);
        reply->reject(Json(not_found).dump());
        return true;
    };
    const struct {
        const char* what;
        std::size_t size;
        guint32 count;
        std::vector<std::string> refusals;  // each call's is one of these
    } cases[] = {
        {"32 MiB", std::size_t{32} << 20, 1, {not_found}},
        // Its size lets its digits decide the message's bound, which nothing counts for a command
        // that does not exist.
        {"70 MiB", std::size_t{70} << 20, 1, {not_found}},
        {"150 MiB", std::size_t{150} << 20, 1, {too_large}},
        // Two files fit what the view's waiting calls may hold, so a call may be refused before its
        // file is mapped.
        {"four of 150 MiB at once", std::size_t{150} << 20, 4, {too_large, over_bound}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_refused.clear();
        largest = 0;
        forge(text, c.size, {{1, 0, c.size}}, c.count);
        ASSERT_TRUE(spin_until([&] { return m_refused.size() == c.count; }, std::chrono::seconds(50)));
        for (const std::string& refusal : m_refused)
            EXPECT_NE(std::find(c.refusals.begin(), c.refusals.end(), refusal), c.refusals.end()) << refusal;
        EXPECT_LT(largest, 8.0);
    }
    m_first = nullptr;
    other_page_is_answered();
}

// ---- Floods through the page API ----

// The program's engine with two windows, each with a web process of its own: "main" floods through the
// page API, "other" makes one small call after another (each awaited) from before the flood starts
// until it has ended. The UI process (this one) is read on a thread of its own meanwhile.
class PageFloodTest : public ::testing::Test {
protected:
    struct Outcome {
        double growth = 0;         // MB above the resident size the flood started at
        Json flood;                // main's report: {refused} or {error}
        std::size_t answered = 0;  // calls of "other" answered during the flood
    };

    // `flood`: the main page's script, an async function of the page API `k` that gives the number of
    // its calls refused. `listen`: whether "other" listens to the flood's events.
    Outcome run(const std::string& flood, bool listen,
                std::chrono::seconds hang = std::chrono::seconds(180)) {
        testing::init_gtk_once();
        m_pages["/flood.html"] = R"(<!doctype html><script>
          const k = window.__KORVANE__;
          const flood = )" + flood +
                                 R"(;
          k.event.listen("flood:go", async () => {
            try { k.invoke("report", {window: "main", refused: await flood(k)}); }
            catch (e) { k.invoke("report", {window: "main", error: String(e)}); }
          }).then(() => k.invoke("report", {window: "main", ready: true}));
        </script>)";
        m_pages["/other.html"] = R"(<!doctype html><script>
          const k = window.__KORVANE__;
          let running = true;
          let answered = 0;
          // Ready once every listener is in place: an event that comes before is lost.
          Promise.all([
            k.event.listen("flood:stop", () => { running = false; }),
            k.event.listen("flood:start", async () => {
              while (running) {
                await k.invoke("ping", {text: "one line"});
                answered++;
              }
              k.invoke("report", {window: "other", answered});
            }),
            location.hash === "#listen" ? k.event.listen("flood:one", () => {}) : Promise.resolve(),
          ]).then(() => k.invoke("report", {window: "other", ready: true}));
        </script>)";
        Outcome outcome;
        std::optional<ResidentPeak> peak;
        int ready = 0;
        fw::Builder builder;
        builder.plugin_commands(framework_commands_only());
        const std::string data = (m_dir.path() / "data").string();
        builder.environment(
            testing::only_environment({{"HOME", data}, {"XDG_DATA_HOME", data}, {"XDG_CONFIG_HOME", data}}));
        builder.register_scheme("korvane", [this](const fw::SchemeRequest& request) {
            auto page = m_pages.find(request.url.pathname());
            return page != m_pages.end() ? testing::html_page(page->second) : fw::SchemeResponse{404, {}, {}};
        });
        builder.invoke_handler([&](fw::Invoke& invoke) {
            if (invoke.command == "ping") {
                invoke.responder.resolve(R"("pong")");
                return true;
            }
            if (invoke.command != "report") return false;
            const Json report = invoke.payload.json();
            invoke.responder.resolve("null");
            fw::App app = invoke.webview.app();
            if (report.contains("ready")) {
                if (++ready < 2) return true;
                peak.emplace();
                (void)app.emit_to("other", "flood:start", Json());
                (void)app.emit_to("main", "flood:go", Json());
            } else if (report["window"] == "main") {
                outcome.flood = report;
                (void)app.emit_to("other", "flood:stop", Json());
            } else {
                outcome.growth = peak ? peak->growth() : 0;
                outcome.answered = report.value("answered", std::size_t{0});
                app.exit(0);
            }
            return true;
        });
        fw::AppConfig config = testing::single_window_config("flood.html", 480, 360);
        fw::WindowConfig other = config.windows.front();
        other.label = "other";
        other.url = fw::WebviewUrl::app(std::string("other.html") + (listen ? "#listen" : ""));
        config.windows.push_back(other);
        auto app = builder.build(config, make_gtk_backend());
        if (!app.has_value()) {
            ADD_FAILURE() << app.error();
            return outcome;
        }
        // A page that builds two million members, or a hundred megabytes of events, takes its web
        // process a while on a crowded machine: the bound catches only a hang (its limit is in
        // CMakeLists.txt).
        EXPECT_EQ(testing::run_with_watchdog(*app, hang), 0);
        return outcome;
    }

    // 120 events of 1 MB emitted without waiting for any.
    void flood_of_events(bool listen) {
        const Outcome outcome = run(R"(async (k) => {
            const payload = {text: "x".repeat(1000000)};
            const sent = [];
            for (let i = 0; i < 120; i++) sent.push(k.event.emit("flood:one", payload).then(() => 0, () => 1));
            return (await Promise.all(sent)).reduce((a, b) => a + b, 0);
          })",
                                    listen);
        ASSERT_FALSE(outcome.flood.contains("error")) << outcome.flood["error"];
        ASSERT_TRUE(outcome.flood.contains("refused"));
        EXPECT_GE(outcome.answered, 1u);
        EXPECT_LT(outcome.growth, 100.0);
    }

    // A flood of one call, made by `invoke` (an expression of the page API `k`), which the page expects
    // to be refused with `refusal`; checked, with the other window's calls answered meanwhile. Its
    // bound, for a hang, stays below the tests' limit in CMakeLists.txt.
    Outcome refused_call(const std::string& invoke, const std::string& refusal) {
        const Outcome outcome = run("async (k) => {\n  try { await " + invoke +
                                        "; } catch (e) {\n    if (e !== " + json_string_literal(refusal) +
                                        ") throw e;\n    return 1;\n  }\n  return 0;\n}",
                                    false, std::chrono::seconds(90));
        EXPECT_FALSE(outcome.flood.contains("error")) << outcome.flood["error"];
        EXPECT_EQ(outcome.flood["refused"], 1);
        EXPECT_GE(outcome.answered, 1u);
        return outcome;
    }

    test::TempFolder m_dir{"korvane-gtk"};
    std::map<std::string, std::string> m_pages;
};

// Events of 1 MB emitted without waiting for any, with nobody listening or with the other window
// listening: the page's calls beyond what may be in flight are refused in its web process, and its
// events beyond what a page has still to run are refused in the UI, so the UI process stays within
// 100 MB of where it started, and the other window's calls are answered meanwhile.
TEST_F(PageFloodTest, EventsOfAMegabyteWithNobodyListeningLeaveTheUiWithinItsBound) {
    flood_of_events(false);
}

TEST_F(PageFloodTest, EventsOfAMegabyteWithAListenerLeaveTheUiWithinItsBound) {
    flood_of_events(true);
}

// One call of 2 million small members to a command that does not exist is refused without its
// arguments being read: the UI process holds the message and nothing made of it, and the other
// window's calls are answered meanwhile.
TEST_F(PageFloodTest, TwoMillionMembersToAnUnknownCommandAreRefusedUnread) {
    const Outcome outcome = run(R"(async (k) => {
        const args = {};
        for (let i = 0; i < 2000000; i++) args["m" + i] = i & 1;
        try { await k.invoke("no_such_command", args); } catch (e) {
          if (e !== "Command no_such_command not found") throw e;
          return 1;
        }
        return 0;
      })",
                                false);
    ASSERT_FALSE(outcome.flood.contains("error")) << outcome.flood["error"];
    ASSERT_TRUE(outcome.flood.contains("refused"));
    EXPECT_EQ(outcome.flood["refused"], 1);
    EXPECT_GE(outcome.answered, 1u);
    EXPECT_LT(outcome.growth, 100.0);
}

// One call of 200,000 empty typed arrays to a command that does not exist is refused in the page for
// its number of buffers, and the other window's calls are answered meanwhile.
TEST_F(PageFloodTest, TwoHundredThousandEmptyBuffersAreRefusedForTheirNumber) {
    refused_call(R"(k.invoke("anything", {a: Array.from({length: 200000}, () => new Uint8Array(0))}))",
                 too_many_buffers());
}

// A call of 70 MiB of bytes to a command that does not exist, a size whose bound only the bytes'
// digits decide, is refused as a command that does not exist without a byte of it read into the UI
// process (which maps its file unread): the process stays within a few MB of where it was, as it
// does for the other window's calls alone. Reading the bytes in would add their 73 MB.
TEST_F(PageFloodTest, SeventyMebibytesToAnUnknownCommandAreRefusedUnread) {
    const Outcome outcome = refused_call(R"(k.invoke("secprobe_nope", {a: new Uint8Array(70 << 20)}))",
                                         "Command secprobe_nope not found");
    EXPECT_LT(outcome.growth, 30.0);
}

}  // namespace
}  // namespace korvane::gtk
