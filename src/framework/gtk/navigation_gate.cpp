#include "framework/gtk/navigation_gate.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <deque>
#include <fstream>
#include <utility>

#include "base/diagnostics.h"
#include "base/input_limits.h"
#include "base/random_id.h"
#include "base/url.h"

namespace korvane::gtk {

namespace {

// What the connection's message filter (on GDBus's worker thread) shares with the main thread. Freed
// by GDBus once the filter can no longer run.
struct PeerFilter {
    // Open showed the secret and the program's own module.
    std::atomic<bool> opened{false};
    // An Open was let through and is being answered.
    std::atomic<bool> open_asked{false};
};

}  // namespace

struct NavigationGate::Peer {
    NavigationGate* gate = nullptr;
    GDBusConnection* connection = nullptr;
    guint registration = 0;
    guint filter_id = 0;
    PeerFilter* filter = nullptr;
    // The pages this process announced.
    std::vector<guint64> pages;
    bool opened() const { return filter->opened.load(); }
};

namespace {

struct GateView {
    WebKitWebView* view;
    NavigationGate::Decider decider;
    // URLs of top-level navigations that the view's policy let through and the gate has not yet been
    // asked about.
    std::deque<std::string> expected;
};

// Main thread only, like the views themselves. Never destroyed: a gate or view that outlives the exit
// handlers (an application released late by a worker) still finds them.
std::vector<GateView>& gate_views() {
    static auto* views = new std::vector<GateView>();
    return *views;
}

std::vector<const NavigationGate*>& live_gates() {
    static auto* gates = new std::vector<const NavigationGate*>();
    return *gates;
}

GateView* find_view(WebKitWebView* view) {
    for (GateView& v : gate_views()) {
        if (v.view == view) return &v;
    }
    return nullptr;
}

GateView* find_view_of_page(guint64 page) {
    for (GateView& v : gate_views()) {
        if (webkit_web_view_get_page_id(v.view) == page) return &v;
    }
    return nullptr;
}

bool is_http_url(std::string_view text) {
    Result<Url> url = Url::parse(text);
    return url && (url->scheme() == "http" || url->scheme() == "https");
}

GDBusInterfaceInfo* gate_interface() {
    static GDBusInterfaceInfo* info = [] {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kGateXml, nullptr);
        GDBusInterfaceInfo* interface = g_dbus_interface_info_ref(node->interfaces[0]);
        g_dbus_node_info_unref(node);
        return interface;
    }();
    return info;
}

// A URL longer than this is no page's address; the web process is refused without asking anyone.
constexpr size_t kMaxGateUrlBytes = 2 * 1024 * 1024;
// Navigations a view's policy let through whose request never came (a frame's, a load that was
// dropped) are kept only this many at a time.
constexpr size_t kMaxExpected = 64;
// Pages one web process may announce; a web process holds one or a few.
constexpr size_t kMaxPagesPerProcess = 4096;

constexpr std::string_view kSocketPrefix = "gate-";
constexpr std::string_view kSocketSuffix = ".sock";

std::string without_fragment(std::string_view url) {
    return std::string(url.substr(0, url.find('#')));
}

// Compares in a time that does not depend on where the texts differ: the secret is compared with it.
bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Sockets of gates whose program has ended ("gate-<pid>-<random>.sock" of a process that is gone).
void remove_stale_sockets(const std::filesystem::path& root) {
    DIR* listing = opendir(root.c_str());
    if (listing == nullptr) return;
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(kSocketPrefix) || !name.ends_with(kSocketSuffix)) continue;
        const std::string_view rest = name.substr(kSocketPrefix.size());
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        if (error != std::errc() || end == rest.data() || *end != '-' || pid <= 0) continue;
        if (kill(pid, 0) != 0 && errno == ESRCH) stale.emplace_back(name);
    }
    closedir(listing);
    for (const std::string& name : stale)
        unlink((root / name).c_str());
}

// Whether `pid` is a process that this one started, directly or through a launcher of its own (the
// web processes are). Reads /proc; called on the server's worker thread.
bool is_own_descendant(pid_t pid) {
    const pid_t self = getpid();
    for (int depth = 0; depth < 4 && pid > 1; ++depth) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // "pid (command) state ppid ...": the command may hold any character, so read after the last ')'.
        const size_t close = text.rfind(')');
        if (close == std::string::npos || close + 4 >= text.size()) return false;
        const char* fields = text.c_str() + close + 4;  // past ") S "
        pid_t parent = 0;
        const auto [end, error] = std::from_chars(fields, text.c_str() + text.size(), parent);
        if (error != std::errc() || end == fields) return false;
        if (parent == self) return true;
        pid = parent;
    }
    return false;
}

// Until a connection has shown the secret, it gets nothing: a single Open goes through to be judged,
// anything else (introspection included) is dropped and the connection closed.
GDBusMessage* filter_unopened(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
    auto* filter = static_cast<PeerFilter*>(data);
    if (!incoming || filter->opened.load()) return message;
    if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_path(message), kGateObjectPath) == 0 &&
        g_strcmp0(g_dbus_message_get_interface(message), kGateInterface) == 0 &&
        g_strcmp0(g_dbus_message_get_member(message), kGateOpen) == 0 && !filter->open_asked.exchange(true)) {
        return message;
    }
    g_object_unref(message);
    g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    return nullptr;
}

gboolean authorize_peer(GDBusAuthObserver*, GIOStream*, GCredentials* credentials, gpointer) {
    if (credentials == nullptr) return FALSE;
    const pid_t pid = g_credentials_get_unix_pid(credentials, nullptr);
    return pid > 0 && pid != getpid() && is_own_descendant(pid) ? TRUE : FALSE;
}

}  // namespace

Result<std::unique_ptr<NavigationGate>> NavigationGate::start(WebKitWebContext* context,
                                                              std::string_view identifier) {
    std::unique_ptr<NavigationGate> gate(new NavigationGate());
    gate->m_context = context;
    Result<WebProcessModule> module = place_web_process_module(identifier);
    if (!module) return Err("cannot use the web-process module: " + module.error());
    gate->m_module = std::move(*module);
    gate->m_secret = random_id_hex() + random_id_hex();
    remove_stale_sockets(gate->m_module.root);
    gate->m_socket_path =
        (gate->m_module.root / (std::string(kSocketPrefix) + std::to_string(getpid()) + "-" +
                                random_id_hex().substr(0, 8) + std::string(kSocketSuffix)))
            .string();
    gchar* escaped = g_dbus_address_escape_value(gate->m_socket_path.c_str());
    const std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    gchar* guid = g_dbus_generate_guid();
    GError* error = nullptr;
    // Only processes of this user that this process started can connect at all; Open then asks for
    // the secret.
    GDBusAuthObserver* observer = g_dbus_auth_observer_new();
    g_signal_connect(observer, "authorize-authenticated-peer", G_CALLBACK(authorize_peer), nullptr);
    gate->m_server =
        g_dbus_server_new_sync(address.c_str(), G_DBUS_SERVER_FLAGS_AUTHENTICATION_REQUIRE_SAME_USER, guid,
                               observer, nullptr, &error);
    g_object_unref(observer);
    g_free(guid);
    if (gate->m_server == nullptr) {
        std::string message = std::string("cannot start the navigation gate: ") + error->message;
        g_error_free(error);
        return Err(message);
    }
    g_signal_connect(gate->m_server, "new-connection", G_CALLBACK(on_new_connection), gate.get());
    g_dbus_server_start(gate->m_server);

    webkit_web_context_set_web_extensions_directory(context, gate->m_module.folder.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new(kGateInitializationType, g_dbus_server_get_client_address(gate->m_server),
                               gate->m_secret.c_str()));
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_initialize_web_process), gate.get());
    live_gates().push_back(gate.get());
    return gate;
}

NavigationGate::~NavigationGate() {
    auto& gates = live_gates();
    gates.erase(std::remove(gates.begin(), gates.end(), this), gates.end());
    if (m_context != nullptr) g_signal_handlers_disconnect_by_data(m_context, this);
    while (!m_peers.empty())
        drop(m_peers.back()->connection);
    if (m_server != nullptr) {
        g_signal_handlers_disconnect_by_data(m_server, this);
        g_dbus_server_stop(m_server);
        g_object_unref(m_server);
        unlink(m_socket_path.c_str());
    }
}

void NavigationGate::on_initialize_web_process(WebKitWebContext* context, gpointer data) {
    auto* self = static_cast<NavigationGate*>(data);
    // Anything put into the folder since the last check would run in the new process.
    if (Result<void> checked = check_web_process_module(self->m_module); !checked) {
        diag_line(
            "[navigation] the web-process module cannot be trusted, the new web process gets none "
            "and shows no page: ",
            checked.error());
        // A folder that is never made: the process loads nothing and announces nothing.
        webkit_web_context_set_web_extensions_directory(context, (self->m_module.folder / ".none").c_str());
        return;
    }
    webkit_web_context_set_web_extensions_directory(context, self->m_module.folder.c_str());
}

void NavigationGate::add(WebKitWebView* view, Decider decider) {
    gate_views().push_back({view, std::move(decider), {}});
}

void NavigationGate::remove(WebKitWebView* view) {
    auto& views = gate_views();
    views.erase(std::remove_if(views.begin(), views.end(), [&](const GateView& v) { return v.view == view; }),
                views.end());
}

void NavigationGate::expect(WebKitWebView* view, const std::string& url) {
    GateView* v = find_view(view);
    if (v == nullptr || url.size() > kMaxGateUrlBytes) return;
    if (v->expected.size() >= kMaxExpected) v->expected.pop_front();
    v->expected.push_back(without_fragment(url));
}

bool NavigationGate::admits(WebKitWebView* view) {
    const guint64 page = webkit_web_view_get_page_id(view);
    for (const NavigationGate* gate : live_gates()) {
        for (const auto& peer : gate->m_peers) {
            if (peer->opened() &&
                std::find(peer->pages.begin(), peer->pages.end(), page) != peer->pages.end())
                return true;
        }
    }
    return false;
}

gboolean NavigationGate::on_new_connection(GDBusServer*, GDBusConnection* connection, gpointer data) {
    auto* self = static_cast<NavigationGate*>(data);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    auto peer = std::make_unique<Peer>();
    peer->gate = self;
    peer->connection = G_DBUS_CONNECTION(g_object_ref(connection));
    peer->registration = g_dbus_connection_register_object(connection, kGateObjectPath, gate_interface(),
                                                           &vtable, peer.get(), nullptr, nullptr);
    if (peer->registration == 0) {
        g_object_unref(connection);
        return FALSE;
    }
    peer->filter = new PeerFilter();
    peer->filter_id =
        g_dbus_connection_add_filter(connection, filter_unopened, peer->filter,
                                     [](gpointer filter) { delete static_cast<PeerFilter*>(filter); });
    // A web process that ends closes its connection; the gate lets go of it then.
    g_signal_connect(connection, "closed", G_CALLBACK(on_closed), self);
    self->m_peers.push_back(std::move(peer));
    return TRUE;
}

void NavigationGate::on_closed(GDBusConnection* connection, gboolean, GError*, gpointer data) {
    static_cast<NavigationGate*>(data)->drop(connection);
}

void NavigationGate::drop(GDBusConnection* connection) {
    auto it = std::find_if(m_peers.begin(), m_peers.end(),
                           [&](const std::unique_ptr<Peer>& p) { return p->connection == connection; });
    if (it == m_peers.end()) return;
    std::unique_ptr<Peer> peer = std::move(*it);
    m_peers.erase(it);
    g_signal_handlers_disconnect_by_data(connection, this);
    g_dbus_connection_remove_filter(connection, peer->filter_id);
    g_dbus_connection_unregister_object(connection, peer->registration);
    g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    g_object_unref(connection);
}

bool NavigationGate::open(Peer& peer, GVariant* parameters) const {
    if (peer.opened() || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) return false;
    const char* secret = nullptr;
    const char* module = nullptr;
    g_variant_get(parameters, "(&s&s)", &secret, &module);
    if (!same_text(secret, m_secret)) return false;
    if (std::filesystem::path(module).lexically_normal() != m_module.file.lexically_normal()) {
        diag_line("[navigation] a web process runs another module than the program's, refused: ",
                  clip_quoted_input(module));
        return false;
    }
    return true;
}

void NavigationGate::on_call(GDBusConnection* connection, const char*, const char*, const char*,
                             const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                             gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    NavigationGate* gate = peer->gate;
    if (!peer->opened()) {
        // Nothing for a connection that has not shown the secret: no answer, and it is closed.
        if (g_strcmp0(method, kGateOpen) != 0 || !gate->open(*peer, parameters)) {
            g_object_unref(invocation);
            gate->drop(connection);
            return;
        }
        peer->filter->opened.store(true);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    if (g_strcmp0(method, kGateAnnounce) == 0) {
        guint64 page = 0;
        g_variant_get(parameters, "(t)", &page);
        if (peer->pages.size() >= kMaxPagesPerProcess) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.LimitsExceeded", "too many pages");
            return;
        }
        if (std::find(peer->pages.begin(), peer->pages.end(), page) == peer->pages.end())
            peer->pages.push_back(page);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    if (g_strcmp0(method, kGateDecide) != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "unknown method");
        return;
    }
    guint64 page = 0;
    const char* text = nullptr;
    g_variant_get(parameters, "(t&s)", &page, &text);
    const std::string_view url(text);
    bool allowed = false;
    // A process asks only about its own pages, and only about http(s) addresses.
    GateView* view = nullptr;
    if (url.size() <= kMaxGateUrlBytes && is_http_url(url) &&
        std::find(peer->pages.begin(), peer->pages.end(), page) != peer->pages.end()) {
        view = find_view_of_page(page);
    }
    // Only a navigation that the view's own policy let through is put to its rule, once.
    if (view != nullptr) {
        auto expected = std::find(view->expected.begin(), view->expected.end(), without_fragment(url));
        if (expected != view->expected.end()) {
            view->expected.erase(expected);
            // The decider may add or remove views (a refusal can close a window): call a copy.
            NavigationGate::Decider decider = view->decider;
            allowed = decider(std::string(url));
        }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", allowed));
}

}  // namespace korvane::gtk
