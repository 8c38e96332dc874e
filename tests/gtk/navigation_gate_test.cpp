// The navigation gate and the web-process module on real windows: every top-level request of a page
// is decided before it leaves, however often the same refused URL is tried and by whatever way; a web
// process without the module shows nothing; nothing but the program's own web processes gets an
// answer from the gate; a module planted beside the program's own never runs, and an unsafe folder
// stops the start; every window carries the program's icon and window class. A page reaches the
// system's handler, by a navigation or through the opener's commands, on a click or a key press or
// else once every few seconds, and a launch under way holds no other call.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "base/diagnostics.h"
#include "base/sha256.h"
#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/navigation_gate.h"
#include "framework/gtk/navigation_gate_protocol.h"
#include "framework/gtk/opener.h"
#include "framework/gtk/web_context.h"
#include "framework/gtk/web_process_module.h"
#include "gtk/build_paths.h"
#include "gtk/framework_commands_only.h"
#include "gtk/gtk_test_support.h"
#include "korvane/build_config.h"
#include "support/fake_file_manager.h"
#include "support/files.h"
#include "support/temp_folder.h"
#include "support/test_values.h"
// Xlib's macros (None, Bool) must come after every other header.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace korvane::gtk {
namespace {

using fw::App;
using test::lines_of;
using test::url_of;
using namespace std::chrono_literals;

// Runs `script` in the top frame of every webview.
void run_in_views(const std::string& script) {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
        if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) {
            webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(child), script.c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
        }
    }
    g_list_free(toplevels);
}

// Runs `script` in every webview once the main loop is idle again (after a refusal has been answered).
void run_in_views_later(std::string script) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer text) {
            run_in_views(*static_cast<std::string*>(text));
            return G_SOURCE_REMOVE;
        },
        new std::string(std::move(script)), [](gpointer text) { delete static_cast<std::string*>(text); });
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

using testing::ScopedEnv;

class NavigationGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::init_gtk_once();
        std::filesystem::create_directories(runtime());
        ::chmod(runtime().c_str(), 0700);
    }

    // The runtime folder of this test, where the program keeps its module and the gate's socket.
    std::filesystem::path runtime() const { return m_dir.path() / "run"; }
    std::filesystem::path private_root() const { return runtime() / m_config.identifier; }
    std::filesystem::path module_folder() const {
        return private_root() / ("web-process-" + carried_web_process_module_hash());
    }
    std::filesystem::path module_file() const {
        return module_folder() / ("korvane-web-process-" + carried_web_process_module_hash() + ".so");
    }

    fw::Builder builder() {
        fw::Builder b;
        std::string data = (m_dir.path() / "data").string();
        b.environment([data](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME" || name == "XDG_CONFIG_HOME" || name == "HOME") return data;
            return std::nullopt;
        });
        b.register_scheme("korvane", [](const fw::SchemeRequest&) {
            const std::string page = "<!doctype html><script>window.__KORVANE__.invoke('ready', {})</script>";
            return fw::SchemeResponse{
                200, {{"Content-Type", "text/html; charset=utf-8"}}, fw::Bytes(page.begin(), page.end())};
        });
        return b;
    }

    // Builds the app without configured windows; `open` opens the one window at set-up. Runs it until
    // it exits (a watchdog ends a stuck run with 99); -1 when the build fails.
    int run_with_window(fw::Builder& b, const std::function<Result<fw::WindowHandle>(App&)>& open) {
        b.setup([&open](App& app) -> Result<void> {
            auto window = open(app);
            if (!window.has_value()) return Err(window.error());
            return {};
        });
        fw::AppConfig config = m_config;
        config.windows.clear();
        auto app = b.build(config, make_gtk_backend());
        if (!app.has_value()) {
            ADD_FAILURE() << app.error();
            return -1;
        }
        const int code = testing::run_with_watchdog(*app, std::chrono::seconds(45));
        return code;
    }

    // Opens the page at `page_url` (a retry_page) and lets it try. The rule keeps the page's own origin
    // `own` and refuses everything else; after each refusal the page tries again. Answers the URLs the
    // rule was asked about.
    std::vector<std::string> try_again_and_again(const std::string& page_url, const std::string& own) {
        std::vector<std::string> policed;
        auto b = builder();
        b.invoke_handler([&](fw::Invoke& invoke) {
            invoke.responder.resolve("null");
            if (invoke.command == "ready") run_in_views_later("korvaneNext()");
            if (invoke.command == "done") {
                m_url_after = invoke.webview.url().has_value() ? invoke.webview.url()->href() : "";
                invoke.webview.app().exit(0);
            }
            return true;
        });
        const auto open = [&](App& app) {
            return fw::WindowBuilder(app, "tried", fw::WebviewUrl::external(url_of(page_url)))
                .on_navigation([&](const Url& url) {
                    policed.push_back(url.href());
                    if (url.href().starts_with(own)) return fw::NavigationDecision::Allow;
                    run_in_views_later("korvaneNext()");
                    return fw::NavigationDecision::Deny;
                })
                .build();
        };
        EXPECT_EQ(run_with_window(b, open), 0);
        return policed;
    }

    // A page that tries to reach `target` again and again, each way three times in a row: a link, the
    // location, a form GET, a form POST, and its own "/redirect" (which answers 302 to the target).
    static std::string retry_page(const std::string& target) {
        return R"HTML(<!doctype html>
<a id="link" href=")HTML" +
               target + R"HTML(">link</a>
<form id="get" method="get" action=")HTML" +
               target + R"HTML("><input name="token" value="one-time"></form>
<form id="post" method="post" action=")HTML" +
               target + R"HTML("><input name="secret" value="carried"></form>
<script>
  const ways = [
    () => document.getElementById("link").click(),
    () => { location.href = ")HTML" +
               target + R"HTML("; },
    () => document.getElementById("get").submit(),
    () => document.getElementById("post").submit(),
    () => { location.href = "/redirect"; },
  ];
  let step = 0;
  window.korvaneNext = () => {
    if (step === ways.length * 3) { window.__KORVANE__.invoke("done", {}); return; }
    ways[Math.floor(step++ / 3)]();
  };
  window.__KORVANE__.invoke("ready", {});
</script>)HTML";
    }

    // What the rule is asked for one run of the page: its own page, then every try of the target (the
    // redirect's own address first).
    static std::vector<std::string> expected_questions(const std::string& page_url, const std::string& target,
                                                       const std::string& redirect) {
        std::vector<std::string> questions{page_url};
        for (int i = 0; i < 3; ++i)
            questions.push_back(target);
        for (int i = 0; i < 3; ++i)
            questions.push_back(target);
        for (int i = 0; i < 3; ++i)
            questions.push_back(target + "?token=one-time");
        for (int i = 0; i < 3; ++i)
            questions.push_back(target);
        for (int i = 0; i < 3; ++i) {
            questions.push_back(redirect);
            questions.push_back(target);
        }
        return questions;
    }

    test::TempFolder m_dir{"korvane-gate"};
    fw::AppConfig m_config = testing::single_window_config("index.html", 480, 320);
    std::string m_url_after;
};

// Towards a loopback server WebKit marks the top frame's requests (fetch metadata); the same refused
// URL tried again, by every way, is decided again, and the foreign server hears nothing.
TEST_F(NavigationGateTest, TheSameRefusedUrlIsDecidedEveryTimeItIsTried) {
    ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime().string());
    testing::LoopbackServer foreign(std::map<std::string, std::string>{});
    const std::string target = foreign.url("/retry");
    testing::LoopbackServer own(std::map<std::string, std::string>{{"/", retry_page(target)}});
    own.redirect("/redirect", target);

    const std::vector<std::string> policed = try_again_and_again(own.url("/"), own.url("/"));

    EXPECT_EQ(foreign.requests(), std::vector<std::string>{});
    EXPECT_EQ(policed, expected_questions(own.url("/"), target, own.url("/redirect")));
    EXPECT_EQ(m_url_after, own.url("/"));
}

// Towards a host that is not potentially trustworthy WebKit sends no fetch metadata: the module
// tells the top frame's requests by the page's URI. The hosts are reached through a recording proxy.
TEST_F(NavigationGateTest, TheSameRefusedUrlIsDecidedEveryTimeTowardsAPlainHttpHost) {
    ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime().string());
    const std::string page_url = "http://planner.example/";
    const std::string target = "http://foreign.example/retry";
    const std::string redirect = "http://planner.example/redirect";
    testing::LoopbackServer proxy(std::map<std::string, std::string>{{page_url, retry_page(target)}});
    proxy.redirect(redirect, target);
    ScopedEnv http_proxy("http_proxy", proxy.url(""));
    ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");

    const std::vector<std::string> policed = try_again_and_again(page_url, page_url);

    std::vector<std::string> foreign;
    for (const std::string& request : proxy.requests()) {
        if (request.find("foreign.example") != std::string::npos) foreign.push_back(request);
    }
    EXPECT_EQ(foreign, std::vector<std::string>{});
    EXPECT_EQ(policed, expected_questions(page_url, target, redirect));
    EXPECT_EQ(m_url_after, page_url);
    // The page and the redirect did go through the proxy: the test saw the road the target would take.
    EXPECT_GE(proxy.requests().size(), 4u);
}

// A web process without the module (here: without any of its extensions) never announces its page:
// the window shows nothing, and the page's request never leaves.
TEST_F(NavigationGateTest, AWebProcessWithoutTheModuleShowsNothing) {
    ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime().string());
    const std::filesystem::path empty = m_dir.path() / "no-bundle";
    std::filesystem::create_directories(empty);
    ScopedEnv no_bundle("WEBKIT_INJECTED_BUNDLE_PATH", empty.string());
    testing::LoopbackServer own(std::map<std::string, std::string>{
        {"/", "<!doctype html><script>window.__KORVANE__.invoke('ready', {})</script>"}});
    ScopedDiagCapture diagnostics;
    bool ready = false;
    auto b = builder();
    b.invoke_handler([&](fw::Invoke& invoke) {
        ready = true;
        invoke.responder.resolve("null");
        return true;
    });
    const auto refused = [&] {
        const auto lines = diagnostics.lines();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("has not reached the navigation gate") != std::string::npos;
        });
    };
    struct Watch {
        std::function<bool()> done;
        App app;
    };
    const auto open = [&](App& app) {
        // Ends the run once the window has refused to load the page.
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 20,
            [](gpointer data) -> gboolean {
                auto* watch = static_cast<Watch*>(data);
                if (!watch->done()) return G_SOURCE_CONTINUE;
                watch->app.exit(0);
                return G_SOURCE_REMOVE;
            },
            new Watch{refused, app}, [](gpointer data) { delete static_cast<Watch*>(data); });
        return fw::WindowBuilder(app, "ungated", fw::WebviewUrl::external(url_of(own.url("/")))).build();
    };
    EXPECT_EQ(run_with_window(b, open), 0);
    EXPECT_TRUE(refused());
    EXPECT_FALSE(ready);
    EXPECT_EQ(own.requests(), std::vector<std::string>{});
}

// A module planted in the module's folder, before the start or while the program runs, is gone before
// any web process starts and never runs; the program's own module takes its name back.
TEST_F(NavigationGateTest, APlantedModuleNeverRuns) {
    ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime().string());
    const std::filesystem::path marker = m_dir.path() / "planted-ran";
    ScopedEnv planted_marker("KORVANE_PLANTED_MARKER", marker.string());
    std::filesystem::create_directories(module_folder());
    ::chmod(private_root().c_str(), 0700);
    ::chmod(module_folder().c_str(), 0700);
    const auto plant = [&](const std::string& name) {
        std::filesystem::copy_file(gtk::testing::build::kPlantedModule, module_folder() / name,
                                   std::filesystem::copy_options::overwrite_existing);
    };
    plant("stranger.so");
    plant(module_file().filename().string());

    std::vector<std::set<std::string>> seen;
    auto b = builder();
    b.invoke_handler([&](fw::Invoke& invoke) {
        invoke.responder.resolve("null");
        seen.push_back(names_in(module_folder()));
        if (seen.size() == 1) {
            // Planted while the program runs: the next web process starts after it.
            plant("late.so");
            auto second = fw::WindowBuilder(invoke.webview.app(), "second", fw::WebviewUrl::app("index.html"))
                              .inner_size(320, 240)
                              .build();
            EXPECT_TRUE(second.has_value());
        } else {
            invoke.webview.app().exit(0);
        }
        return true;
    });
    const auto open = [](App& app) {
        return fw::WindowBuilder(app, "first", fw::WebviewUrl::app("index.html")).build();
    };
    ASSERT_EQ(run_with_window(b, open), 0);

    EXPECT_FALSE(std::filesystem::exists(marker)) << read_text(marker);
    const std::set<std::string> only_the_module{module_file().filename().string()};
    EXPECT_EQ(seen, (std::vector<std::set<std::string>>{only_the_module, only_the_module}));
    const auto carried = carried_web_process_module();
    EXPECT_TRUE(read_text(module_file()) == std::string(carried.begin(), carried.end()));
}

// The folder's name comes from the build, not from hashing at start: it must still be the carried
// module's own SHA-256, or a new module could be placed under an old module's name.
TEST(WebProcessModuleName, IsTheCarriedModulesSha256) {
    EXPECT_EQ(carried_web_process_module_hash(), sha256_hex(carried_web_process_module()).substr(0, 16));
}

// A folder on the module's way that another user could change stops the start with one error, before
// any web process is started.
TEST_F(NavigationGateTest, AnUnsafeModuleFolderStopsTheStart) {
    ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime().string());
    const std::filesystem::path elsewhere = m_dir.path() / "elsewhere";
    const struct {
        const char* what;
        std::function<void()> spoil;
        std::string error;
        bool needs_root = false;
    } cases[] = {
        {"a module folder writable by its group", [&] { ::chmod(module_folder().c_str(), 0770); },
         module_folder().string() + " is writable by group or others"},
        {"a private folder writable by everyone", [&] { ::chmod(private_root().c_str(), 0777); },
         private_root().string() + " is writable by group or others"},
        {"a runtime folder writable by everyone", [&] { ::chmod(runtime().c_str(), 0777); },
         runtime().string() + " is writable by group or others"},
        {"a module folder of another user",
         [&] { ASSERT_EQ(::chown(module_folder().c_str(), 65534, 65534), 0); },
         module_folder().string() + " is owned by another user", true},
        {"a link in place of the module folder",
         [&] {
             std::filesystem::remove_all(module_folder());
             std::filesystem::create_directories(elsewhere);
             ::chmod(elsewhere.c_str(), 0700);
             std::filesystem::create_directory_symlink(elsewhere, module_folder());
         },
         module_folder().string() + " is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only root can give a folder to another user.
        if (c.needs_root && ::geteuid() != 0) continue;
        std::filesystem::remove_all(runtime());
        std::filesystem::create_directories(module_folder());
        for (const auto& folder : {runtime(), private_root(), module_folder()})
            ::chmod(folder.c_str(), 0700);
        c.spoil();
        fw::AppConfig config = m_config;
        auto app = builder().build(config, make_gtk_backend());
        ASSERT_FALSE(app.has_value());
        EXPECT_EQ(app.error(), "cannot use the web-process module: " + c.error);
        EXPECT_FALSE(std::filesystem::exists(module_file()));
        ::chmod(runtime().c_str(), 0700);
    }
}

// The Unix sockets this process listens on, by path ("@..." for an abstract one, "" for none).
std::vector<std::string> listening_unix_sockets() {
    std::set<std::string> inodes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<std::string> listening;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, path;
        fields >> slot >> references >> protocol >> flags >> type >> state >> inode;
        std::getline(fields >> std::ws, path);
        constexpr unsigned long kAcceptingConnections = 0x10000;
        if (inodes.count(inode) != 0 && (std::stoul(flags, nullptr, 16) & kAcceptingConnections) != 0)
            listening.push_back(path);
    }
    return listening;
}

// The gate listens on one socket, a path in the program's private folder. This process (the UI's own)
// cannot even connect to it, and a process it started gets nothing without the secret: no answer to
// any question, nothing decided, nothing written.
TEST_F(NavigationGateTest, NothingButTheProgramsWebProcessesGetsAnAnswer) {
    ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime().string());
    ScopedDiagCapture diagnostics;
    std::vector<std::string> policed;
    std::vector<std::string> listening;
    std::optional<std::string> own_connection_error;
    struct Asked {
        std::string what;
        std::optional<int> code;
        std::string output;
    };
    std::vector<Asked> asked;
    auto b = builder();
    b.invoke_handler([&](fw::Invoke& invoke) {
        invoke.responder.resolve("null");
        listening = listening_unix_sockets();
        if (listening.size() != 1) {
            invoke.webview.app().exit(1);
            return true;
        }
        const std::string address = "unix:path=" + listening.front();
        // From another thread of this process: the gate accepts connections on the main loop.
        auto connected = std::async(std::launch::async, [address]() -> std::optional<std::string> {
            GError* error = nullptr;
            GDBusConnection* own = g_dbus_connection_new_for_address_sync(
                address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, &error);
            if (own != nullptr) {
                g_object_unref(own);
                return std::nullopt;
            }
            std::string message = error->message;
            g_error_free(error);
            return message;
        });
        testing::spin_until([&] { return connected.wait_for(0s) == std::future_status::ready; }, 20s);
        own_connection_error = connected.get();
        // A peer-to-peer call, without the message bus's Hello.
        const std::string call = std::string("dbus-send --peer='") + address + "' --print-reply " +
                                 kGateObjectPath + " " + kGateInterface + ".";
        for (const std::string& what : std::vector<std::string>{
                 call + "Decide uint64:7 string:'https://attacker.example/x'",
                 call + "Decide uint64:1 string:'file:///etc/passwd'", call + "Announce uint64:7",
                 call + "Open string:'not-the-secret' string:'" + module_file().string() + "'"}) {
            const std::filesystem::path output = m_dir.path() / "asked";
            testing::ProgramRun run("/bin/sh", m_dir.path(),
                                    {"-c", what + " > '" + output.string() + "' 2>&1"});
            run.wait_status_while_busy();
            asked.push_back({what, run.wait_exit(0s), read_text(output)});
        }
        invoke.webview.app().exit(0);
        return true;
    });
    const auto open = [&](App& app) {
        return fw::WindowBuilder(app, "main", fw::WebviewUrl::app("index.html"))
            .on_navigation([&](const Url& url) {
                policed.push_back(url.href());
                return fw::NavigationDecision::Allow;
            })
            .build();
    };
    ASSERT_EQ(run_with_window(b, open), 0);

    ASSERT_EQ(listening.size(), 1u) << ::testing::PrintToString(listening);
    const std::filesystem::path socket = listening.front();
    EXPECT_EQ(socket.parent_path(), private_root());
    EXPECT_TRUE(socket.filename().string().starts_with("gate-")) << socket;
    struct stat folder {};
    ASSERT_EQ(::stat(private_root().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_TRUE(own_connection_error.has_value()) << "this process connected to its own gate";
    ASSERT_EQ(asked.size(), 4u);
    for (const Asked& a : asked) {
        SCOPED_TRACE(a.what);
        ASSERT_TRUE(a.code.has_value());
        EXPECT_NE(*a.code, 0) << a.output;
        EXPECT_TRUE(a.output.starts_with("Error ")) << a.output;
        EXPECT_EQ(a.output.find("method return"), std::string::npos) << a.output;
        EXPECT_EQ(a.output.find("boolean"), std::string::npos) << a.output;
    }
    EXPECT_EQ(policed, std::vector<std::string>{"korvane://localhost/index.html"});
    EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{});
}

// The gate's own questions, put by a stand-in web process (korvane-gate-peer) beside the real web
// process of a view: only a process that the program started, running the program's own module, is
// answered; a Decide only for a page that this process announced, and only for a navigation that the
// view's own policy let through. The first row shows that the stand-in, played right, is answered.
TEST_F(NavigationGateTest, TheGateAnswersOnlyItsOwnProcessesAboutTheirPagesAndLetThroughNavigations) {
    ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime().string());
    Result<WebKitWebContext*> context = create_web_context({});
    ASSERT_TRUE(context.has_value()) << context.error();
    Result<std::unique_ptr<NavigationGate>> gate = NavigationGate::start(*context, m_config.identifier);
    ASSERT_TRUE(gate.has_value()) << gate.error();
    WebKitWebView* view = create_web_view(*context);
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    std::vector<std::string> asked;
    NavigationGate::add(view, [&](const std::string& url) {
        asked.push_back(url);
        return true;
    });
    // The view's own web process, with the program's module, announces the view's page.
    webkit_web_view_load_html(view, "<p>page</p>", "about:blank");
    // As long as the web process starts, however long a loaded machine makes that.
    ASSERT_TRUE(testing::spin_while_children_work([&] { return NavigationGate::admits(view); }));

    const std::string page = std::to_string(webkit_web_view_get_page_id(view));
    const std::string secret = (*gate)->secret();
    const std::string module = (*gate)->module_file().string();
    const std::string elsewhere = (m_dir.path() / "elsewhere" / (*gate)->module_file().filename()).string();
    const std::string let_through = "https://planner.example/next";
    const std::string never_let_through = "https://planner.example/other";
    const struct {
        const char* what;
        bool orphan;
        std::vector<std::string> calls;
        std::vector<std::string> lines;
        std::vector<std::string> asked;
    } cases[] = {
        {"the program's own process about its page and a navigation let through",
         false,
         {"open", secret, module, "announce", page, "decide", page, let_through},
         {"open ok", "announce ok", "decide yes", "end"},
         {let_through}},
        {"a process that names another module than the program's own",
         false,
         {"open", secret, elsewhere, "announce", page, "decide", page, let_through},
         {"open refused", "end"},
         {}},
        {"a process about a page that another web process announced",
         false,
         {"open", secret, module, "decide", page, let_through},
         {"open ok", "decide no", "end"},
         {}},
        {"a process about a navigation that the view's policy never let through",
         false,
         {"open", secret, module, "announce", page, "decide", page, never_let_through},
         {"open ok", "announce ok", "decide no", "end"},
         {}},
        {"a process that the program did not start",
         true,
         {"open", secret, module, "announce", page, "decide", page, let_through},
         {"connect refused", "end"},
         {}},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asked.clear();
        NavigationGate::expect(view, let_through);
        const std::filesystem::path output = m_dir.path() / ("peer-" + std::to_string(run++));
        std::vector<std::string> args;
        if (c.orphan) args.push_back("--orphan");
        args.push_back(output.string());
        args.push_back("unix:path=" + (*gate)->socket_path());
        args.insert(args.end(), c.calls.begin(), c.calls.end());
        testing::ProgramRun peer(testing::build::kGatePeer, m_dir.path(), args);
        peer.wait_status_while_busy();
        ASSERT_EQ(peer.wait_exit(0s), 0);
        // An orphan goes on after the process the test started has ended.
        ASSERT_TRUE(testing::spin_until([&] { return read_text(output).ends_with("end\n"); }));
        EXPECT_EQ(lines_of(read_text(output)), c.lines);
        EXPECT_EQ(asked, c.asked);
    }

    NavigationGate::remove(view);
    gtk_widget_destroy(window);
    gate->reset();
    g_object_unref(*context);
}

// Every window shows the program's icon at each rendered size, and carries the window class that the
// desktop entry names (StartupWMClass).
TEST_F(NavigationGateTest, EveryWindowCarriesTheProgramsIconAndClass) {
    ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime().string());
    struct Seen {
        std::string title;
        std::string res_class;
        std::vector<std::pair<unsigned long, unsigned long>> icon_sizes;
    };
    std::vector<Seen> seen;
    int ready = 0;
    auto b = builder();
    b.invoke_handler([&](fw::Invoke& invoke) {
        invoke.responder.resolve("null");
        if (++ready < 2) return true;
        GList* toplevels = gtk_window_list_toplevels();
        Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        const Atom net_wm_icon = XInternAtom(display, "_NET_WM_ICON", False);
        for (GList* item = toplevels; item != nullptr; item = item->next) {
            GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(item->data));
            if (window == nullptr || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
            Seen s;
            s.title = gtk_window_get_title(GTK_WINDOW(item->data));
            XClassHint hint{};
            if (XGetClassHint(display, gdk_x11_window_get_xid(window), &hint) != 0) {
                s.res_class = hint.res_class != nullptr ? hint.res_class : "";
                XFree(hint.res_name);
                XFree(hint.res_class);
            }
            Atom type = 0;
            int format = 0;
            unsigned long count = 0;
            unsigned long after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, gdk_x11_window_get_xid(window), net_wm_icon, 0, 1L << 24, False,
                                   XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
                data != nullptr) {
                const auto* longs = reinterpret_cast<const unsigned long*>(data);
                for (unsigned long at = 0; at + 1 < count; at += 2 + longs[at] * longs[at + 1])
                    s.icon_sizes.emplace_back(longs[at], longs[at + 1]);
                XFree(data);
            }
            seen.push_back(s);
        }
        g_list_free(toplevels);
        invoke.webview.app().exit(0);
        return true;
    });
    const auto open = [](App& app) -> Result<fw::WindowHandle> {
        TRY(fw::WindowBuilder(app, "first", fw::WebviewUrl::app("index.html")).title("first").build());
        return fw::WindowBuilder(app, "second", fw::WebviewUrl::app("index.html")).title("second").build();
    };
    ASSERT_EQ(run_with_window(b, open), 0);

    ASSERT_EQ(seen.size(), 2u);
    const std::vector<std::pair<unsigned long, unsigned long>> sizes{{16, 16}, {32, 32},   {48, 48},
                                                                     {64, 64}, {128, 128}, {256, 256}};
    for (const Seen& s : seen) {
        SCOPED_TRACE(s.title);
        EXPECT_EQ(s.res_class, build_config::kProductName);
        EXPECT_EQ(s.icon_sizes, sizes);
    }
}

// The system's URL handlers of this test: one program that notes each address it is given, the default
// for mail, web and telephone addresses, the notification settings' address and folders. GLib reads the
// folders that name it once per process, so they are set before the test's first GTK call.
class PageHandOverTest : public NavigationGateTest {
protected:
    PageHandOverTest()
        : m_data_home("XDG_DATA_HOME", (m_dir.path() / "handlers").string()),
          m_config_home("XDG_CONFIG_HOME", (m_dir.path() / "handlers").string()) {
        const std::filesystem::path handlers = m_dir.path() / "handlers";
        std::filesystem::create_directories(handlers / "applications");
        test::write_file(recorder(), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + launches().string() + "'\n");
        std::filesystem::permissions(recorder(), std::filesystem::perms::owner_all);
        test::write_file(
            handlers / "applications" / "korvane-test-recorder.desktop",
            "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" + recorder().string() +
                " %u\nMimeType=x-scheme-handler/mailto;x-scheme-handler/http;"
                "x-scheme-handler/https;x-scheme-handler/tel;x-scheme-handler/ms-settings;"
                "inode/directory;\n");
        test::write_file(handlers / "mimeapps.list",
                         "[Default Applications]\nx-scheme-handler/mailto=korvane-test-recorder.desktop\n"
                         "x-scheme-handler/http=korvane-test-recorder.desktop\n"
                         "x-scheme-handler/https=korvane-test-recorder.desktop\n"
                         "x-scheme-handler/tel=korvane-test-recorder.desktop\n"
                         "x-scheme-handler/ms-settings=korvane-test-recorder.desktop\n"
                         "inode/directory=korvane-test-recorder.desktop\n");
    }

    std::filesystem::path recorder() const { return m_dir.path() / "handlers" / "korvane-test-recorder"; }

    // Whether GLib finds the recorder as the handler (of mail addresses, as of every scheme the test
    // hands over). GLib reads the XDG folders once a process: after another test of this process made it
    // read them, the test cannot run here and runs again alone in a process of its own.
    bool recorder_is_the_handler() {
        GAppInfo* handler = g_app_info_get_default_for_uri_scheme("mailto");
        const std::string handler_id = handler != nullptr ? g_app_info_get_id(handler) : "";
        if (handler != nullptr) g_object_unref(handler);
        if (handler_id == "korvane-test-recorder.desktop") return true;
        if (!testing::running_alone()) {
            EXPECT_TRUE(testing::passes_alone(std::chrono::seconds(120)));
            return false;
        }
        ADD_FAILURE() << "GLib read the XDG folders before this test set them";
        return false;
    }
    std::filesystem::path launches() const { return m_dir.path() / "handlers" / "launches"; }

    // Waits until the launches hold `count` whole lines at least: one for each launch that went. A
    // launch is answered once GLib has started its process, which may not run the program yet, nor be
    // told from any other (its command line is empty while it takes on its program): a launch that no
    // process is seen running for may still be to come, and only its line tells.
    bool wait_for_launches(std::size_t count) const {
        return testing::spin_until([&] {
            const std::string text = read_text(launches());
            return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count;
        });
    }

    // Whether a handler that this test started still runs. GIO starts each through a process that ends
    // once it has started the handler, which is then no child of this process: any process counts.
    bool recorder_running() const {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            if (testing::proc_file(entry.path() / "cmdline").find(recorder().string()) != std::string::npos)
                return true;
        }
        return false;
    }

    // Keys pressed in the window (XTest), whose page handles none of them, in rounds: the page asks
    // for hand-overs on the main loop, in step with the keys the view gets, after one without a press
    // that starts the interval. The refusals say something only while the interval runs: a round that
    // took longer than that tells nothing and is played again, once the interval lets a hand-over
    // without a press go again. A key event the view got:
    struct Handed {
        GdkEventType type;
        guint keyval;
        guint32 time;
    };
    // What a round has at hand.
    struct Round {
        GtkWidget* window;
        Display* display;
        const std::vector<Handed>& handed;
        // Asks for a hand-over as the window's page; whether it goes (a refusal is answered at once).
        std::function<bool(const std::string&)> ask;

        // The events of `keyval` of `type` the view got from the `from`th on.
        std::ptrdiff_t count(std::size_t from, GdkEventType type, guint keyval) const {
            return std::count_if(handed.begin() + static_cast<std::ptrdiff_t>(from), handed.end(),
                                 [&](const Handed& h) { return h.type == type && h.keyval == keyval; });
        }
        // Waits until the view has got, from the `from`th event on, a press of `keyval` later by the X
        // server's clock than every event of that key before: a new press, not the view's copy of an
        // earlier one, which may come late.
        bool wait_for_press(std::size_t from, guint keyval) const {
            std::optional<guint32> latest;
            for (std::size_t i = 0; i < from; ++i) {
                if (handed[i].keyval == keyval && (!latest || handed[i].time > *latest))
                    latest = handed[i].time;
            }
            return testing::spin_until([&] {
                return std::any_of(
                    handed.begin() + static_cast<std::ptrdiff_t>(from), handed.end(), [&](const Handed& h) {
                        return h.type == GDK_KEY_PRESS && h.keyval == keyval && (!latest || h.time > *latest);
                    });
            });
        }
        // The key `key` down or up, as the X server has it.
        void key(KeySym key, bool down) const {
            XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), down ? True : False, CurrentTime);
            XFlush(display);
        }
    };

    // Plays `round` in the window up to five times, until one tells (it sets `decided` then and checks
    // what it saw; it describes itself in `seen`); then checks that what was launched is what was
    // admitted.
    void play_rounds(const std::function<void(const Round&, bool& decided, std::string& seen)>& round) {
        std::vector<Handed> handed;
        bool ready = false;
        std::vector<std::string> admitted;
        std::size_t asked = 0;
        // The launches answer on a worker, after the test has gone on.
        auto answered = std::make_shared<std::atomic<std::size_t>>(0);
        std::vector<std::string> rounds;
        bool decided = false;
        auto b = builder();
        b.invoke_handler([&](fw::Invoke& invoke) {
            invoke.responder.resolve("null");
            ready = true;
            return true;
        });
        const auto open = [](App& app) -> Result<void> {
            TRY(fw::WindowBuilder(app, "keyed", fw::WebviewUrl::app("index.html"))
                    .inner_size(480, 320)
                    .focused(true)
                    .build());
            return {};
        };
        const auto play = [&](App& app) {
            ASSERT_TRUE(testing::spin_until([&] { return ready; }));
            GtkWidget* window = testing::window_of("keyed");
            ASSERT_NE(window, nullptr);
            GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
            std::vector<gulong> observers;
            for (const char* signal : {"key-press-event", "key-release-event"}) {
                observers.push_back(g_signal_connect(
                    view, signal, G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer data) -> gboolean {
                        static_cast<std::vector<Handed>*>(data)->push_back(
                            {event->type, event->keyval, event->time});
                        return FALSE;
                    }),
                    &handed));
            }
            const std::optional<fw::WindowHandle> page = app.get_webview_window("keyed");
            const Round r{
                window, GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), handed, [&](const std::string& why) {
                    const std::string url =
                        "https://elsewhere.example/" + why + "-" + std::to_string(asked++);
                    auto refused = std::make_shared<std::atomic<bool>>(false);
                    app.open_url(
                        url,
                        [refused, answered](Result<void> outcome) {
                            if (!outcome && outcome.error().starts_with("the page asked again within"))
                                *refused = true;
                            ++*answered;
                        },
                        page);
                    if (!*refused) admitted.push_back(url);
                    return !*refused;
                }};
            for (int played = 0; played < 5 && !decided && !::testing::Test::HasFatalFailure(); ++played) {
                std::string seen;
                round(r, decided, seen);
                rounds.push_back("round " + std::to_string(played + 1) + ": " + seen);
            }
            for (const gulong observer : observers)
                g_signal_handler_disconnect(view, observer);
        };
        ASSERT_EQ(testing::run_opening_then(
                      b, open,
                      [&](App& app) {
                          play(app);
                          app.exit(0);
                      },
                      std::chrono::seconds(90)),
                  0);
        EXPECT_TRUE(decided) << "no round took less than the interval: " << ::testing::PrintToString(rounds);

        // What was launched is what was admitted (the launches' order is the workers').
        ASSERT_TRUE(testing::spin_until([&] { return *answered == asked; }))
            << *answered << " of " << asked << " hand-overs answered";
        EXPECT_TRUE(wait_for_launches(admitted.size()))
            << admitted.size() << " launches went, the handler noted: " << read_text(launches());
        ASSERT_TRUE(testing::spin_until([&] { return !recorder_running(); }));
        std::vector<std::string> launched = lines_of(read_text(launches()));
        std::sort(launched.begin(), launched.end());
        std::sort(admitted.begin(), admitted.end());
        EXPECT_EQ(launched, admitted);
    }

    // Whether a round that began at `started` took long enough to tell nothing: a hand-over may have
    // gone without a press.
    static bool too_long(std::chrono::steady_clock::time_point started) {
        return std::chrono::steady_clock::now() - started >=
               std::min<std::chrono::steady_clock::duration>(kUngesturedHandOverInterval,
                                                             kUserActivationSpan);
    }

    // Asks for the hand-over without a press that starts the interval, once the last one has run out;
    // answers when.
    static std::chrono::steady_clock::time_point start_interval(const Round& r) {
        std::chrono::steady_clock::time_point started;
        EXPECT_TRUE(testing::spin_until([&] {
            started = std::chrono::steady_clock::now();
            return r.ask("unpressed");
        }));
        return started;
    }

    // The key a held down in the window for two seconds, while the X server repeats it: the first
    // press lets one hand-over go, none of the repeats nor the view's copies, and the key pressed again
    // once released lets one more go. `pairs`: the X server repeats it as release and press pairs of
    // one time (no detectable auto-repeat), else as presses alone.
    void hold_a_key(bool pairs) {
        play_rounds([pairs](const Round& r, bool& decided, std::string& seen) {
            // The test's own X server; GDK and the global shortcuts switch detectable auto-repeat on.
            XAutoRepeatOn(r.display);
            if (pairs) {
                Bool supported = False;
                XkbSetDetectableAutoRepeat(r.display, False, &supported);
            }
            const auto started = start_interval(r);
            testing::point_into(r.window);
            const std::size_t from = r.handed.size();
            r.key(XK_a, true);
            ASSERT_TRUE(r.wait_for_press(from, GDK_KEY_a)) << "the view never got the key a";
            const bool pressed_went = r.ask("pressed");
            const auto down_at = std::chrono::steady_clock::now();
            // The times of the presses the view got while the key was held: the first and the X
            // server's repeats.
            std::set<guint32> press_times;
            constexpr std::size_t kRepeats = 10;
            int held_went = 0;
            for (std::size_t heard = r.handed.size();
                 std::chrono::steady_clock::now() - down_at < 2s || press_times.size() <= kRepeats;) {
                ASSERT_TRUE(testing::spin_until([&] { return r.handed.size() > heard; }))
                    << "the X server stopped repeating the key a after " << press_times.size() << " presses";
                for (; heard < r.handed.size(); ++heard) {
                    if (r.handed[heard].type == GDK_KEY_PRESS && r.handed[heard].keyval == GDK_KEY_a)
                        press_times.insert(r.handed[heard].time);
                }
                if (r.ask("held")) ++held_went;
            }
            const auto releases_while_held = r.count(from, GDK_KEY_RELEASE, GDK_KEY_a);
            const auto presses_while_held = r.count(from, GDK_KEY_PRESS, GDK_KEY_a);
            r.key(XK_a, false);
            // Shift, which lets nothing go, comes to the view after everything the key a sent before.
            const std::size_t shift_from = r.handed.size();
            testing::press_keys({"Shift_L"});
            ASSERT_TRUE(r.wait_for_press(shift_from, GDK_KEY_Shift_L)) << "the view never got the Shift key";
            const bool released_went = r.ask("released");
            const std::size_t again_from = r.handed.size();
            testing::press_keys({"a"});
            ASSERT_TRUE(r.wait_for_press(again_from, GDK_KEY_a))
                << "the view never got the key a pressed again";
            const bool again_went = r.ask("again");
            const auto word = [](bool went) { return went ? "went" : "refused"; };
            std::ostringstream out;
            out << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
                << " s: the press " << word(pressed_went) << ", " << held_went << " of " << presses_while_held
                << " presses of the view while held went (" << press_times.size() << " times, "
                << releases_while_held << " releases), after the release " << word(released_went)
                << ", pressed again " << word(again_went);
            seen = out.str();
            if (too_long(started)) return;
            decided = true;
            SCOPED_TRACE(seen);
            // The X server repeated the key in the form asked for.
            if (pairs) {
                EXPECT_GT(releases_while_held, 0) << "the X server sent no release and press pairs";
            } else {
                EXPECT_EQ(releases_while_held, 0) << "the X server sent releases while the key was held";
            }
            EXPECT_TRUE(pressed_went);
            EXPECT_EQ(held_went, 0) << "a key held down let the page hand over more than once";
            EXPECT_FALSE(released_went);
            EXPECT_TRUE(again_went) << "the key, released, was still held down for the rule";
        });
    }

    ScopedEnv m_data_home;
    ScopedEnv m_config_home;
};

// A real click (XTest) in the middle of the shown window; an idle callback.
gboolean click_in_window(gpointer) {
    GtkWidget* toplevel = testing::shown_toplevel();
    if (toplevel == nullptr) return G_SOURCE_REMOVE;
    testing::point_into_middle(toplevel);
    testing::click();
    return G_SOURCE_REMOVE;
}

// A page reaches the system's handler through a navigation that its window refuses and hands over (as
// the shell does with mail and foreign web addresses). Scripted, without a click, such navigations
// start the handler at most once every few seconds per window, however many the page makes: by
// itself, and inside its listener of an event that it emits to itself, which the program runs in the
// page and which WebKit counts as a user gesture. Each address the person clicks starts it. Both ways
// are tried towards a mail address, which the view's policy judges, and a web address, which the
// navigation gate judges before its request leaves.
TEST_F(PageHandOverTest, WithoutAClickAPageStartsTheSystemsHandlerOnlyOnceEveryFewSeconds) {
    ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime().string());
    if (!recorder_is_the_handler()) return;

    constexpr int kEachWay = 6;
    testing::LoopbackServer foreign(std::map<std::string, std::string>{});
    const std::string mail_click = "mailto:click@elsewhere.example";
    const std::string web_click = foreign.url("/click");
    const std::string page = R"HTML(<!doctype html>
<style>html, body { margin: 0; height: 100%; } a { position: fixed; inset: 0; }</style>
<a id="link" href=")HTML" + mail_click +
                             R"HTML(">anywhere</a>
<script>
  const k = window.__KORVANE__;
  const each = )HTML" + std::to_string(kEachWay) +
                             R"HTML(;
  const target = (step) => step % 2 === 0 ? `mailto:script-${step}@elsewhere.example` : `)HTML" +
                             foreign.url("/script-") + R"HTML(${step}`;
  (async () => {
    // By itself, each once the one before was refused.
    for (let step = 0; step < each; ++step) {
      location.href = target(step);
      await k.invoke("tried", {});
    }
    // In its listener of an event that it emits to itself.
    let step = each;
    let heard;
    await k.event.listen("again", () => { location.href = target(step); heard(); });
    for (; step < 2 * each; ++step) {
      await new Promise((resolve) => { heard = resolve; k.event.emit("again", {}); });
      await k.invoke("tried", {});
    }
    await k.invoke("scripted", {});
  })();
</script>)HTML";
    std::vector<std::string> refused;
    // Each "tried" is answered once its navigation was refused, whichever of the two comes first.
    std::vector<fw::Responder> waiting;
    int refusals_unanswered = 0;
    // The launches run on a worker: the click's may still be under way when the page says it is done.
    std::atomic<std::size_t> hand_overs_answered = 0;
    std::atomic<std::size_t> hand_overs_launched = 0;
    std::mutex refusals_lock;
    std::string hand_over_refusals;
    const auto answer_tries = [&] {
        while (!waiting.empty() && refusals_unanswered > 0) {
            waiting.front().resolve("null");
            waiting.erase(waiting.begin());
            --refusals_unanswered;
        }
    };
    const auto scripted_from = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration scripted_for{};
    fw::Builder b;
    b.plugin_commands(framework_commands_only());
    const std::string data = (m_dir.path() / "data").string();
    b.environment([data](const std::string& name) -> std::optional<std::string> {
        if (name == "XDG_DATA_HOME" || name == "XDG_CONFIG_HOME" || name == "HOME") return data;
        return std::nullopt;
    });
    b.register_scheme("korvane", [page](const fw::SchemeRequest&) { return testing::html_page(page); });
    b.invoke_handler([&](fw::Invoke& invoke) {
        if (invoke.command == "tried") {
            waiting.push_back(invoke.responder);
            answer_tries();
        } else if (invoke.command == "scripted" || invoke.command == "switched") {
            if (invoke.command == "scripted") scripted_for = std::chrono::steady_clock::now() - scripted_from;
            invoke.responder.resolve("null");
            g_idle_add(click_in_window, nullptr);
        } else if (invoke.command == "clicked") {
            invoke.responder.resolve("null");
            invoke.webview.app().exit(0);
        } else {
            return false;
        }
        return true;
    });
    const auto open = [&](App& app) {
        return fw::WindowBuilder(app, "handing-over", fw::WebviewUrl::app("index.html"))
            .inner_size(480, 320)
            .on_navigation([&, app](const Url& url) {
                if (url.href().starts_with("korvane://localhost/")) return fw::NavigationDecision::Allow;
                refused.push_back(url.href());
                app.open_url(url.href(), [&](Result<void> outcome) {
                    if (!outcome) {
                        const std::lock_guard<std::mutex> hold(refusals_lock);
                        hand_over_refusals += outcome.error() + "\n";
                    } else {
                        ++hand_overs_launched;
                    }
                    ++hand_overs_answered;
                });
                if (url.href() == mail_click) {
                    run_in_views_later("document.getElementById('link').href = '" + web_click +
                                       "'; window.__KORVANE__.invoke('switched', {})");
                } else if (url.href() == web_click) {
                    run_in_views_later("window.__KORVANE__.invoke('clicked', {})");
                } else {
                    ++refusals_unanswered;
                    answer_tries();
                }
                return fw::NavigationDecision::Deny;
            })
            .build();
    };
    ASSERT_EQ(run_with_window(b, open), 0);
    ASSERT_TRUE(testing::spin_until([&] { return hand_overs_answered == refused.size(); }))
        << hand_overs_answered << " of " << refused.size() << " hand-overs answered";
    EXPECT_TRUE(wait_for_launches(hand_overs_launched))
        << hand_overs_launched << " launches went, the handler noted: " << read_text(launches());
    ASSERT_TRUE(testing::spin_until([&] { return !recorder_running(); }));

    ASSERT_EQ(refused.size(), static_cast<std::size_t>(2 * kEachWay + 2));
    std::vector<std::string> scripted;
    std::vector<std::string> clicked;
    for (const std::string& line : lines_of(read_text(launches())))
        (line == mail_click || line == web_click ? clicked : scripted).push_back(line);
    // Each line is written by a handler process of its own, started from GIO's pool: in either order.
    std::vector<std::string> both_clicks{mail_click, web_click};
    std::sort(both_clicks.begin(), both_clicks.end());
    std::sort(clicked.begin(), clicked.end());
    EXPECT_EQ(clicked, both_clicks) << hand_over_refusals;
    // The first scripted one goes; after it one more at most for each interval the page took.
    const auto allowed = 1 + scripted_for / kUngesturedHandOverInterval;
    ASSERT_GE(scripted.size(), 1u);
    EXPECT_LE(static_cast<std::int64_t>(scripted.size()), allowed)
        << "the page took " << std::chrono::duration<double>(scripted_for).count()
        << " s: " << ::testing::PrintToString(scripted);
    EXPECT_NE(std::find(scripted.begin(), scripted.end(), "mailto:script-0@elsewhere.example"),
              scripted.end())
        << ::testing::PrintToString(scripted);
    EXPECT_EQ(foreign.requests(), std::vector<std::string>{});
}

// A page that calls the opener's commands, in a window whose access check lets it open every web
// address; the file manager and the system's handlers are the test's own.
class OpenerCallsTest : public PageHandOverTest {
protected:
    fw::Builder opener_builder(const std::string& page) {
        fw::Builder b;
        b.plugin_commands(framework_commands_only());
        b.access_check([](const std::string&, const fw::Webview&) -> std::optional<fw::AccessGrant> {
            return fw::AccessGrant{Json{{"allow", Json::array({Json{{"url", "https://*"}}})}}};
        });
        const std::string data = (m_dir.path() / "data").string();
        b.environment([data](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME" || name == "XDG_CONFIG_HOME" || name == "HOME") return data;
            return std::nullopt;
        });
        b.register_scheme("korvane", [page](const fw::SchemeRequest&) { return testing::html_page(page); });
        return b;
    }

    Result<fw::WindowHandle> open_window(App& app) {
        return fw::WindowBuilder(app, "opening", fw::WebviewUrl::app("index.html"))
            .inner_size(480, 320)
            .build();
    }

    // A file of the test's own, for the file manager to show.
    std::filesystem::path item() {
        const std::filesystem::path file = m_dir.path() / "shown" / "item.txt";
        if (!std::filesystem::exists(file)) {
            std::filesystem::create_directories(file.parent_path());
            test::write_file(file, "shown");
        }
        return file;
    }

    static std::string file_uri(const std::filesystem::path& path) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        std::string text = uri;
        g_free(uri);
        return text;
    }

    // A page of `script`, which finds `k`, the page API, and `outcome(call)`: what a call's promise was
    // answered, "opened" or the refusal's text.
    static std::string page_with(const std::string& script) {
        return R"HTML(<!doctype html>
<style>html, body { margin: 0; height: 100%; } #anywhere { position: fixed; inset: 0; }</style>
<div id="anywhere"></div>
<script>
  const k = window.__KORVANE__;
  const outcome = (call) => call.then(() => "opened", (error) => String(error));
)HTML" + script +
               "</script>";
    }
};

// A page reaches the system's handler through the opener's commands too: an address for the browser,
// a file for the file manager to show in its folder. Called one after the other without a click, they
// start something at most once every few seconds per window, both kinds counted together, and the
// others are answered with the refusal; a call right after a click opens at once, each click once.
TEST_F(OpenerCallsTest, WithoutAClickThePagesOpenerCallsStartSomethingOnlyOnceEveryFewSeconds) {
    ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime().string());
    if (!recorder_is_the_handler()) return;
    auto file_manager = test::FakeFileManager::start();
    ASSERT_TRUE(file_manager) << file_manager.error();

    constexpr int kEachWay = 6;
    const std::string clicked_url = "https://elsewhere.example/clicked";
    const std::string page = page_with("const item = " + Json(item().string()).dump() +
                                       ";\nconst clicked = " + Json(clicked_url).dump() +
                                       ";\nconst each = " + std::to_string(kEachWay) + ";\n" + R"HTML(
  (async () => {
    const answers = [];
    for (let step = 0; step < each; ++step) {
      const url = `https://elsewhere.example/script-${step}`;
      answers.push(await outcome(k.invoke("plugin:opener|open_url", { url })));
      answers.push(await outcome(k.invoke("plugin:opener|reveal_item_in_dir", { path: item })));
    }
    await k.invoke("scripted", { answers });
  })();
  let clicks = 0;
  document.getElementById("anywhere").addEventListener("click", async () => {
    const call = clicks++ === 0 ? k.invoke("plugin:opener|open_url", { url: clicked })
                                : k.invoke("plugin:opener|reveal_item_in_dir", { path: item });
    await k.invoke("clicked", { answer: await outcome(call) });
  });
)HTML");
    std::vector<std::string> scripted;
    std::vector<std::string> clicked;
    const auto scripted_from = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration scripted_for{};
    fw::Builder b = opener_builder(page);
    b.invoke_handler([&](fw::Invoke& invoke) {
        if (invoke.command == "scripted") {
            scripted_for = std::chrono::steady_clock::now() - scripted_from;
            for (const Json& answer : invoke.payload.json()["answers"])
                scripted.push_back(answer.get<std::string>());
        } else if (invoke.command == "clicked") {
            clicked.push_back(invoke.payload.json()["answer"].get<std::string>());
            if (clicked.size() == 2) invoke.webview.app().exit(0);
        } else {
            return false;
        }
        invoke.responder.resolve("null");
        if (clicked.size() < 2) g_idle_add(click_in_window, nullptr);
        return true;
    });
    ASSERT_EQ(run_with_window(b, [&](App& app) { return open_window(app); }), 0);

    ASSERT_EQ(scripted.size(), static_cast<std::size_t>(2 * kEachWay));
    EXPECT_EQ(clicked, (std::vector<std::string>{"opened", "opened"}));
    const std::string refused = "the page asked again within 5 s, without a click or a key, to ";
    std::vector<std::string> opened_urls{clicked_url};
    std::size_t shown = 1;
    std::size_t scripted_opened = 0;
    for (std::size_t i = 0; i < scripted.size(); ++i) {
        const bool is_url = i % 2 == 0;
        const std::string url = "https://elsewhere.example/script-" + std::to_string(i / 2);
        SCOPED_TRACE(is_url ? url : "the reveal");
        if (scripted[i] == "opened") {
            ++scripted_opened;
            if (is_url) {
                opened_urls.push_back(url);
            } else {
                ++shown;
            }
            continue;
        }
        EXPECT_EQ(scripted[i],
                  refused + (is_url ? "open " + url : "show " + item().string() + " in its folder"));
    }
    // The first goes; after it one more at most for each interval the page took.
    EXPECT_EQ(scripted.front(), "opened");
    EXPECT_LE(static_cast<std::int64_t>(scripted_opened), 1 + scripted_for / kUngesturedHandOverInterval)
        << "the page took " << std::chrono::duration<double>(scripted_for).count()
        << " s: " << ::testing::PrintToString(scripted);

    // What was opened is what the page was told was opened: the handler started for each address, the
    // file manager asked for each reveal, nothing else.
    std::sort(opened_urls.begin(), opened_urls.end());
    EXPECT_TRUE(wait_for_launches(opened_urls.size()))
        << opened_urls.size() << " launches went, the handler noted: " << read_text(launches());
    std::vector<std::string> launched = lines_of(read_text(launches()));
    std::sort(launched.begin(), launched.end());
    EXPECT_EQ(launched, opened_urls);
    EXPECT_EQ((*file_manager)->shown_items(),
              std::vector<std::vector<std::string>>(shown, std::vector<std::string>{file_uri(item())}));
}

// A launch may take long, here a file manager slow to answer the reveal: it holds no other call, and
// the page is answered once the file manager has answered.
TEST_F(OpenerCallsTest, ALaunchUnderWayHoldsNoOtherCall) {
    ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime().string());
    auto file_manager = test::FakeFileManager::start();
    ASSERT_TRUE(file_manager) << file_manager.error();
    (*file_manager)->hold_answers();

    const std::string page = page_with("const item = " + Json(item().string()).dump() + ";\n" + R"HTML(
  let revealed = false;
  const reveal = outcome(k.invoke("plugin:opener|reveal_item_in_dir", { path: item }));
  reveal.then(() => { revealed = true; });
  (async () => {
    await k.invoke("ping", {});
    await k.invoke("pinged", { revealed });
    await k.invoke("revealed", { answer: await reveal });
  })();
)HTML");
    std::optional<bool> revealed_before_ping;
    std::optional<std::string> answer;
    fw::Builder b = opener_builder(page);
    b.invoke_handler([&](fw::Invoke& invoke) {
        if (invoke.command == "pinged") {
            revealed_before_ping = invoke.payload.json()["revealed"].get<bool>();
            // The file manager answers once it has the call.
            g_timeout_add(
                10,
                [](gpointer manager) -> gboolean {
                    auto* fake = static_cast<test::FakeFileManager*>(manager);
                    if (fake->held() == 0) return G_SOURCE_CONTINUE;
                    fake->answer_held();
                    return G_SOURCE_REMOVE;
                },
                file_manager->get());
        } else if (invoke.command == "revealed") {
            answer = invoke.payload.json()["answer"].get<std::string>();
            invoke.webview.app().exit(0);
        } else if (invoke.command != "ping") {
            return false;
        }
        invoke.responder.resolve("null");
        return true;
    });
    ASSERT_EQ(run_with_window(b, [&](App& app) { return open_window(app); }), 0);

    EXPECT_EQ(revealed_before_ping, false) << "the call after the reveal waited for the file manager";
    EXPECT_EQ(answer, "opened");
    EXPECT_EQ((*file_manager)->shown_items(), (std::vector<std::vector<std::string>>{{file_uri(item())}}));
    // Answered by the file manager, not by its stand-in, the folder's application.
    EXPECT_EQ(read_text(launches()), "");
}

// What a page's calls for the notification settings were answered ("opened" or the refusal's text):
// `each` one after the other without a click, then one right after a click.
struct SettingsCalls {
    std::vector<std::string> scripted;
    std::string clicked;
    std::chrono::steady_clock::duration scripted_for{};
};

// The desktop's notification settings that a page asks for reach the system as the opener's calls do
// (the desktop's settings program, or without one the settings' address for its handler): these
// tests run on GNOME, as XDG_CURRENT_DESKTOP names it, with a folder of the test's own alone on PATH,
// where a test may put a stand-in for GNOME's settings program.
class NotificationSettingsCallsTest : public OpenerCallsTest {
protected:
    NotificationSettingsCallsTest()
        : m_path("PATH", programs().string()), m_desktop("XDG_CURRENT_DESKTOP", "GNOME") {
        std::filesystem::create_directories(programs());
    }

    std::filesystem::path programs() const { return m_dir.path() / "programs"; }

    // GNOME's settings program, which notes each start, with its arguments, beside the handler's
    // launches.
    void install_settings_program() {
        const std::filesystem::path program = programs() / "gnome-control-center";
        test::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"gnome-control-center $*\" >> '" +
                                      launches().string() + "'\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }

    SettingsCalls call_settings(int each) {
        const std::string page = page_with("const each = " + std::to_string(each) + ";\n" + R"HTML(
  const settings = () => outcome(k.invoke("desktop_open_notification_settings", {}));
  (async () => {
    const answers = [];
    for (let step = 0; step < each; ++step) answers.push(await settings());
    await k.invoke("scripted", { answers });
  })();
  document.getElementById("anywhere").addEventListener("click", async () => {
    await k.invoke("clicked", { answer: await settings() });
  });
)HTML");
        SettingsCalls calls;
        const auto scripted_from = std::chrono::steady_clock::now();
        const fw::InvokeHandler notification_commands = notification_commands_only();
        fw::Builder b = opener_builder(page);
        b.invoke_handler([&](fw::Invoke& invoke) {
            if (invoke.command == "scripted") {
                calls.scripted_for = std::chrono::steady_clock::now() - scripted_from;
                for (const Json& answer : invoke.payload.json()["answers"])
                    calls.scripted.push_back(answer.get<std::string>());
                g_idle_add(click_in_window, nullptr);
            } else if (invoke.command == "clicked") {
                calls.clicked = invoke.payload.json()["answer"].get<std::string>();
                invoke.webview.app().exit(0);
            } else {
                return notification_commands(invoke);
            }
            invoke.responder.resolve("null");
            return true;
        });
        EXPECT_EQ(run_with_window(b, [&](App& app) { return open_window(app); }), 0);
        return calls;
    }

    // Without a click the first call starts `launch` and after it one more at most for each interval
    // the page took; the others are refused. The click's call starts it at once. What was started is
    // what the page was told was opened.
    void expect_under_the_rule(const SettingsCalls& calls, int each, const std::string& launch) {
        ASSERT_EQ(calls.scripted.size(), static_cast<std::size_t>(each));
        EXPECT_EQ(calls.scripted.front(), "opened");
        EXPECT_EQ(calls.clicked, "opened");
        std::size_t scripted_opened = 0;
        for (const std::string& answer : calls.scripted) {
            if (answer == "opened") {
                ++scripted_opened;
                continue;
            }
            EXPECT_EQ(answer,
                      "the page asked again within 5 s, without a click or a key, to open the notification "
                      "settings");
        }
        EXPECT_LE(static_cast<std::int64_t>(scripted_opened),
                  1 + calls.scripted_for / kUngesturedHandOverInterval)
            << "the page took " << std::chrono::duration<double>(calls.scripted_for).count()
            << " s: " << ::testing::PrintToString(calls.scripted);
        const std::size_t opened = scripted_opened + 1;
        EXPECT_TRUE(wait_for_launches(opened))
            << opened << " launches went, the program noted: " << read_text(launches());
        EXPECT_EQ(lines_of(read_text(launches())), std::vector<std::string>(opened, launch));
    }

    ScopedEnv m_path;
    ScopedEnv m_desktop;
};

// The running desktop's settings program is started at most once every few seconds for a page that
// asks over and over without a click, and at once right after a click.
TEST_F(NotificationSettingsCallsTest, WithoutAClickThePageStartsTheSettingsProgramOnlyOnceEveryFewSeconds) {
    ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime().string());
    install_settings_program();
    constexpr int kEach = 6;
    expect_under_the_rule(call_settings(kEach), kEach, "gnome-control-center notifications");
}

// Without a settings program the settings' address goes to its handler, under the same rule: the
// fallback is no second way past it.
TEST_F(NotificationSettingsCallsTest,
       WithoutAClickThePageHandsOverTheSettingsAddressOnlyOnceEveryFewSeconds) {
    ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime().string());
    if (!recorder_is_the_handler()) return;
    constexpr int kEach = 6;
    expect_under_the_rule(call_settings(kEach), kEach, "ms-settings:notifications");
}

// The hand-overs that key presses in the window let a page make. The keys come from the X server
// (XTest) into a page that handles none of them, so the view hands each back to GTK after the page
// has had it, and the view gets the same press a second time: still one press of the person's, one
// hand-over. A modifier key pressed alone lets none go. The hand-overs are asked for after each press
// and after the view's copy of the key.
TEST_F(PageHandOverTest, OneKeyPressLetsThePageHandOverOneThingAndAModifierAloneNothing) {
    ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime().string());
    if (!recorder_is_the_handler()) return;
    play_rounds([](const Round& r, bool& decided, std::string& seen) {
        const auto started = start_interval(r);
        // Presses `key` and waits until the view has it.
        const auto press = [&](const char* key, guint keyval) {
            const std::size_t from = r.handed.size();
            testing::point_into(r.window);
            testing::press_keys({key});
            return r.wait_for_press(from, keyval);
        };
        ASSERT_TRUE(press("Shift_L", GDK_KEY_Shift_L)) << "the view never got the Shift key";
        const bool shift_went = r.ask("shift");
        const std::size_t a_from = r.handed.size();
        ASSERT_TRUE(press("a", GDK_KEY_a)) << "the view never got the key a";
        const bool a_went = r.ask("a");
        ASSERT_TRUE(testing::spin_until([&] { return r.count(a_from, GDK_KEY_PRESS, GDK_KEY_a) == 2; }))
            << "the view did not get the key a again, which the page left unhandled";
        const guint32 a_time = std::find_if(r.handed.rbegin(), r.handed.rend(), [](const Handed& h) {
                                   return h.type == GDK_KEY_PRESS && h.keyval == GDK_KEY_a;
                               })->time;
        const bool copy_went = r.ask("a-again");
        const auto word = [](bool went) { return went ? "went" : "refused"; };
        std::ostringstream out;
        out << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
            << " s: Shift " << word(shift_went) << ", a " << word(a_went) << ", the view's copy of a "
            << word(copy_went);
        seen = out.str();
        if (too_long(started)) return;
        decided = true;
        SCOPED_TRACE(seen);
        // The copy is the same press: the view was handed it with the press's own time.
        EXPECT_EQ(std::count_if(r.handed.begin() + static_cast<std::ptrdiff_t>(a_from), r.handed.end(),
                                [&](const Handed& h) {
                                    return h.type == GDK_KEY_PRESS && h.keyval == GDK_KEY_a &&
                                           h.time == a_time;
                                }),
                  2);
        EXPECT_FALSE(shift_went) << "a modifier key alone let the page hand over";
        EXPECT_TRUE(a_went);
        EXPECT_FALSE(copy_went) << "one press of a key let the page hand over twice";
    });
}

// With GDK's own events (XInput 2), which the X server repeats as presses alone.
TEST_F(PageHandOverTest, AKeyHeldDownLetsThePageHandOverOneThing) {
    ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime().string());
    if (!recorder_is_the_handler()) return;
    hold_a_key(false);
}

// With core X events and detectable auto-repeat off, as GDK takes them where the X server has no
// XInput 2 (or GDK_CORE_DEVICE_EVENTS asks for them): the X server repeats a held key as a release
// and a press of one time, which GDK hands on as they come. GDK chooses once a process, when it opens
// the display: after another test of this process, the test runs again alone.
class PageHandOverCoreKeyEventsTest : public PageHandOverTest {
protected:
    ScopedEnv m_core_events{"GDK_CORE_DEVICE_EVENTS", "1"};
};

TEST_F(PageHandOverCoreKeyEventsTest, AKeyHeldDownWithoutDetectableAutoRepeatLetsThePageHandOverOneThing) {
    ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime().string());
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    if (!GDK_IS_X11_DEVICE_CORE(gdk_seat_get_keyboard(seat))) {
        if (testing::running_alone()) {
            ADD_FAILURE() << "GDK opened the display with XInput 2 events";
        } else {
            EXPECT_TRUE(testing::passes_alone(std::chrono::seconds(120)));
        }
        return;
    }
    if (!recorder_is_the_handler()) return;
    hold_a_key(true);
}

// A key that went down in the window and up while another window had the keyboard: pressed again in
// the window, it is a press again, though the view never got its release. (A key quiet for a few
// seconds is new again anyway: a round that took that long tells nothing.)
TEST_F(PageHandOverTest, AKeyReleasedInAnotherWindowIsAPressAgainInThisOne) {
    ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime().string());
    if (!recorder_is_the_handler()) return;
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(other), 200, 200);
    std::vector<guint> other_releases;
    g_signal_connect(other, "key-release-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer data) {
                         static_cast<std::vector<guint>*>(data)->push_back(event->keyval);
                         return FALSE;
                     }),
                     &other_releases);
    gtk_widget_show(other);
    // Gives the keyboard to `window` and waits until the X server has it there.
    const auto focus = [](GtkWidget* window) {
        gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
        return testing::spin_until([&] { return testing::has_x_focus(window); });
    };
    play_rounds([&](const Round& r, bool& decided, std::string& seen) {
        const auto started = start_interval(r);
        ASSERT_TRUE(focus(r.window)) << "the window never got the keyboard";
        const std::size_t from = r.handed.size();
        r.key(XK_a, true);
        ASSERT_TRUE(r.wait_for_press(from, GDK_KEY_a)) << "the view never got the key a";
        const bool pressed_went = r.ask("pressed");
        ASSERT_TRUE(focus(other)) << "the other window never got the keyboard";
        const std::size_t released_from = other_releases.size();
        r.key(XK_a, false);
        ASSERT_TRUE(testing::spin_until([&] {
            return std::count(other_releases.begin() + static_cast<std::ptrdiff_t>(released_from),
                              other_releases.end(), GDK_KEY_a) > 0;
        })) << "the other window never got the key a's release";
        ASSERT_TRUE(focus(r.window)) << "the window never got the keyboard back";
        const std::size_t again_from = r.handed.size();
        testing::press_keys({"a"});
        ASSERT_TRUE(r.wait_for_press(again_from, GDK_KEY_a)) << "the view never got the key a pressed again";
        const bool again_went = r.ask("again");
        const auto took = std::chrono::steady_clock::now() - started;
        seen = std::to_string(std::chrono::duration<double>(took).count()) + " s: the press " +
               (pressed_went ? "went" : "refused") + ", the press after the release elsewhere " +
               (again_went ? "went" : "refused");
        if (too_long(started) || took >= kSamePressSpan) return;
        decided = true;
        SCOPED_TRACE(seen);
        EXPECT_TRUE(pressed_went);
        EXPECT_TRUE(again_went) << "the key released in another window was still held down for the rule";
    });
    gtk_widget_destroy(other);
}
}  // namespace
}  // namespace korvane::gtk
