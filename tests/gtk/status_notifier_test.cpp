// The tray icon against a small fake StatusNotifierWatcher on the test's private session bus: the
// icon registers when the watcher appears, Activate becomes a left click, the menu is readable and
// clickable over dbusmenu, the pixmaps are ARGB at the sizes panels draw, and hiding gives up the bus
// name.
#include "framework/gtk/status_notifier.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "gtk/gtk_test_support.h"

namespace korvane::gtk {
namespace {

using test::FakeWatcher;
using testing::spin_until;

struct RecordingSink : fw::TraySink {
    void on_icon_event(const fw::TrayIconEvent& event) override { icon_events.push_back(event); }
    void on_menu_event(const std::string& id) override { menu_events.push_back(id); }
    void on_host_changed(bool present) override { host_changes.push_back(present); }
    std::vector<fw::TrayIconEvent> icon_events;
    std::vector<std::string> menu_events;
    std::vector<bool> host_changes;
};

// The item answers on this thread's main loop, so the call waits by iterating the loop.
GVariant* call(GDBusConnection* bus, const std::string& service, const char* path, const char* interface,
               const char* method, GVariant* args) {
    struct Outcome {
        bool done = false;
        GVariant* reply = nullptr;
        GError* error = nullptr;
    } outcome;
    g_dbus_connection_call(
        bus, service.c_str(), path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* o = static_cast<Outcome*>(data);
            o->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &o->error);
            o->done = true;
        },
        &outcome);
    EXPECT_TRUE(spin_until([&] { return outcome.done; }));
    EXPECT_EQ(outcome.error, nullptr)
        << method << ": " << (outcome.error != nullptr ? outcome.error->message : "");
    g_clear_error(&outcome.error);
    return outcome.reply;
}

bool name_has_owner(GDBusConnection* bus, const std::string& name) {
    GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", name.c_str()));
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned != FALSE;
}

TEST(StatusNotifierItem, RegistersWhenAWatcherAppearsAndReportsClicksAndMenuEvents) {
    GDBusConnection* item_bus = testing::private_session_connection();
    GDBusConnection* host_bus = testing::private_session_connection();
    ASSERT_NE(item_bus, nullptr);
    ASSERT_NE(host_bus, nullptr);

    fw::TraySpec spec;
    spec.id = "main";
    spec.tooltip = "Korvane";
    spec.icon = fw::TrayIcon{1, 1, {1, 2, 3, 4}};
    spec.menu = fw::Menu::with_items({*fw::MenuItem::with_id("show", "Show", true, std::nullopt),
                                      *fw::MenuItem::with_id("quit", "Quit", true, std::nullopt)})
                    .value();
    spec.show_menu_on_left_click = false;
    RecordingSink sink;
    StatusNotifierItem item(item_bus, spec, sink);
    const std::string service = item.bus_name();
    ASSERT_TRUE(spin_until([&] { return name_has_owner(host_bus, service); }));

    // No watcher yet: building succeeded all the same. The watcher arrives later.
    FakeWatcher watcher(host_bus);
    ASSERT_TRUE(spin_until([&] { return !watcher.registered.empty(); }));
    EXPECT_EQ(watcher.registered, std::vector<std::string>{service});

    g_variant_unref(call(host_bus, service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                         g_variant_new("(ii)", 12, 34)));
    ASSERT_TRUE(spin_until([&] { return !sink.icon_events.empty(); }));
    const fw::TrayIconEvent& click = sink.icon_events.front();
    EXPECT_EQ(click.kind, fw::TrayIconEventKind::Click);
    EXPECT_EQ(click.button, fw::MouseButton::Left);
    EXPECT_EQ(click.button_state, fw::MouseButtonState::Up);
    EXPECT_EQ(click.position, (fw::PhysicalPosition<double>{12, 34}));
    EXPECT_EQ(click.id, "main");

    GVariant* pixmap = call(host_bus, service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                            "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
    ASSERT_NE(pixmap, nullptr);
    GVariant* value = nullptr;
    g_variant_get(pixmap, "(v)", &value);
    GVariant* first = g_variant_get_child_value(value, 0);
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    g_variant_get(first, "(ii@ay)", &width, &height, &bytes);
    gsize size = 0;
    const auto* argb = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    EXPECT_EQ(std::vector<uint8_t>(argb, argb + size), (std::vector<uint8_t>{4, 1, 2, 3}));
    g_variant_unref(bytes);
    g_variant_unref(first);
    g_variant_unref(value);
    g_variant_unref(pixmap);

    GVariant* layout = call(host_bus, service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    ASSERT_NE(layout, nullptr);
    gchar* printed = g_variant_print(layout, FALSE);
    EXPECT_NE(std::string(printed).find("'Show'"), std::string::npos) << printed;
    EXPECT_NE(std::string(printed).find("'Quit'"), std::string::npos) << printed;
    g_free(printed);
    g_variant_unref(layout);
    g_variant_unref(call(host_bus, service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", 2, "clicked", g_variant_new_int32(0), 0u)));
    ASSERT_TRUE(spin_until([&] { return !sink.menu_events.empty(); }));
    EXPECT_EQ(sink.menu_events, std::vector<std::string>{"quit"});

    // Hidden: the name goes, so hosts drop the icon. Shown again: a new name is registered.
    ASSERT_TRUE(item.set_visible(false).has_value());
    ASSERT_TRUE(spin_until([&] { return !name_has_owner(host_bus, service); }));
    ASSERT_TRUE(item.set_visible(true).has_value());
    ASSERT_TRUE(spin_until([&] { return watcher.registered.size() == 2; }));
    EXPECT_EQ(watcher.registered.back(), item.bus_name());
    EXPECT_NE(item.bus_name(), service);

    g_object_unref(item_bus);
    g_object_unref(host_bus);
}

// A host fetches the pixmaps at each showing: the large bitmap the item is given is offered at the
// sizes panels draw and one larger, each scaled by area (an edge pixel keeps the colour; transparent
// pixels around it make it see-through, not dark).
TEST(StatusNotifierItem, OffersTheIconAtTheSizesPanelsDraw) {
    GDBusConnection* item_bus = testing::private_session_connection();
    GDBusConnection* host_bus = testing::private_session_connection();
    ASSERT_NE(item_bus, nullptr);
    ASSERT_NE(host_bus, nullptr);
    // 512 x 512: the left half opaque #f2402d, the right half transparent.
    constexpr uint32_t kSide = 512;
    fw::TrayIcon icon{kSide, kSide, fw::Bytes(kSide * kSide * 4, 0)};
    for (uint32_t row = 0; row < kSide; ++row) {
        for (uint32_t column = 0; column < kSide / 2; ++column) {
            uint8_t* pixel = &icon.rgba[(row * kSide + column) * 4];
            pixel[0] = 0xf2;
            pixel[1] = 0x40;
            pixel[2] = 0x2d;
            pixel[3] = 0xff;
        }
    }
    fw::TraySpec spec;
    spec.id = "main";
    spec.icon = icon;
    RecordingSink sink;
    StatusNotifierItem item(item_bus, spec, sink);
    ASSERT_TRUE(spin_until([&] { return name_has_owner(host_bus, item.bus_name()); }));

    GVariant* reply =
        call(host_bus, item.bus_name(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
    ASSERT_NE(reply, nullptr);
    GVariant* pixmaps = nullptr;
    g_variant_get(reply, "(v)", &pixmaps);
    std::vector<gint32> sizes;
    gsize total = 0;
    for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
        gint32 width = 0;
        gint32 height = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps, i, "(ii@ay)", &width, &height, &bytes);
        gsize size = 0;
        const auto* argb = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
        SCOPED_TRACE(width);
        sizes.push_back(width);
        total += size;
        EXPECT_EQ(height, width);
        ASSERT_EQ(size, static_cast<gsize>(width) * height * 4);
        const auto pixel = [&](gint32 x, gint32 y) {
            const uint8_t* p = argb + (static_cast<size_t>(y) * width + x) * 4;
            return std::vector<uint8_t>(p, p + 4);
        };
        EXPECT_EQ(pixel(0, height / 2), (std::vector<uint8_t>{0xff, 0xf2, 0x40, 0x2d}));
        EXPECT_EQ(pixel(width - 1, height / 2)[0], 0);
        g_variant_unref(bytes);
    }
    EXPECT_EQ(sizes, (std::vector<gint32>{16, 22, 24, 32, 48, 64, 128}));
    EXPECT_LT(total, 128u * 1024) << "bytes a host fetches at each showing";
    g_variant_unref(pixmaps);
    g_variant_unref(reply);
    g_object_unref(item_bus);
    g_object_unref(host_bus);
}

TEST(StatusNotifierItem, BuildsWithoutASessionBus) {
    ScopedDiagCapture diagnostics;
    fw::TraySpec spec;
    spec.id = "main";
    RecordingSink sink;
    StatusNotifierItem item(nullptr, spec, sink);
    EXPECT_TRUE(item.set_visible(false).has_value());
    EXPECT_TRUE(item.set_visible(true).has_value());
    EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{StatusNotifierItem::kNoHostWithoutWindowLine});
}

// Without the icon the line says how the program is found: through its main window when one is shown,
// and otherwise (a start with --background) by starting it again; not by closing a window that is not
// there.
TEST(StatusNotifierItem, TheNoHostLineSaysHowTheProgramIsFound) {
    testing::init_gtk_once();
    static const struct {
        const char* windows;
        bool build;
        bool show;
        const char* line;
    } cases[] = {
        {"none", false, false, StatusNotifierItem::kNoHostWithoutWindowLine},
        {"a hidden one", true, false, StatusNotifierItem::kNoHostWithoutWindowLine},
        {"a shown one", true, true, StatusNotifierItem::kNoHostLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windows);
        GtkWidget* window = c.build ? gtk_window_new(GTK_WINDOW_TOPLEVEL) : nullptr;
        if (c.show) gtk_widget_show(window);
        ScopedDiagCapture diagnostics;
        fw::TraySpec spec;
        spec.id = "main";
        RecordingSink sink;
        StatusNotifierItem item(nullptr, spec, sink);
        EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{c.line});
        if (window != nullptr) gtk_widget_destroy(window);
    }
}

// No watcher, or a watcher that says no host shows items: the user is told once, however often the
// watcher comes and goes afterwards. A watcher without the property is believed to show items.
TEST(StatusNotifierItem, SaysOnceThatNoTrayHostIsRunning) {
    GDBusConnection* item_bus = testing::private_session_connection();
    GDBusConnection* host_bus = testing::private_session_connection();
    ASSERT_NE(item_bus, nullptr);
    ASSERT_NE(host_bus, nullptr);
    fw::TraySpec spec;
    spec.id = "main";
    RecordingSink sink;
    const std::vector<std::string> once{StatusNotifierItem::kNoHostWithoutWindowLine};

    {
        ScopedDiagCapture diagnostics;
        StatusNotifierItem item(item_bus, spec, sink);
        ASSERT_TRUE(spin_until([&] { return !diagnostics.lines().empty(); }));
        for (int round = 0; round < 2; ++round) {
            auto watcher = std::make_unique<FakeWatcher>(host_bus);
            ASSERT_TRUE(spin_until([&] { return !watcher->registered.empty(); }));
            watcher.reset();
            ASSERT_TRUE(
                spin_until([&] { return !name_has_owner(host_bus, "org.kde.StatusNotifierWatcher"); }));
        }
        EXPECT_EQ(diagnostics.lines(), once);
    }
    {
        // Hidden by the settings, the icon is not missed: no line.
        ScopedDiagCapture diagnostics;
        StatusNotifierItem item(item_bus, spec, sink);
        ASSERT_TRUE(item.set_visible(false).has_value());
        FakeWatcher watcher(host_bus, false);
        ASSERT_TRUE(spin_until([&] { return watcher.host_queries > 0; }));
        (void)name_has_owner(host_bus, "org.kde.StatusNotifierWatcher");
        (void)name_has_owner(item_bus, "org.kde.StatusNotifierWatcher");
        EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{});
    }
    static const struct {
        std::optional<bool> host_registered;
        std::vector<std::string> lines;
    } cases[] = {{true, {}}, {std::nullopt, {}}, {false, once}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_registered ? (*c.host_registered ? "host" : "no host") : "no property");
        ScopedDiagCapture diagnostics;
        FakeWatcher watcher(host_bus, c.host_registered);
        ASSERT_TRUE(spin_until([&] { return name_has_owner(host_bus, "org.kde.StatusNotifierWatcher"); }));
        StatusNotifierItem item(item_bus, spec, sink);
        ASSERT_TRUE(spin_until([&] { return watcher.host_queries > 0; }));
        // A round trip on each connection after the answer: messages arrive in order, so the answer
        // has reached the item when the second one returns.
        (void)name_has_owner(host_bus, "org.kde.StatusNotifierWatcher");
        (void)name_has_owner(item_bus, "org.kde.StatusNotifierWatcher");
        EXPECT_EQ(diagnostics.lines(), c.lines);
    }
    g_object_unref(item_bus);
    g_object_unref(host_bus);
}

// Whether the user sees the icon decides what closing the main window means: it is displayed only
// while a watcher has it and a host shows items, and follows hosts that come and go and hiding. The
// sink hears when a host comes and goes (hiding is no such change).
TEST(StatusNotifierItem, IsDisplayedOnlyWhileAHostShowsIt) {
    GDBusConnection* item_bus = testing::private_session_connection();
    GDBusConnection* host_bus = testing::private_session_connection();
    ASSERT_NE(item_bus, nullptr);
    ASSERT_NE(host_bus, nullptr);
    fw::TraySpec spec;
    spec.id = "main";
    RecordingSink sink;
    {
        StatusNotifierItem item(item_bus, spec, sink);
        EXPECT_FALSE(item.is_displayed()) << "no watcher";
        FakeWatcher watcher(host_bus, false);
        ASSERT_TRUE(spin_until([&] { return !watcher.registered.empty() && watcher.host_queries > 0; }));
        (void)name_has_owner(host_bus, "org.kde.StatusNotifierWatcher");
        (void)name_has_owner(item_bus, "org.kde.StatusNotifierWatcher");
        EXPECT_FALSE(item.is_displayed()) << "a watcher without a host";

        watcher.set_host_registered(true);
        EXPECT_TRUE(spin_until([&] { return item.is_displayed(); })) << "a host came";
        ASSERT_TRUE(item.set_visible(false).has_value());
        EXPECT_FALSE(item.is_displayed()) << "hidden";
        ASSERT_TRUE(item.set_visible(true).has_value());
        EXPECT_TRUE(spin_until([&] { return item.is_displayed(); })) << "shown again";
        watcher.set_host_registered(false);
        EXPECT_TRUE(spin_until([&] { return !item.is_displayed(); })) << "the host went";
        watcher.set_host_registered(true);
        EXPECT_TRUE(spin_until([&] { return item.is_displayed(); })) << "a host came back";
        EXPECT_EQ(sink.host_changes, (std::vector<bool>{true, false, true}));
    }
    {
        // A watcher without the property is believed.
        FakeWatcher watcher(host_bus);
        ASSERT_TRUE(spin_until([&] { return name_has_owner(host_bus, "org.kde.StatusNotifierWatcher"); }));
        StatusNotifierItem item(item_bus, spec, sink);
        EXPECT_TRUE(spin_until([&] { return item.is_displayed(); }));
    }
    g_object_unref(item_bus);
    g_object_unref(host_bus);
}

// Built on a bus address, the icon opens its connection in the background: built at once, displayed
// once the handshake is through; hidden, destroyed or pointed at no bus meanwhile, it behaves as
// with the connection handed in.
TEST(StatusNotifierItem, OpensItsConnectionInTheBackground) {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(found, nullptr);
    const std::string address = found;
    g_free(found);
    GDBusConnection* host_bus = testing::private_session_connection();
    ASSERT_NE(host_bus, nullptr);
    fw::TraySpec spec;
    spec.id = "main";
    RecordingSink sink;
    FakeWatcher watcher(host_bus, true);
    ASSERT_TRUE(spin_until([&] { return name_has_owner(host_bus, "org.kde.StatusNotifierWatcher"); }));
    {
        // Destroyed before its handshake ends: the handshake's end finds no icon.
        StatusNotifierItem gone(address, spec, sink);
    }
    {
        StatusNotifierItem item(address, spec, sink);
        // The handshake ends on this thread's loop, which has not run yet.
        EXPECT_FALSE(item.is_displayed());
        EXPECT_TRUE(item.bus_name().empty());
        ASSERT_TRUE(spin_until([&] { return item.is_displayed(); }));
        // The registration is sent without waiting for an answer.
        ASSERT_TRUE(spin_until([&] { return !watcher.registered.empty(); }));
        EXPECT_EQ(watcher.registered, std::vector<std::string>{item.bus_name()});
    }
    {
        StatusNotifierItem item(address, spec, sink);
        ASSERT_TRUE(item.set_visible(false).has_value());
        const int queries = watcher.host_queries;
        ASSERT_TRUE(spin_until([&] { return watcher.host_queries > queries; }));
        EXPECT_TRUE(item.bus_name().empty()) << "hidden while connecting: not published";
        ASSERT_TRUE(item.set_visible(true).has_value());
        ASSERT_TRUE(spin_until([&] { return item.is_displayed(); }));
        EXPECT_TRUE(spin_until([&] { return watcher.registered.back() == item.bus_name(); }));
    }
    {
        ScopedDiagCapture diagnostics;
        StatusNotifierItem item("unix:path=/nonexistent/korvane-test-bus", spec, sink);
        ASSERT_TRUE(spin_until([&] { return !diagnostics.lines().empty(); }));
        EXPECT_EQ(diagnostics.lines(),
                  std::vector<std::string>{StatusNotifierItem::kNoHostWithoutWindowLine});
        EXPECT_FALSE(item.is_displayed());
    }
    g_object_unref(host_bus);
}

}  // namespace
}  // namespace korvane::gtk
