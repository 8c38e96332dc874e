/*
 * Turns a portable shortcut into X11 terms, a keycode and a modifier mask, and routes the matching
 * key events back to the handler. Grabbing and releasing both go through the same list of lock-key
 * masks, so a release covers the masks that a grab asked for. A successful grab is recorded in
 * m_grabs, which the event filter searches by keycode; the pressed flag of an entry pairs each
 * reported press with one release. The filter is installed by the first successful grab and stays
 * until the destructor, even when m_grabs becomes empty again.
 */
#include "framework/gtk/global_shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <algorithm>

namespace korvane::gtk {

namespace {

using fw::Key;

// Letters, digits and function keys are mapped by their distance from the first of their range, so
// those Key values must stay contiguous and in order: F3 is two past F1 and gives XK_F1 + 2.
// Letters give the lowercase keysym, as Shift travels in the modifier mask. A key with no case
// here gives NoSymbol, which grab turns into an error.
KeySym keysym_of(Key key) {
    auto k = static_cast<uint16_t>(key);
    if (key >= Key::A && key <= Key::Z) return XK_a + (k - static_cast<uint16_t>(Key::A));
    if (key >= Key::Digit0 && key <= Key::Digit9) return XK_0 + (k - static_cast<uint16_t>(Key::Digit0));
    if (key >= Key::F1 && key <= Key::F24) return XK_F1 + (k - static_cast<uint16_t>(Key::F1));
    switch (key) {
        case Key::Space:
            return XK_space;
        case Key::Enter:
            return XK_Return;
        case Key::Escape:
            return XK_Escape;
        case Key::Tab:
            return XK_Tab;
        case Key::Backspace:
            return XK_BackSpace;
        case Key::Delete:
            return XK_Delete;
        case Key::Insert:
            return XK_Insert;
        case Key::Home:
            return XK_Home;
        case Key::End:
            return XK_End;
        case Key::PageUp:
            return XK_Prior;
        case Key::PageDown:
            return XK_Next;
        case Key::ArrowUp:
            return XK_Up;
        case Key::ArrowDown:
            return XK_Down;
        case Key::ArrowLeft:
            return XK_Left;
        case Key::ArrowRight:
            return XK_Right;
        case Key::Minus:
            return XK_minus;
        case Key::Equal:
            return XK_equal;
        case Key::Comma:
            return XK_comma;
        case Key::Period:
            return XK_period;
        case Key::Slash:
            return XK_slash;
        case Key::Semicolon:
            return XK_semicolon;
        case Key::Quote:
            return XK_apostrophe;
        case Key::BracketLeft:
            return XK_bracketleft;
        case Key::BracketRight:
            return XK_bracketright;
        case Key::Backslash:
            return XK_backslash;
        case Key::Backquote:
            return XK_grave;
        default:
            return NoSymbol;
    }
}

// Each bit set here must also be in the filter's relevant mask, or a press would never compare
// equal to its grab.
unsigned int x_modifiers(fw::Modifiers modifiers) {
    unsigned int mask = 0;
    if (modifiers.has(fw::Modifier::Control)) mask |= ControlMask;
    if (modifiers.has(fw::Modifier::Alt)) mask |= Mod1Mask;
    if (modifiers.has(fw::Modifier::Shift)) mask |= ShiftMask;
    if (modifiers.has(fw::Modifier::Super)) mask |= Mod4Mask;
    return mask;
}

// The modifier bit that a lock key's keysym is mapped to, or 0.
unsigned int modifier_mask_of(Display* display, KeySym keysym) {
    KeyCode code = XKeysymToKeycode(display, keysym);
    // Unused slots of the modifier map hold keycode 0, so a search for 0 could match an empty slot
    // and return a wrong bit.
    if (code == 0) return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    unsigned int mask = 0;
    // The map is eight rows of max_keypermod keycodes, one row per modifier bit. With four keys
    // per row, a match at index 17 lies in row 4 and gives 1 << 4, which is Mod2Mask.
    for (int mod = 0; mod < 8 && mask == 0; ++mod) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            if (map->modifiermap[mod * map->max_keypermod + i] == code) {
                mask = 1u << mod;
                break;
            }
        }
    }
    XFreeModifiermap(map);
    return mask;
}

Result<Display*> x_display() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
        return Err("global shortcuts need an X11 display");
    return GDK_DISPLAY_XDISPLAY(display);
}

// Builds every subset of the lock bits, starting from the empty one and doubling the list for each
// lock that is mapped. With CapsLock as 2, NumLock as 16 and ScrollLock unmapped, the list grows
// from {0} to {0, 2} to {0, 2, 16, 18}.
std::vector<unsigned int> lock_combinations(Display* display) {
    const unsigned int locks[] = {LockMask, modifier_mask_of(display, XK_Num_Lock),
                                  modifier_mask_of(display, XK_Scroll_Lock)};
    std::vector<unsigned int> combinations{0};
    for (unsigned int lock : locks) {
        if (lock == 0) continue;
        // The count is taken before the loop because push_back lengthens the vector being read.
        size_t count = combinations.size();
        for (size_t i = 0; i < count; ++i)
            combinations.push_back(combinations[i] | lock);
    }
    return combinations;
}

void ungrab_keys(Display* display, unsigned int keycode, unsigned int modifiers) {
    Window root = DefaultRootWindow(display);
    for (unsigned int locks : lock_combinations(display))
        XUngrabKey(display, keycode, modifiers | locks, root);
}

}  // namespace

GlobalShortcuts::~GlobalShortcuts() {
    auto display = x_display();
    if (display.has_value()) {
        for (const auto& grab : m_grabs)
            ungrab_keys(*display, grab.keycode, grab.modifiers);
        // Ungrab requests are only buffered by Xlib, so they are pushed out here.
        XFlush(*display);
    }
    // The filter holds a raw pointer to this object, so it must go before the object does; GDK
    // finds it by the same function and data pair.
    if (m_filter_installed) gdk_window_remove_filter(gdk_get_default_root_window(), filter, this);
}

Result<void> GlobalShortcuts::grab(const fw::Shortcut& shortcut) {
    Display* display = TRY(x_display());
    KeySym keysym = keysym_of(shortcut.key());
    KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
    if (keycode == 0) return Err("the key of " + shortcut.to_string() + " is not on this keyboard");
    Grab grab{shortcut, keycode, x_modifiers(shortcut.modifiers())};

    GdkDisplay* gdk_display = gdk_display_get_default();
    Window root = DefaultRootWindow(display);
    // XGrabKey reports a refusal only as a later X error, which without the trap would reach GDK's
    // handler and by default end the program.
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned int locks : lock_combinations(display)) {
        // With owner_events False the key events are reported on the root window, where the filter
        // listens.
        XGrabKey(display, keycode, grab.modifiers | locks, root, False, GrabModeAsync, GrabModeAsync);
    }
    // Waits until the server has answered all the grabs, so that their errors fall inside the
    // trap.
    XSync(display, False);
    if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
        // Release what did succeed, so that a refused shortcut leaves nothing behind.
        gdk_x11_display_error_trap_push(gdk_display);
        ungrab_keys(display, grab.keycode, grab.modifiers);
        XSync(display, False);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
        return Err("the shortcut " + shortcut.to_string() + " is already registered by another application");
    }
    if (!m_filter_installed) {
        // Without detectable auto-repeat X sends release/press pairs while a key is held.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(display, True, &supported);
        gdk_window_add_filter(gdk_get_default_root_window(), filter, this);
        m_filter_installed = true;
    }
    m_grabs.push_back(grab);
    return {};
}

Result<void> GlobalShortcuts::ungrab(const fw::Shortcut& shortcut) {
    Display* display = TRY(x_display());
    auto it =
        std::find_if(m_grabs.begin(), m_grabs.end(), [&](const Grab& g) { return g.shortcut == shortcut; });
    if (it == m_grabs.end()) return Err("the shortcut " + shortcut.to_string() + " is not registered");
    GdkDisplay* gdk_display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk_display);
    // Uses the keycode stored at grab time, since a new lookup could differ after a keyboard
    // layout change.
    ungrab_keys(display, it->keycode, it->modifiers);
    XSync(display, False);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    m_grabs.erase(it);
    return {};
}

GdkFilterReturn GlobalShortcuts::filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<GlobalShortcuts*>(data);
    auto* event = static_cast<XEvent*>(xevent);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    // Lock and pointer-button bits are dropped before comparing: Control with NumLock on arrives
    // as 4 | 16 = 20 and becomes 4, the mask stored for a plain Control shortcut.
    const unsigned int relevant = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;
    unsigned int state = event->xkey.state & relevant;
    for (auto& grab : self->m_grabs) {
        if (grab.keycode != event->xkey.keycode) continue;
        if (event->type == KeyPress) {
            if (grab.modifiers != state || grab.pressed) continue;  // held key: a repeat
            grab.pressed = true;
            // The handler gets a copy, and the loop is left right after the call, because a
            // handler that grabs or ungrabs changes m_grabs and would invalidate the reference and
            // the iteration.
            fw::Shortcut shortcut = grab.shortcut;
            self->m_handler(shortcut, fw::ShortcutState::Pressed);
            return GDK_FILTER_REMOVE;
        }
        // A release may come after a modifier was let go first; it ends the press all the same.
        if (!grab.pressed) continue;
        grab.pressed = false;
        fw::Shortcut shortcut = grab.shortcut;
        self->m_handler(shortcut, fw::ShortcutState::Released);
        return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
}

}  // namespace korvane::gtk
