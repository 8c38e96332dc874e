// The whole framework on the GTK backend with real windows: a page served by a custom scheme invokes
// commands and gets answers, hears events, fetches from the scheme with a method, body and headers;
// the cookie store is shared and persistent; top-level navigations are policed while frames are not,
// refused top-level requests never leave, and the page URL is the committed one.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/sha256.h"
#include "commands/arguments.h"
#include "commands/later_answer.h"
#include "framework/app.h"
#include "framework/gtk/clipboard.h"
#include "framework/gtk/gtk_backend.h"
#include "gtk/framework_commands_only.h"
#include "gtk/gtk_test_support.h"
#include "support/temp_folder.h"
#include "support/test_values.h"
// Xlib's macros (None, Bool) must come after every other header.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace korvane::gtk {
namespace {

using fw::App;
using test::url_of;

std::string describe(const fw::Cookie& c) {
    std::string text = c.name + "=" + c.value + " domain=" + c.domain.value_or("-") +
                       " host_only=" + std::to_string(c.host_only) + " path=" + c.path +
                       " secure=" + (c.secure ? std::to_string(*c.secure) : "-") +
                       " http_only=" + std::to_string(c.http_only) +
                       " same_site=" + std::to_string(static_cast<int>(c.same_site)) + " expires=";
    text += c.expires ? std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                           c.expires->time_since_epoch())
                                           .count())
                      : "-";
    return text;
}

void run_in_every_view(const char* script) {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
        if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) {
            webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(child), script, -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        }
    }
    g_list_free(toplevels);
}

// A real pointer click (XTest) inside the first toplevel window.
gboolean click_first_window(gpointer) {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(item->data));
        if (window == nullptr || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
        int x = 0;
        int y = 0;
        gdk_window_get_origin(window, &x, &y);
        Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        XTestFakeMotionEvent(display, -1, x + 40, y + 40, CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XFlush(display);
        break;
    }
    g_list_free(toplevels);
    return G_SOURCE_REMOVE;
}

fw::SchemeResponse html(const std::string& text) {
    return {200, {{"Content-Type", "text/html; charset=utf-8"}}, fw::Bytes(text.begin(), text.end())};
}

class GtkAppTest : public ::testing::Test {
protected:
    fw::Builder builder() {
        fw::Builder b;
        // The page API's event.listen is the framework's "plugin:event|listen".
        b.plugin_commands(framework_commands_only());
        std::string data = (m_dir.path() / "data").string();
        b.environment([data](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME" || name == "XDG_CONFIG_HOME") return data;
            if (name == "HOME") return data;
            return std::nullopt;
        });
        b.register_scheme("korvane", [this](const fw::SchemeRequest& request) {
            std::lock_guard lock(m_mutex);
            m_scheme_requests.push_back(request);
            auto page = m_pages.find(request.url.pathname());
            if (page != m_pages.end()) return html(page->second);
            if (request.url.pathname() == "/api/teapot") {
                return fw::SchemeResponse{
                    418, {{"Content-Type", "text/plain"}, {"X-Reply", "yes"}}, fw::Bytes{'t', 'e', 'a'}};
            }
            return fw::SchemeResponse{404, {{"Content-Type", "text/plain"}}, {}};
        });
        return b;
    }

    fw::AppConfig config(const std::string& start_page) {
        fw::AppConfig c = testing::single_window_config(start_page, 640, 480);
        c.windows.front().title = "Korvane test";
        return c;
    }

    // The page's "report": kept in `report` and answered, and the application ends. False for any other
    // command.
    static bool take_report(fw::Invoke& invoke, Json& report) {
        if (invoke.command != "report") return false;
        report = invoke.payload.json();
        invoke.responder.resolve("null");
        invoke.webview.app().exit(0);
        return true;
    }

    // Runs the loop until the app exits; a watchdog ends a stuck test with code 99 once no page has
    // called, answered or loaded for as long as only a hang takes (a loaded machine stretches the run,
    // not the gaps between its steps so far).
    int run(App& app) { return testing::run_with_watchdog(app, testing::kHang); }

    // Builds the app without configured windows, `make` opening the one window at set-up, and runs
    // it (-1 when the build fails).
    int run_with_window(fw::Builder& b, const std::function<Result<fw::WindowHandle>(App&)>& make) {
        b.setup([&make](App& app) -> Result<void> {
            auto window = make(app);
            if (!window.has_value()) return Err(window.error());
            return {};
        });
        fw::AppConfig cfg = config("index.html");
        cfg.windows.clear();
        auto app = b.build(cfg, make_gtk_backend());
        if (!app.has_value()) {
            ADD_FAILURE() << app.error();
            return -1;
        }
        return run(*app);
    }

    test::TempFolder m_dir{"korvane-gtk"};
    std::mutex m_mutex;
    std::map<std::string, std::string> m_pages;
    std::vector<fw::SchemeRequest> m_scheme_requests;
    bool m_posted = false;
};

TEST_F(GtkAppTest, PageInvokesCommandsHearsEventsAndFetchesFromTheScheme) {
    testing::init_gtk_once();
    m_pages["/index.html"] = R"HTML(<!doctype html><script>
      (async () => {
        const k = window.__KORVANE__;
        const results = {};
        results.marker = document.documentElement.getAttribute("data-test");
        results.greeting = await k.invoke("greet", {name: "Ann"});
        // Bytes beside the text reach the engine's handler as the array they make.
        results.typed = await k.invoke("typed", {data: new Uint8Array([7, 8, 300 & 255])});
        try { await k.invoke("no_such_command", {}); } catch (e) { results.missing = e; }
        try { await k.invoke("plugin:nothing|cmd", {}); } catch (e) { results.plugin = e; }
        const response = await fetch("/api/teapot", {method: "POST", body: "abc", headers: {"X-Ask": "1"}});
        results.status = response.status;
        results.reply = response.headers.get("X-Reply");
        results.body = await response.text();
        await k.event.listen("hello", (e) => k.invoke("heard", {results, event: e}));
        await k.invoke("ready", {});
      })();
    </script>)HTML";
    Json heard;
    std::string caller_label;
    std::string caller_url;
    auto b = builder();
    b.invoke_handler([&](fw::Invoke& invoke) {
        if (invoke.command == "greet") {
            caller_label = invoke.webview.label();
            caller_url = invoke.webview.url().has_value() ? invoke.webview.url()->href() : "";
            invoke.responder.resolve(Json("hi " + invoke.payload.json()["name"].get<std::string>()).dump());
            return true;
        }
        if (invoke.command == "typed") {
            invoke.responder.resolve(invoke.payload.json().dump());
            return true;
        }
        if (invoke.command == "ready") {
            invoke.responder.resolve("null");
            auto emitted = invoke.webview.app().emit("hello", Json{{"text", "line\u2028break"}});
            EXPECT_TRUE(emitted.has_value());
            return true;
        }
        if (invoke.command == "heard") {
            heard = invoke.payload.json();
            invoke.responder.resolve("null");
            invoke.webview.app().exit(0);
            return true;
        }
        return false;
    });
    auto cfg = config("index.html");
    auto app = b.build(cfg, make_gtk_backend());
    ASSERT_TRUE(app.has_value()) << app.error();
    ASSERT_EQ(run(*app), 0);

    EXPECT_EQ(caller_label, "main");
    EXPECT_EQ(caller_url, "korvane://localhost/index.html");
    const Json& results = heard["results"];
    EXPECT_EQ(results["greeting"], "hi Ann");
    EXPECT_EQ(results["typed"], Json::parse(R"({"data":[7,8,44]})"));
    EXPECT_EQ(results["missing"], "Command no_such_command not found");
    EXPECT_EQ(results["plugin"], "Command plugin:nothing|cmd not found");
    EXPECT_EQ(results["status"], 418);
    EXPECT_EQ(results["reply"], "yes");
    EXPECT_EQ(results["body"], "tea");
    EXPECT_EQ(heard["event"], (Json{{"event", "hello"}, {"payload", {{"text", "line\u2028break"}}}}));

    std::lock_guard lock(m_mutex);
    const fw::SchemeRequest* teapot = nullptr;
    for (const auto& r : m_scheme_requests) {
        if (r.url.pathname() == "/api/teapot") teapot = &r;
    }
    ASSERT_NE(teapot, nullptr);
    EXPECT_EQ(teapot->method, "POST");
    EXPECT_EQ(std::string(teapot->body.begin(), teapot->body.end()), "abc");
    EXPECT_EQ(teapot->webview_label, "main");
    bool asked = false;
    for (const auto& [name, value] : teapot->headers)
        asked |= name == "X-Ask" && value == "1";
    EXPECT_TRUE(asked);
}

// Large Uint8Arrays through the program's own path: the window, the engine and the command layer's
// byte reader, each call answered with the SHA-256 of what the reader gave.
// Both ways: the bytes a page sends reach the byte reader, and byte answers given from a worker come
// back as bytes (into the page's own buffer), or as number[] to a page that did not ask for bytes.
TEST_F(GtkAppTest, LargeTypedArraysReachACommandThroughTheWindowAndTheEngine) {
    testing::init_gtk_once();
    m_pages["/index.html"] = R"HTML(<!doctype html><script>
      (async () => {
        const k = window.__KORVANE__;
        const hex = async (bytes) => Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", bytes)),
                                                (b) => b.toString(16).padStart(2, "0")).join("");
        const results = [];
        try {
          for (const size of [4 << 20, 32 << 20]) {
            const data = new Uint8Array(size);
            for (let i = 0; i < size; i += 65536) crypto.getRandomValues(data.subarray(i, i + 65536));
            const read = await k.invoke("desktop_migration_append", {bytes: data});
            const into = new Uint8Array(size);
            const back = await k.invoke("desktop_migration_read_chunk", {}, {into});
            results.push({size, sent: await hex(data), read, back: await hex(back), inPlace: back.buffer === into.buffer});
          }
          const plain = await k.invoke("desktop_migration_read_manifest_chunk", {});
          results.push({plain, isArray: Array.isArray(plain)});
        } catch (e) {
          results.push({error: String(e)});
        }
        await k.invoke("report", {results});
      })();
    </script>)HTML";
    Json report;
    fw::Bytes last;
    std::vector<std::thread> workers;
    auto b = builder();
    b.invoke_handler([&](fw::Invoke& invoke) {
        if (invoke.command == "desktop_migration_read_chunk" ||
            invoke.command == "desktop_migration_read_manifest_chunk") {
            fw::Bytes bytes = invoke.command == "desktop_migration_read_chunk" ? last : fw::Bytes{1, 2, 255};
            workers.emplace_back([responder = invoke.responder, answer = std::move(bytes)]() mutable {
                responder.resolve_bytes(std::move(answer));
            });
            return true;
        }
        if (invoke.command == "desktop_migration_append") {
            // The payload as the command layer's call takes it (call.cpp), read by its byte reader.
            const auto payload =
                commands::Payload::borrow_text(invoke.payload.json_text(), invoke.payload.side_bytes());
            auto bytes = commands::Arguments(invoke.command, payload).bytes("bytes");
            if (bytes) {
                invoke.responder.resolve(Json(sha256_hex(*bytes)).dump());
                last = std::move(*bytes);
            } else {
                invoke.responder.reject(Json(bytes.error()));
            }
            return true;
        }
        return take_report(invoke, report);
    });
    auto cfg = config("index.html");
    auto app = b.build(cfg, make_gtk_backend());
    ASSERT_TRUE(app.has_value()) << app.error();
    ASSERT_EQ(run(*app), 0);
    for (std::thread& worker : workers)
        worker.join();

    const Json& results = report["results"];
    ASSERT_EQ(results.size(), 3u) << report.dump();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(results[i]["size"], (i == 0 ? 4u : 32u) << 20);
        EXPECT_EQ(results[i]["read"], results[i]["sent"]) << "size " << results[i]["size"];
        EXPECT_EQ(results[i]["back"], results[i]["sent"]) << "size " << results[i]["size"];
        EXPECT_EQ(results[i]["inPlace"], true);
    }
    EXPECT_EQ(results[2]["plain"], Json::parse("[1,2,255]"));
    EXPECT_EQ(results[2]["isArray"], true);
}

// A byte answer that its command writes into the answer's own memory (fw::AnswerBytes): from a file, in
// the kernel, or from the command's bytes, at sizes in memory (below the inline bound) and in the
// shared file (past one page and the inline bound), through the command layer and a worker as the
// migration's reads answer. It arrives byte for byte in the page's own buffer, or as number[] to a page
// that did not ask for bytes; a body that fails after writing part of its answer sends no bytes.
TEST_F(GtkAppTest, AnAnswerWrittenIntoItsOwnMemoryArrivesByteForByteAndAFailedOneSendsNothing) {
    testing::init_gtk_once();
    m_pages["/index.html"] = R"HTML(<!doctype html><script>
      (async () => {
        const k = window.__KORVANE__;
        const hex = async (bytes) => Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", bytes)),
                                                (b) => b.toString(16).padStart(2, "0")).join("");
        const expected = (size) => Uint8Array.from({length: size}, (_, i) => (i * 7 + 3) & 255);
        const results = [];
        try {
          for (const size of [1000, 70001, 4 << 20]) {
            for (const fromFile of [true, false]) {
              const into = new Uint8Array(size + 8);
              const back = await k.invoke("desktop_migration_read_chunk", {size, fromFile: fromFile ? 1 : 0}, {into});
              results.push({size, fromFile, length: back.length, inPlace: back.buffer === into.buffer,
                            same: (await hex(back)) === (await hex(expected(size)))});
            }
          }
          const plain = await k.invoke("desktop_migration_read_chunk", {size: 70001, fromFile: 1});
          results.push({plainIsArray: Array.isArray(plain), plainLength: plain.length,
                        plainSame: plain.every((b, i) => b === ((i * 7 + 3) & 255))});
          const into = new Uint8Array(1 << 20).fill(0xAA);
          const failed = await k.invoke("desktop_migration_read_manifest_chunk", {size: 1 << 20}, {into})
              .then(() => "resolved", (error) => String(error));
          results.push({failed, untouched: into.every((b) => b === 0xAA)});
        } catch (e) {
          results.push({error: String(e)});
        }
        await k.invoke("report", {results});
      })();
    </script>)HTML";
    test::TempFolder folder{"korvane-answer"};
    const std::filesystem::path source = folder.path() / "chunk";
    {
        fw::Bytes pattern(std::size_t{4} << 20);
        for (std::size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = static_cast<std::uint8_t>(i * 7 + 3);
        std::ofstream(source, std::ios::binary)
            .write(reinterpret_cast<const char*>(pattern.data()),
                   static_cast<std::streamsize>(pattern.size()));
    }
    std::vector<std::thread> workers;
    Json report;
    auto b = builder();
    b.invoke_handler([&](fw::Invoke& invoke) {
        if (take_report(invoke, report)) return true;
        const auto payload = commands::Payload::borrow_text(invoke.payload.json_text());
        const commands::Arguments args(invoke.command, payload);
        const std::uint64_t size = args.u64("size").value();
        // As the migration's reads: a worker writes the answer once and sends it through the
        // command layer's later answer.
        const commands::LaterAnswer<fw::AnswerBytes> later(invoke.responder);
        if (invoke.command == "desktop_migration_read_chunk") {
            const bool from_file = args.u64("fromFile").value() != 0;
            workers.emplace_back([later, size, from_file, source] {
                fw::AnswerBytes answer;
                if (from_file) {
                    const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
                    const bool read = fd >= 0 && answer.append_file(fd, 0, size);
                    if (fd >= 0) close(fd);
                    if (!read) return later.fail("cannot read");
                } else {
                    // In two parts, the second crossing into the file.
                    fw::Bytes pattern(size);
                    for (std::size_t i = 0; i < pattern.size(); ++i)
                        pattern[i] = static_cast<std::uint8_t>(i * 7 + 3);
                    answer.append(std::span(pattern).first(size / 2));
                    answer.append(std::span(pattern).subspan(size / 2));
                }
                later.send(Result<fw::AnswerBytes>(std::move(answer)));
            });
            return true;
        }
        // A body that fails after writing part of its answer.
        workers.emplace_back([later, size] {
            fw::AnswerBytes answer;
            answer.append(fw::Bytes(size, 1));
            later.send(Result<fw::AnswerBytes>(Err("MIGRATION_READ_FAILED")));
        });
        return true;
    });
    auto cfg = config("index.html");
    auto app = b.build(cfg, make_gtk_backend());
    ASSERT_TRUE(app.has_value()) << app.error();
    ASSERT_EQ(run(*app), 0);
    for (std::thread& worker : workers)
        worker.join();

    const Json& results = report["results"];
    ASSERT_EQ(results.size(), 8u) << report.dump();
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(results[i].dump());
        EXPECT_EQ(results[i]["length"], results[i]["size"]);
        EXPECT_EQ(results[i]["inPlace"], true);
        EXPECT_EQ(results[i]["same"], true);
    }
    EXPECT_EQ(results[6], Json::parse(R"({"plainIsArray":true,"plainLength":70001,"plainSame":true})"));
    EXPECT_EQ(results[7], Json::parse(R"({"failed":"MIGRATION_READ_FAILED","untouched":true})"));
}

// A transfer keeps several calls in flight: the calls reach the native side in the order the page sent
// them, bytes inline and in memfds alike, and each answer settles its own call, whatever order the
// answers are sent in.
TEST_F(GtkAppTest, CallsInFlightArriveInTheOrderSentAndEachAnswerSettlesItsOwn) {
    testing::init_gtk_once();
    m_pages["/index.html"] = R"HTML(<!doctype html><script>
      (async () => {
        const k = window.__KORVANE__;
        const sizes = [300000, 10, 70000, 65535, 262144, 1, 200000, 5];
        const answers = await Promise.all(sizes.map((size, index) =>
            k.invoke("append", {index, bytes: new Uint8Array(size).fill(index + 1)})));
        await k.invoke("report", {answers});
      })();
    </script>)HTML";
    const std::vector<std::size_t> sizes = {300000, 10, 70000, 65535, 262144, 1, 200000, 5};
    Json report;
    Json arrived = Json::array();
    std::vector<fw::Responder> held;
    auto b = builder();
    b.invoke_handler([&](fw::Invoke& invoke) {
        if (invoke.command == "append") {
            const auto payload =
                commands::Payload::borrow_text(invoke.payload.json_text(), invoke.payload.side_bytes());
            const commands::Arguments args(invoke.command, payload);
            const auto bytes = args.bytes("bytes");
            const std::size_t size = bytes ? bytes->size() : 0;
            const int fill = bytes && !bytes->empty() ? bytes->front() : -1;
            arrived.push_back(
                Json{{"index", invoke.payload.json()["index"]}, {"size", size}, {"fill", fill}});
            held.push_back(invoke.responder);
            // Every call is answered once all have arrived, the last first.
            if (held.size() == sizes.size()) {
                for (std::size_t i = held.size(); i-- > 0;)
                    held[i].resolve(arrived[i].dump());
            }
            return true;
        }
        return take_report(invoke, report);
    });
    auto app = b.build(config("index.html"), make_gtk_backend());
    ASSERT_TRUE(app.has_value()) << app.error();
    ASSERT_EQ(run(*app), 0);

    ASSERT_EQ(arrived.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(i);
        const Json expected{{"index", i}, {"size", sizes[i]}, {"fill", static_cast<int>(i + 1)}};
        EXPECT_EQ(arrived[i], expected);
        EXPECT_EQ(report["answers"][i], expected);
    }
}

TEST_F(GtkAppTest, ThePageUrlIsReadOffTheMainThreadAndFollowsSameDocumentNavigation) {
    testing::init_gtk_once();
    m_pages["/index.html"] = R"HTML(<!doctype html><script>
      history.pushState({}, "", "/moved.html?step=1#here");
      window.__KORVANE__.invoke("moved", {});
    </script>)HTML";
    std::string on_main;
    std::string off_main;
    auto b = builder();
    b.invoke_handler([&](fw::Invoke& invoke) {
        invoke.responder.resolve("null");
        if (invoke.command != "moved") return true;
        auto url = invoke.webview.url();
        on_main = url ? url->href() : url.error();
        // Read from another thread while this one, the main thread, waits: a read that needed the
        // main thread could only time out.
        auto read = std::make_shared<std::promise<std::string>>();
        auto answer = read->get_future();
        std::thread([webview = invoke.webview, read] {
            auto seen = webview.url();
            read->set_value(seen ? seen->href() : seen.error());
        }).detach();
        // A read that needed the main thread would never answer: the bound only tells that apart.
        off_main = answer.wait_for(testing::kHang) == std::future_status::ready
                       ? answer.get()
                       : "the read waited for the main thread";
        invoke.webview.app().exit(0);
        return true;
    });
    auto app = b.build(config("index.html"), make_gtk_backend());
    ASSERT_TRUE(app.has_value()) << app.error();
    ASSERT_EQ(run(*app), 0);
    EXPECT_EQ(on_main, "korvane://localhost/moved.html?step=1#here");
    EXPECT_EQ(off_main, on_main);
}

TEST_F(GtkAppTest, TopLevelNavigationIsPolicedFramesAreNotAndNewWindowsAreRefused) {
    testing::init_gtk_once();
    m_pages["/index.html"] = R"HTML(<!doctype html>
      <a href="https://elsewhere.test/popup" target="_blank"
         style="position:fixed;left:0;top:0;width:100%;height:100%;display:block">popup</a>
      <iframe src="/frame-denied.html" onload="framed()"></iframe>
      <script>
        function framed() {
          window.__KORVANE__.invoke("framed", {});
          location.href = "/denied.html";
        }
      </script>)HTML";
    m_pages["/frame-denied.html"] = "<!doctype html><p>frame</p>";
    m_pages["/denied.html"] = "<!doctype html><p>should not load</p>";
    std::vector<std::string> policed;
    std::vector<std::string> new_windows;
    bool framed = false;
    std::string url_after;
    auto b = builder();
    b.invoke_handler([&](fw::Invoke& invoke) {
        invoke.responder.resolve("null");
        if (invoke.command == "framed") framed = true;
        if (invoke.command == "still-here") {
            url_after = invoke.webview.url().has_value() ? invoke.webview.url()->href() : "";
            invoke.webview.app().exit(0);
        }
        return true;
    });
    const auto open = [&](App& app) {
        return fw::WindowBuilder(app, "policed", fw::WebviewUrl::app("index.html"))
            .on_navigation([&](const Url& url) {
                policed.push_back(url.href());
                // Once the top-level navigation is refused, the user clicks the
                // page's target=_blank link (a popup needs a real gesture).
                if (url.pathname() == "/denied.html") g_idle_add(click_first_window, nullptr);
                return url.pathname().find("denied") != std::string::npos ? fw::NavigationDecision::Deny
                                                                          : fw::NavigationDecision::Allow;
            })
            .on_new_window([&](const Url& url) {
                new_windows.push_back(url.href());
                run_in_every_view("window.__KORVANE__.invoke('still-here', {})");
            })
            .build();
    };
    ASSERT_EQ(run_with_window(b, open), 0);

    EXPECT_TRUE(framed);
    EXPECT_EQ(url_after, "korvane://localhost/index.html");
    EXPECT_EQ(policed, (std::vector<std::string>{"korvane://localhost/index.html",
                                                 "korvane://localhost/denied.html"}));
    EXPECT_EQ(new_windows, std::vector<std::string>{"https://elsewhere.test/popup"});
}

// navigate() starts a load that the server holds back: until it commits, the old page is the one
// running, and its calls are judged by its own URL, on the main thread and off it.
TEST_F(GtkAppTest, ThePageUrlStaysTheCommittedOneWhileANavigationIsUnderWay) {
    testing::init_gtk_once();
    testing::LoopbackServer slow(std::map<std::string, std::string>{
        {"/slow", "<!doctype html><script>window.__KORVANE__.invoke('arrived', {})</script>"}});
    slow.hold();
    m_pages["/a.html"] = "<!doctype html><script>window.__KORVANE__.invoke('ready', {})</script>";
    const auto read = [](const fw::Webview& webview) {
        auto url = webview.url();
        return url ? url->href() : url.error();
    };
    const auto read_off_main = [&](const fw::Webview& webview) {
        auto seen = std::make_shared<std::promise<std::string>>();
        auto answer = seen->get_future();
        std::thread([webview, seen, read] { seen->set_value(read(webview)); }).detach();
        return answer.wait_for(testing::kHang) == std::future_status::ready ? answer.get() : "no answer";
    };
    std::vector<std::string> seen;
    std::string arrived;
    auto b = builder();
    b.invoke_handler([&](fw::Invoke& invoke) {
        invoke.responder.resolve("null");
        if (invoke.command == "ready") {
            EXPECT_TRUE(invoke.webview.window().navigate(url_of(slow.url("/slow"))).has_value());
            seen.push_back(read(invoke.webview));
            seen.push_back(read_off_main(invoke.webview));
            // Once the request has reached the server, the load is under way: the old page calls.
            g_timeout_add(
                5,
                [](gpointer server) -> gboolean {
                    if (static_cast<testing::LoopbackServer*>(server)->requests().empty())
                        return G_SOURCE_CONTINUE;
                    run_in_every_view("window.__KORVANE__.invoke('probe', {})");
                    return G_SOURCE_REMOVE;
                },
                &slow);
        } else if (invoke.command == "probe") {
            seen.push_back(read(invoke.webview));
            seen.push_back(read_off_main(invoke.webview));
            slow.release();
        } else if (invoke.command == "arrived") {
            arrived = read_off_main(invoke.webview);
            invoke.webview.app().exit(0);
        }
        return true;
    });
    auto app = b.build(config("a.html"), make_gtk_backend());
    ASSERT_TRUE(app.has_value()) << app.error();
    ASSERT_EQ(run(*app), 0);
    EXPECT_EQ(seen, std::vector<std::string>(4, "korvane://localhost/a.html"));
    EXPECT_EQ(arrived, slow.url("/slow"));
}

// A top-level http(s) request that the rule refuses is decided before it leaves: the foreign server
// never hears of it, GET or POST. A frame's request is not policed and still goes out.
TEST_F(GtkAppTest, RefusedTopLevelRequestsNeverLeave) {
    testing::init_gtk_once();
    testing::LoopbackServer foreign(std::map<std::string, std::string>{});
    testing::LoopbackServer own(std::map<std::string, std::string>{
        {"/",
         "<!doctype html><iframe src=\"/frame\" onload=\"framed()\"></iframe>"
         "<form id=\"f\" method=\"post\" action=\"" +
             foreign.url("/post-target") +
             "\">"
             "<input name=\"secret\" value=\"carried\"></form>"
             "<script>function framed() { location.href = \"" +
             foreign.url("/get-target?token=one-time") + "\"; }</script>"},
        {"/frame", "<!doctype html><p>frame</p>"},
    });
    std::vector<std::string> policed;
    std::string url_after;
    auto b = builder();
    b.invoke_handler([&](fw::Invoke& invoke) {
        invoke.responder.resolve("null");
        if (invoke.command == "still-here") {
            url_after = invoke.webview.url().has_value() ? invoke.webview.url()->href() : "";
            invoke.webview.app().exit(0);
        }
        return true;
    });
    const auto open = [&](App& app) {
        return fw::WindowBuilder(app, "policed", fw::WebviewUrl::external(url_of(own.url("/"))))
            .on_navigation([&](const Url& url) {
                policed.push_back(url.href());
                if (url.port_number() != foreign.port()) return fw::NavigationDecision::Allow;
                // The GET refused, the page posts its form; that refused, it reports.
                g_idle_add(
                    [](gpointer posted) {
                        run_in_every_view(*static_cast<bool*>(posted)
                                              ? "window.__KORVANE__.invoke('still-here', {})"
                                              : "document.getElementById('f').submit()");
                        *static_cast<bool*>(posted) = true;
                        return G_SOURCE_REMOVE;
                    },
                    &m_posted);
                return fw::NavigationDecision::Deny;
            })
            .build();
    };
    ASSERT_EQ(run_with_window(b, open), 0);

    EXPECT_EQ(foreign.requests(), std::vector<std::string>{});
    EXPECT_EQ(own.requests(), (std::vector<std::string>{"GET /", "GET /frame"}));
    EXPECT_EQ(policed, (std::vector<std::string>{own.url("/"), foreign.url("/get-target?token=one-time"),
                                                 foreign.url("/post-target")}));
    EXPECT_EQ(url_after, own.url("/"));
}

TEST_F(GtkAppTest, CookieStoreIsSharedAndSurvivesARestartOfTheContext) {
    testing::init_gtk_once();
    m_pages["/index.html"] = "<!doctype html><p>cookies</p>";
    const Url site = *Url::parse("https://app.korvane.test/api");
    fw::Cookie session;
    session.name = "session";
    session.value = "abc";
    session.domain = "korvane.test";
    session.host_only = false;
    session.path = "/";
    session.secure = true;
    session.http_only = true;
    session.same_site = fw::SameSite::Lax;
    // The engine's store keeps whole seconds (and caps far expiries).
    session.expires = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() +
                                                                         std::chrono::hours(24 * 30));

    struct Seen {
        std::string main_thread_error;
        Result<std::vector<fw::Cookie>> for_url = Err("not read");
        Result<std::vector<fw::Cookie>> other_site = Err("not read");
        Result<std::vector<fw::Cookie>> after_delete = Err("not read");
    } seen;
    std::thread worker;
    {
        auto b = builder();
        b.setup([&](App& app) -> Result<void> {
            auto on_main = app.cookies();
            seen.main_thread_error = on_main.has_value() ? "" : on_main.error();
            worker = std::thread([&seen, &session, site, app] {
                auto set = app.set_cookie(session);
                EXPECT_TRUE(set.has_value()) << (set.has_value() ? "" : set.error());
                seen.for_url = app.cookies_for_url(site);
                seen.other_site = app.cookies_for_url(*Url::parse("https://other.test/"));
                app.exit(0);
            });
            return {};
        });
        auto app = b.build(config("index.html"), make_gtk_backend());
        ASSERT_TRUE(app.has_value()) << app.error();
        ASSERT_EQ(run(*app), 0);
        worker.join();
    }
    EXPECT_EQ(seen.main_thread_error, "the cookie store cannot be used from the main thread");
    ASSERT_TRUE(seen.for_url.has_value()) << seen.for_url.error();
    ASSERT_EQ(seen.for_url->size(), 1u);
    EXPECT_EQ(describe(seen.for_url->front()), describe(session));
    ASSERT_TRUE(seen.other_site.has_value());
    EXPECT_TRUE(seen.other_site->empty());

    // A second application on the same data folder reads the same persistent store.
    {
        auto b = builder();
        b.setup([&](App& app) -> Result<void> {
            worker = std::thread([&seen, &session, app] {
                auto all = app.cookies();
                ASSERT_TRUE(all.has_value()) << all.error();
                ASSERT_EQ(all->size(), 1u);
                EXPECT_EQ(describe(all->front()), describe(session));
                auto removed = app.delete_cookie(session);
                EXPECT_TRUE(removed.has_value());
                seen.after_delete = app.cookies();
                app.exit(0);
            });
            return {};
        });
        auto app = b.build(config("index.html"), make_gtk_backend());
        ASSERT_TRUE(app.has_value()) << app.error();
        ASSERT_EQ(run(*app), 0);
        worker.join();
    }
    ASSERT_TRUE(seen.after_delete.has_value());
    EXPECT_TRUE(seen.after_delete->empty());
}

// The system clipboard as pages read it through the clipboard plugin: text and an image put there by
// a client (this process owns the selection, which GTK answers through the same requests), an empty
// clipboard, and an image larger than the cap refused before it is converted.
// A task still running when the loop ends holds a handle of the application: the run ends it and
// waits for it, so the application (and the backend's GTK objects with it) goes with the last handle
// on the main thread, not on the task's worker after the program's own exit.
TEST_F(GtkAppTest, TheApplicationGoesOnTheMainThreadThoughATaskHeldItAcrossTheQuit) {
    testing::init_gtk_once();
    // Held open until its abort, or until the test lets it go.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        void let_go() {
            std::lock_guard lock(mutex);
            open = true;
            changed.notify_all();
        }
        void wait() {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return open; });
        }
    };
    // A managed state goes with the application: it tells on which thread.
    struct Watch {
        std::shared_ptr<std::promise<std::thread::id>> gone;
        ~Watch() {
            if (gone) gone->set_value(std::this_thread::get_id());
        }
        Watch(std::shared_ptr<std::promise<std::thread::id>> promise) : gone(std::move(promise)) {}
        Watch(Watch&& other) noexcept : gone(std::move(other.gone)) {}
    };
    auto gone = std::make_shared<std::promise<std::thread::id>>();
    std::future<std::thread::id> released = gone->get_future();
    auto gate = std::make_shared<Gate>();
    {
        auto b = builder();
        b.manage(std::make_unique<Watch>(gone));
        std::promise<void> holding;
        b.setup([gate, &holding](App& app) -> Result<void> {
            app.runtime().spawn([app, gate, &holding](fw::TaskContext& task) {
                task.abort_handle().on_abort([gate] { gate->let_go(); });
                holding.set_value();
                gate->wait();
            });
            holding.get_future().wait();
            app.exit(0);
            return {};
        });
        fw::AppConfig cfg = config("index.html");
        cfg.windows.clear();
        auto app = b.build(cfg, make_gtk_backend());
        ASSERT_TRUE(app.has_value()) << app.error();
        EXPECT_EQ(run(*app), 0);
    }
    // Had the run left the task running, it would let go of the application only now.
    gate->let_go();
    ASSERT_EQ(released.wait_for(testing::kHang), std::future_status::ready);
    EXPECT_EQ(released.get(), std::this_thread::get_id());
}

// An exit asked for before the loop ran ends the run with its code before the start-up builds
// anything: no configured window, no set-up, no Ready; the Exit event still comes.
TEST_F(GtkAppTest, AnExitAskedForBeforeTheLoopRanBuildsNothing) {
    testing::init_gtk_once();
    m_pages["/index.html"] = "<!doctype html><p>never</p>";
    bool set_up = false;
    std::vector<fw::RunEventKind> events;
    auto b = builder();
    b.setup([&](App&) -> Result<void> {
        set_up = true;
        return {};
    });
    auto app = b.build(config("index.html"), make_gtk_backend());
    ASSERT_TRUE(app.has_value()) << app.error();
    app->exit(3);
    // A start-up that went on would end all the same: the exit is asked for.
    const int code =
        app->run_until_exit([&](App&, const fw::RunEvent& event) { events.push_back(event.kind); });
    EXPECT_EQ(code, 3);
    EXPECT_FALSE(set_up) << "the start-up went on";
    EXPECT_TRUE(app->webview_windows().empty()) << "a window was built";
    EXPECT_EQ(events,
              (std::vector<fw::RunEventKind>{fw::RunEventKind::ExitRequested, fw::RunEventKind::Exit}));
}

TEST(GtkClipboard, ReadsTextAndImagesAndRefusesAnOversizedImage) {
    testing::init_gtk_once();
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    auto read_text = [] {
        std::optional<Result<std::optional<std::string>>> text;
        read_clipboard_text([&](Result<std::optional<std::string>> value) { text = std::move(value); });
        EXPECT_TRUE(testing::spin_until([&] { return text.has_value(); }));
        return text.value_or(Err("no answer"));
    };
    auto read_image = [](std::size_t cap) {
        std::optional<Result<std::optional<fw::RgbaImage>>> image;
        read_clipboard_image([&](Result<std::optional<fw::RgbaImage>> value) { image = std::move(value); },
                             cap);
        EXPECT_TRUE(testing::spin_until([&] { return image.has_value(); }));
        return image.value_or(Err("no answer"));
    };

    gtk_clipboard_clear(clipboard);
    auto empty = read_text();
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());

    gtk_clipboard_set_text(clipboard, "copied \xe2\x9c\x93", -1);
    auto text = read_text();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->value_or(""), "copied \xe2\x9c\x93");

    // 3 by 2 pixels without alpha: each becomes RGBA with an opaque alpha.
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
    gdk_pixbuf_fill(pixbuf, 0x10203000);
    gtk_clipboard_set_image(clipboard, pixbuf);
    g_object_unref(pixbuf);
    auto image = read_image(1024);
    ASSERT_TRUE(image) << image.error();
    ASSERT_TRUE(image->has_value());
    EXPECT_EQ((*image)->width, 3u);
    EXPECT_EQ((*image)->height, 2u);
    ASSERT_EQ((*image)->rgba.size(), 24u);
    for (std::size_t i = 0; i < 24; i += 4) {
        EXPECT_EQ((*image)->rgba[i], 0x10);
        EXPECT_EQ((*image)->rgba[i + 1], 0x20);
        EXPECT_EQ((*image)->rgba[i + 2], 0x30);
        EXPECT_EQ((*image)->rgba[i + 3], 0xff);
    }
    auto oversized = read_image(23);
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error(), "the clipboard image is too large");
    gtk_clipboard_clear(clipboard);
}

}  // namespace
}  // namespace korvane::gtk
