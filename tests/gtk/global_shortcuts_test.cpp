// Global shortcuts against a real X server: presses and releases arrive whatever lock keys are on,
// a held key reports one press, and a combination that another client holds is refused.
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, Status) must come after the test framework's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <gdk/gdkx.h>

#include "framework/gtk/global_shortcuts.h"

#include <vector>

#include "gtk/gtk_test_support.h"

namespace korvane::gtk {
namespace {

using fw::Shortcut;
using fw::ShortcutState;

// Another X client, as the user's keyboard or a competing program.
class OtherClient {
public:
    OtherClient() : m_display(XOpenDisplay(nullptr)) {}
    ~OtherClient() {
        if (m_display != nullptr) XCloseDisplay(m_display);
    }
    Display* display() const { return m_display; }
    void key(KeySym keysym, bool press) {
        XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, keysym), press ? True : False, CurrentTime);
        XFlush(m_display);
    }
    void tap(const std::vector<KeySym>& keys) {
        for (KeySym k : keys)
            key(k, true);
        for (auto it = keys.rbegin(); it != keys.rend(); ++it)
            key(*it, false);
    }

private:
    Display* m_display;
};

struct Seen {
    std::string text;
    ShortcutState state;
    friend bool operator==(const Seen&, const Seen&) = default;
};

TEST(GlobalShortcuts, ReportsPressAndReleaseWithAnyLocksAndOnePressWhileHeld) {
    testing::init_gtk_once();
    std::vector<Seen> seen;
    GlobalShortcuts shortcuts([&](const Shortcut& s, ShortcutState state) {
        seen.push_back({s.to_string(), state});
    });
    Shortcut shortcut = *Shortcut::parse("Ctrl+Alt+K");
    ASSERT_TRUE(shortcuts.grab(shortcut).has_value());
    OtherClient keyboard;
    ASSERT_NE(keyboard.display(), nullptr);

    const std::vector<Seen> one_tap = {{"Control+Alt+K", ShortcutState::Pressed},
                                       {"Control+Alt+K", ShortcutState::Released}};
    keyboard.tap({XK_Control_L, XK_Alt_L, XK_k});
    ASSERT_TRUE(testing::spin_until([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, one_tap);

    // NumLock and CapsLock on: still the same shortcut.
    seen.clear();
    keyboard.tap({XK_Num_Lock});
    keyboard.tap({XK_Caps_Lock});
    keyboard.tap({XK_Control_L, XK_Alt_L, XK_k});
    ASSERT_TRUE(testing::spin_until([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, one_tap);
    keyboard.tap({XK_Num_Lock});
    keyboard.tap({XK_Caps_Lock});

    // A held key repeats presses; the shortcut reports one press and one release.
    seen.clear();
    keyboard.key(XK_Control_L, true);
    keyboard.key(XK_Alt_L, true);
    keyboard.key(XK_k, true);
    keyboard.key(XK_k, true);
    keyboard.key(XK_k, true);
    keyboard.key(XK_k, false);
    keyboard.key(XK_Alt_L, false);
    keyboard.key(XK_Control_L, false);
    ASSERT_TRUE(testing::spin_until([&] { return seen.size() >= 2; }));
    // Any stray repeat would now be in our queue: the server has handled the keyboard's events, and a
    // round trip on our own connection brings every event sent to us before its reply.
    XSync(keyboard.display(), False);
    XSync(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), False);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(seen, one_tap);

    ASSERT_TRUE(shortcuts.ungrab(shortcut).has_value());
    EXPECT_FALSE(shortcuts.ungrab(shortcut).has_value());
}

TEST(GlobalShortcuts, RefusesACombinationAnotherClientHolds) {
    testing::init_gtk_once();
    OtherClient other;
    ASSERT_NE(other.display(), nullptr);
    Display* d = other.display();
    XGrabKey(d, XKeysymToKeycode(d, XK_j), ControlMask, DefaultRootWindow(d), False, GrabModeAsync,
             GrabModeAsync);
    XSync(d, False);

    GlobalShortcuts shortcuts([](const Shortcut&, ShortcutState) {});
    auto taken = shortcuts.grab(*Shortcut::parse("Ctrl+J"));
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), "the shortcut Control+J is already registered by another application");
    // Nothing of the refused grab stays behind: once the other client lets go, it can be taken.
    XUngrabKey(d, XKeysymToKeycode(d, XK_j), ControlMask, DefaultRootWindow(d));
    XSync(d, False);
    EXPECT_TRUE(shortcuts.grab(*Shortcut::parse("Ctrl+J")).has_value());
}

}  // namespace
}  // namespace korvane::gtk
