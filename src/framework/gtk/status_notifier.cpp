/*
 * Puts a tray icon on a D-Bus connection by exporting an item object and a menu object and passing
 * the calls panels make on them to a fw::TraySink. attach is the common start for both
 * constructors: it exports the objects and watches for the watcher service, and if the icon is
 * visible, publish then requests a bus name for it. Registration needs the bus name, the watcher
 * and visibility together, and the first two arrive through callbacks in either order, so each
 * callback tries register_with_watcher. A separate query tells whether a panel is really showing
 * items, and its answer drives the sink's host notification and a diagnostic given at most once.
 * Hiding the icon gives up its name and showing it takes a new one, while the exported objects
 * stay until the destructor.
 */
#include "framework/gtk/status_notifier.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/diagnostics.h"

namespace korvane::gtk {

namespace {

// Serves both as the watcher's bus name and as the name of the interface called on it.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this text, so on_item_call receives arguments of the
// declared types and can unpack them without testing. A property added here also needs a branch in
// item_property that returns the same type, or reading it ends in an error.
constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// The same contract for the menu object: on_menu_call answers the methods declared here and
// on_menu_get the properties. The signatures must stay in step with the format strings used there,
// because g_variant_get and g_variant_new take their arguments by those strings.
constexpr const char* kMenuXml = R"XML(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  </interface>
</node>)XML";

// Parses one of the two constants above, so a parse failure can only come from editing them. The
// node owns its interfaces, hence the extra reference taken before the node is dropped. attach
// keeps the result in a static, so each text is parsed once per process.
GDBusInterfaceInfo* interface_info(const char* xml) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    GDBusInterfaceInfo* info = g_dbus_interface_info_ref(node->interfaces[0]);
    g_dbus_node_info_unref(node);
    return info;
}

// The sizes panels draw tray icons at (16 to 24 on most, 32 to 64 on large or scaled ones), and one
// larger for a host that scales down by itself. A host reads the pixmaps at each showing and fetches
// them whole: these come to about 100 KiB, where the 512 x 512 bitmap alone is a MiB.
constexpr std::array<uint32_t, 7> kPixmapSizes = {16, 22, 24, 32, 48, 64, 128};

// `icon` scaled so that its longer side is `size` (its shape kept), averaged over the area each new
// pixel covers, so that the edges stay smooth and transparent pixels do not darken the colour.
fw::TrayIcon scaled_icon(const fw::TrayIcon& icon, uint32_t size) {
    // Divides by the longer side, so neither dimension may be zero; icon_pixmaps checks that
    // before it calls.
    const uint32_t longer = std::max(icon.width, icon.height);
    // Adding half the divisor rounds to the nearest pixel: a 100 x 30 icon at size 16 gets the
    // height (30 * 16 + 50) / 100 = 5. The minimum of 1 keeps very flat icons alive: 200 x 2 at 16
    // gives (32 + 100) / 200 = 0, raised to 1.
    const auto width = std::max<uint32_t>(1, (icon.width * size + longer / 2) / longer);
    const auto height = std::max<uint32_t>(1, (icon.height * size + longer / 2) / longer);
    // The pixbuf only borrows the bytes of `icon` and has no destroy function, so `icon` must
    // outlive `source`. Scaling writes into a new pixbuf, which is why `source` can go right
    // afterwards.
    GdkPixbuf* source = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                 static_cast<int>(icon.width * 4), nullptr, nullptr);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, static_cast<int>(width), static_cast<int>(height),
                                                GDK_INTERP_BILINEAR);
    g_object_unref(source);
    fw::TrayIcon out{width, height, fw::Bytes(static_cast<size_t>(width) * height * 4)};
    if (scaled == nullptr) return out;  // out of memory: a blank icon of the size
    const guint8* pixels = gdk_pixbuf_read_pixels(scaled);
    // A pixbuf may pad its rows, while the framework's icon has none, so the rows are copied one
    // at a time: the source advances by the stride and the target by width * 4.
    const auto stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(scaled));
    for (uint32_t row = 0; row < height; ++row)
        std::memcpy(&out.rgba[static_cast<size_t>(row) * width * 4], pixels + row * stride,
                    static_cast<size_t>(width) * 4);
    g_object_unref(scaled);
    return out;
}

// The pixmaps the item offers for `icon`: one for each of kPixmapSizes below the icon's own size, and
// the icon as it is when it is no larger than the largest of them.
std::vector<fw::TrayIcon> icon_pixmaps(const std::optional<fw::TrayIcon>& icon) {
    std::vector<fw::TrayIcon> pixmaps;
    // An absent icon, an empty one or one whose byte count does not match its dimensions gives an
    // empty list, and so an empty IconPixmap array rather than an error. The checks also protect
    // scaled_icon from a division by zero and from reading past the bytes.
    if (!icon || icon->width == 0 || icon->height == 0 ||
        icon->rgba.size() != static_cast<size_t>(icon->width) * icon->height * 4) {
        return pixmaps;
    }
    const uint32_t longer = std::max(icon->width, icon->height);
    // Strictly smaller, so an icon is not enlarged and its own size is not offered twice. A 48 x
    // 48 icon gives 16, 22, 24 and 32 plus itself; a 512 x 512 one gives the seven scaled sizes
    // alone; a 10 x 10 one gives only itself.
    for (uint32_t size : kPixmapSizes)
        if (size < longer) pixmaps.push_back(scaled_icon(*icon, size));
    if (longer <= kPixmapSizes.back()) pixmaps.push_back(*icon);
    return pixmaps;
}

// SNI pixmaps are ARGB32 in network byte order; the framework's icon is RGBA rows.
GVariant* pixmap_variant(const std::vector<fw::TrayIcon>& icons) {
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    for (const fw::TrayIcon& icon : icons) {
        std::vector<uint8_t> argb(icon.rgba.size());
        // Moves alpha from the end of each pixel to its front: the bytes 10 20 30 FF become FF 10
        // 20 30. Writing single bytes gives the same order on any processor, with no swapping of
        // whole words.
        for (size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
            argb[i] = icon.rgba[i + 3];
            argb[i + 1] = icon.rgba[i];
            argb[i + 2] = icon.rgba[i + 1];
            argb[i + 3] = icon.rgba[i + 2];
        }
        // Copies the bytes, so `argb` may end with this round of the loop. The new variant is
        // floating, and the builder takes it over through the @ in the format.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&pixmaps, "(ii@ay)", static_cast<gint32>(icon.width),
                              static_cast<gint32>(icon.height), bytes);
    }
    // The result is floating: the caller has to sink it, as the IconPixmap cache does, or put it
    // in another variant, as the tooltip does.
    return g_variant_builder_end(&pixmaps);
}

// Whether a window of the program is shown (the toplevels GTK keeps, other than its own offscreen
// ones): without the icon it is the user's way to the program.
bool program_window_shown() {
    // The list belongs to the caller but the widgets in it do not, so only the list is freed.
    GList* windows = gtk_window_list_toplevels();
    bool shown = false;
    for (GList* item = windows; item != nullptr && !shown; item = item->next) {
        GtkWidget* window = GTK_WIDGET(item->data);
        // The type test leaves out popup windows such as menus and tooltips, which are toplevels
        // to GTK as well.
        shown = gtk_window_get_window_type(GTK_WINDOW(window)) == GTK_WINDOW_TOPLEVEL &&
                !GTK_IS_OFFSCREEN_WINDOW(window) && gtk_widget_get_visible(window);
    }
    g_list_free(windows);
    return shown;
}

}  // namespace

// The caller keeps its own reference to `bus`, since attach takes another. A null `bus` is
// accepted and handled as a desktop without a tray.
StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, const fw::TraySpec& spec, fw::TraySink& sink)
    : m_spec(spec), m_sink(sink) {
    attach(bus);
}

// Connects without blocking: the constructor returns before the handshake ends, and until then
// m_bus is null and set_visible only records the wish. An empty address skips the connection and
// goes straight to the case without a host.
StatusNotifierItem::StatusNotifierItem(const std::string& bus_address, const fw::TraySpec& spec,
                                       fw::TraySink& sink)
    : m_spec(spec), m_sink(sink) {
    if (bus_address.empty()) {
        attach(nullptr);
        return;
    }
    m_cancellable = g_cancellable_new();
    // The callback gets this small heap object instead of the item, because the item may be
    // destroyed first. The callback owns it and deletes it on every path, while the destructor
    // merely clears its `item` pointer.
    m_pending = new PendingConnection{this};
    // The message bus flag makes GDBus introduce itself to the bus daemon, without which the
    // connection could not own names or watch them.
    g_dbus_connection_new_for_address(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, m_cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* pending = static_cast<PendingConnection*>(data);
            GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, nullptr);
            if (pending->item != nullptr) {
                // Cleared before the object is deleted below, otherwise the item's destructor
                // would later write into freed memory.
                pending->item->m_pending = nullptr;
                // A failed connection arrives here as null, which attach treats like a missing
                // bus.
                pending->item->attach(bus);
            }
            // Drops the reference that the finish call returned; attach holds its own by now.
            if (bus != nullptr) g_object_unref(bus);
            delete pending;
        },
        m_pending);
}

// Runs once per item, from the constructor or from the connection callback. Without a bus it
// leaves m_bus null, and the other methods take that to mean nothing is exported.
void StatusNotifierItem::attach(GDBusConnection* bus) {
    if (bus == nullptr) {
        report_no_host();
        return;
    }
    m_bus = G_DBUS_CONNECTION(g_object_ref(bus));
    // Present already when the address constructor made it for the handshake. From here on it
    // covers the host queries, so that the destructor can call them off.
    if (m_cancellable == nullptr) m_cancellable = g_cancellable_new();
    // The tables and interface descriptions are static because all icons share them; the `this`
    // given at registration tells the icons apart. The null entry is the property setter, which is
    // not needed as the properties are declared read-only.
    static const GDBusInterfaceVTable item_vtable = {on_item_call, on_item_get, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable = {on_menu_call, on_menu_get, nullptr, {}};
    static GDBusInterfaceInfo* item_info = interface_info(kItemXml);
    static GDBusInterfaceInfo* menu_info = interface_info(kMenuXml);
    // Each icon gets its own object paths' owner name; the paths are fixed by the protocol's habits.
    m_item_registration =
        g_dbus_connection_register_object(m_bus, kItemPath, item_info, &item_vtable, this, nullptr, nullptr);
    m_menu_registration =
        g_dbus_connection_register_object(m_bus, kMenuPath, menu_info, &menu_vtable, this, nullptr, nullptr);
    // GDBus calls one of the two handlers soon after the watch starts, even when nothing changes,
    // so a desktop that has no watcher at all is reported too.
    m_watcher_watch = g_bus_watch_name_on_connection(
        m_bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, gpointer data) {
            auto* self = static_cast<StatusNotifierItem*>(data);
            self->m_watcher_present = true;
            self->register_with_watcher();
            self->check_host_registered();
        },
        [](GDBusConnection*, const char*, gpointer data) {
            auto* self = static_cast<StatusNotifierItem*>(data);
            self->m_watcher_present = false;
            self->m_host_registered = false;
            // Forgetting the name lets a restarted watcher be told about the icon again; otherwise
            // register_with_watcher would find the name already registered and return.
            self->m_registered_name.clear();
            // The sink first: a window it shows for the host that went changes what the line says.
            self->report_host();
            self->report_no_host();
        },
        this, nullptr);
    // A host that starts or stops after the watcher changes whether the icon is seen.
    m_host_signal = g_dbus_connection_signal_subscribe(
        m_bus, kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant*,
           gpointer data) {
            // The subscription names no signal, so everything the watcher emits on this path
            // arrives here and is filtered by name. The signal is only a cue: the state itself is
            // read again from the watcher.
            const std::string_view name(signal);
            if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered")
                static_cast<StatusNotifierItem*>(data)->check_host_registered();
        },
        this, nullptr);
    // Hidden while the connection was being opened: published when shown.
    if (m_visible) publish();
}

// Nothing may call back with this item afterwards, so each source of callbacks is stopped here,
// and the bus reference goes last because the steps before it still use the connection.
StatusNotifierItem::~StatusNotifierItem() {
    // The handshake's callback comes after this, cancelled, and finds no item.
    if (m_pending != nullptr) m_pending->item = nullptr;
    if (m_cancellable != nullptr) {
        // Host queries under way then finish as cancelled, and their callback returns without
        // touching the item.
        g_cancellable_cancel(m_cancellable);
        g_object_unref(m_cancellable);
    }
    if (m_pixmaps != nullptr) g_variant_unref(m_pixmaps);
    if (m_bus == nullptr) return;
    unpublish();
    if (m_host_signal != 0) g_dbus_connection_signal_unsubscribe(m_bus, m_host_signal);
    if (m_watcher_watch != 0) g_bus_unwatch_name(m_watcher_watch);
    // An id of 0 means that the registration failed, so there is nothing to undo.
    if (m_item_registration != 0) g_dbus_connection_unregister_object(m_bus, m_item_registration);
    if (m_menu_registration != 0) g_dbus_connection_unregister_object(m_bus, m_menu_registration);
    g_object_unref(m_bus);
}

// Needs m_bus. The counter is shared by all icons of the process and grows at each showing: in
// process 4242 the first name ends in -4242-1, and after a hide and a show the next one ends in
// -4242-2. The changed name is what makes register_with_watcher act again.
void StatusNotifierItem::publish() {
    static std::atomic<int> counter{0};
    m_bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    // Owning a name is only requested here; the callback sets the flag once the bus has granted
    // it, and registration waits for that.
    m_name_acquired = false;
    m_name_owner = g_bus_own_name_on_connection(
        m_bus, m_bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer data) {
            auto* self = static_cast<StatusNotifierItem*>(data);
            self->m_name_acquired = true;
            self->register_with_watcher();
        },
        nullptr, this, nullptr);
}

// Giving up the name is what takes the icon away, as watchers follow the owners of the names
// registered with them. Calling this with no name owned does no harm, which the destructor relies
// on for a hidden icon.
void StatusNotifierItem::unpublish() {
    if (m_name_owner != 0) g_bus_unown_name(m_name_owner);
    m_name_owner = 0;
    m_name_acquired = false;
    m_bus_name.clear();
}

// Called whenever one of its conditions may have become true, in whatever order they do; the call
// that finds them all met sends the request. Comparing the names limits it to one request per name
// while the same watcher stays.
void StatusNotifierItem::register_with_watcher() {
    if (!m_visible || !m_name_acquired || !m_watcher_present || m_registered_name == m_bus_name) return;
    // Recorded when the request is sent rather than when it is answered, so a second trigger in
    // between does not register the icon twice.
    m_registered_name = m_bus_name;
    // Fire and forget: a watcher that refuses leaves the icon undisplayed, which is allowed.
    g_dbus_connection_call(m_bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", m_bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, nullptr, nullptr);
}

// Asks the watcher whether a panel is showing items, since a watcher can run with none. The answer
// comes later in the callback, which updates m_host_registered and reports from there.
void StatusNotifierItem::check_host_registered() {
    g_dbus_connection_call(
        m_bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, m_cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply == nullptr) {
                // Cancelled: the item is gone. Any other failure: a watcher without the property
                // is taken at its word that it shows items.
                const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                g_error_free(error);
                // `data` may point to a destroyed item up to this line, so it is not used before
                // the cancelled case has left.
                if (cancelled) return;
                auto* self = static_cast<StatusNotifierItem*>(data);
                self->m_host_registered = true;
                self->report_host();
                return;
            }
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            // A value that is not a boolean counts as no host, unlike a failed call, which counts
            // as a host.
            const bool registered =
                g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
            g_variant_unref(value);
            g_variant_unref(reply);
            auto* self = static_cast<StatusNotifierItem*>(data);
            self->m_host_registered = registered;
            self->report_host();
            if (!registered) self->report_no_host();
        },
        this);
}

// Tells the sink about changes only: the state is compared with the one last told, so repeated
// signals from the watcher cause no repeated calls. Whether the icon is visible plays no part.
void StatusNotifierItem::report_host() {
    const bool present = m_bus != nullptr && m_watcher_present && m_host_registered;
    if (present == m_host_reported) return;
    // Stored before the sink is called, so that a call back into this method from the sink
    // compares with the new state.
    m_host_reported = present;
    m_sink.on_host_changed(present);
}

// Gives its line at most once per item, however often the watcher or host goes. A call made while
// the icon is hidden does not use up that one time, so a later call with the icon visible can
// still report.
void StatusNotifierItem::report_no_host() {
    // Hidden by the settings, the icon is not expected: its absence needs no word.
    if (m_no_host_reported || !m_visible) return;
    m_no_host_reported = true;
    diag(program_window_shown() ? kNoHostLine : kNoHostWithoutWindowLine);
}

bool StatusNotifierItem::is_displayed() {
    // Stricter than the state given to the sink: the icon's current name must also be granted and
    // sent to the watcher. Right after a hide and a show this is false, until the new name has
    // gone through both steps.
    return m_bus != nullptr && m_visible && m_name_acquired && m_watcher_present && m_host_registered &&
           m_registered_name == m_bus_name;
}

Result<void> StatusNotifierItem::set_visible(bool visible) {
    if (visible == m_visible) return {};
    m_visible = visible;
    // With no connection yet, the wish is only remembered, and attach publishes according to it.
    // Without any bus it has no further effect, and the call still succeeds.
    if (m_bus == nullptr) return {};
    if (visible) {
        publish();
    } else {
        unpublish();
    }
    return {};
}

// Returns null for an unknown name, which on_item_get turns into a D-Bus error. The other results
// are floating or carry a reference for GDBus to consume, so the caller releases nothing.
GVariant* StatusNotifierItem::item_property(const char* name) {
    std::string title = m_spec.tooltip.value_or(m_spec.id);
    std::string_view n(name);
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(m_spec.id.c_str());
    if (n == "Title") return g_variant_new_string(title.c_str());
    if (n == "Status") return g_variant_new_string(m_visible ? "Active" : "Passive");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconName") return g_variant_new_string("");
    if (n == "IconPixmap") {
        // Scaled once, at the first host's first look: not while the program starts.
        if (m_pixmaps == nullptr) m_pixmaps = g_variant_ref_sink(pixmap_variant(icon_pixmaps(m_spec.icon)));
        // GDBus drops one reference to the value it is given, so the cache hands out an extra one;
        // without it the first read would free m_pixmaps.
        return g_variant_ref(m_pixmaps);
    }
    // The fields are icon name, pixmaps, title and text. Only the title is filled, with the
    // tooltip or, when there is none, the id.
    if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmap_variant({}), title.c_str(), "");
    if (n == "ItemIsMenu") return g_variant_new_boolean(m_spec.show_menu_on_left_click);
    // An object path cannot be empty in D-Bus, so "/" stands for having no menu.
    if (n == "Menu") return g_variant_new_object_path(m_spec.menu ? kMenuPath : "/");
    return nullptr;
}

// Turns the panel's three kinds of activation into click events of the left, middle and right
// button, at the position the panel gives.
void StatusNotifierItem::on_item_call(GDBusConnection*, const char*, const char*, const char*,
                                      const char* method, GVariant* parameters,
                                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    std::string_view m(method);
    fw::TrayIconEvent event;
    event.id = self->m_spec.id;
    event.kind = fw::TrayIconEventKind::Click;
    event.button_state = fw::MouseButtonState::Up;
    if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") {
        gint32 x = 0;
        gint32 y = 0;
        g_variant_get(parameters, "(ii)", &x, &y);
        event.position = {static_cast<double>(x), static_cast<double>(y)};
        event.button = m == "Activate"            ? fw::MouseButton::Left
                       : m == "SecondaryActivate" ? fw::MouseButton::Middle
                                                  : fw::MouseButton::Right;
        // Answered before the sink is told, so the panel does not wait for whatever the program
        // does with the click.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        self->m_sink.on_icon_event(event);
        return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);  // Scroll: nothing to do
}

GVariant* StatusNotifierItem::on_item_get(GDBusConnection*, const char*, const char*, const char*,
                                          const char* property, GError** error, gpointer data) {
    GVariant* value = static_cast<StatusNotifierItem*>(data)->item_property(property);
    // GDBus expects an error whenever null is returned. It refuses undeclared names by itself, so
    // this covers a property that is declared but has no branch in item_property.
    if (value == nullptr)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return value;
}

// Menu items have ids 1..n in menu order; 0 is the root.
GVariant* StatusNotifierItem::menu_item_properties(int index) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // `index` counts from 0 and callers pass the id minus one, so id 0 gives -1, the root, and id
    // 3 gives items()[2]. The root branch does not touch the menu and so works without one; the
    // other needs a menu and an index within it.
    if (index < 0) {
        g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
        const fw::MenuItem& item = m_spec.menu->items()[static_cast<size_t>(index)];
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.text().c_str()));
        g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.enabled()));
        g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
}

// Builds the menu as one flat level: the root with id 0 and below it each item with an empty list
// of children. Two items give the ids 1 and 2 under the root, and a missing menu gives the root
// alone.
GVariant* StatusNotifierItem::menu_layout() {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    size_t count = m_spec.menu ? m_spec.menu->items().size() : 0;
    for (size_t i = 0; i < count; ++i) {
        // A new builder for each item, because g_variant_new ends the one it is passed.
        GVariantBuilder none;
        g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
        g_variant_builder_add(&children, "v",
                              g_variant_new("(i@a{sv}av)", static_cast<gint32>(i + 1),
                                            menu_item_properties(static_cast<int>(i)), &none));
    }
    return g_variant_new("(u(i@a{sv}av))", 1u, 0, menu_item_properties(-1), &children);
}

// Every path must answer the invocation exactly once, the error paths included, or the panel waits
// until its call times out.
void StatusNotifierItem::on_menu_call(GDBusConnection*, const char*, const char*, const char*,
                                      const char* method, GVariant* parameters,
                                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    std::string_view m(method);
    size_t count = self->m_spec.menu ? self->m_spec.menu->items().size() : 0;
    // Accepts the root as well: with three items the ids 0 to 3 pass, while -1 and 4 do not.
    // Without a menu only 0 passes, so no accepted id leads to an item that does not exist.
    auto valid_id = [count](gint32 id) { return id >= 0 && static_cast<size_t>(id) <= count; };
    if (m == "GetLayout") {
        g_dbus_method_invocation_return_value(invocation, self->menu_layout());
    } else if (m == "GetGroupProperties") {
        GVariantIter* ids = nullptr;
        // The list of wanted property names is skipped, and each item is sent with all its
        // properties.
        g_variant_get(parameters, "(aias)", &ids, nullptr);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        gint32 id = 0;
        while (g_variant_iter_next(ids, "i", &id)) {
            // Unknown ids are left out of the answer, so one stale id does not fail the whole
            // request.
            if (valid_id(id))
                g_variant_builder_add(&out, "(i@a{sv})", id, self->menu_item_properties(id - 1));
        }
        g_variant_iter_free(ids);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    } else if (m == "GetProperty") {
        gint32 id = 0;
        const char* name = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &name);
        GVariant* props = valid_id(id) ? self->menu_item_properties(id - 1) : nullptr;
        GVariant* value = props != nullptr ? g_variant_lookup_value(props, name, nullptr) : nullptr;
        // The dictionary is still floating, so it is sunk first and then released. `value` has its
        // own reference from the lookup and outlives it.
        if (props != nullptr) g_variant_unref(g_variant_ref_sink(props));
        // Reached both for an id outside the menu and for a property the item does not have.
        if (value == nullptr) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "no property");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
    } else if (m == "Event" || m == "EventGroup") {
        // Clicks are gathered first and passed on after the reply, so a menu action that takes
        // long or opens a dialog does not keep the panel waiting.
        std::vector<gint32> clicked;
        if (m == "Event") {
            gint32 id = 0;
            const char* event = nullptr;
            g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
            if (std::string_view(event) == "clicked") clicked.push_back(id);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            GVariantIter* events = nullptr;
            g_variant_get(parameters, "(a(isvu))", &events);
            gint32 id = 0;
            const char* event = nullptr;
            GVariant* event_data = nullptr;
            guint32 timestamp = 0;
            // The loop form releases `event_data` at each round, which holds only while the loop
            // runs to its end; leaving it early would need an unref by hand.
            while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &event_data, &timestamp)) {
                if (std::string_view(event) == "clicked") clicked.push_back(id);
            }
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
        }
        for (gint32 id : clicked) {
            // The root passes valid_id but is no item, hence the separate test for ids below 1.
            if (id < 1 || !valid_id(id)) continue;
            const fw::MenuItem& item = self->m_spec.menu->items()[static_cast<size_t>(id - 1)];
            // Enabled is checked at the time of the click, as the panel may send one for an entry
            // it drew earlier. The sink gets the item's own id, not its position: protocol id 2
            // leads to items()[1] and reports that item's id().
            if (item.enabled()) self->m_sink.on_menu_event(item.id());
        }
    } else if (m == "AboutToShow") {
        // False tells the panel that the layout it already has can be shown without fetching it
        // again.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "unknown");
    }
}

// The values are the same for every icon, so the item passed as user data is not used.
GVariant* StatusNotifierItem::on_menu_get(GDBusConnection*, const char*, const char*, const char*,
                                          const char* property, GError** error, gpointer) {
    std::string_view p(property);
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

}  // namespace korvane::gtk
