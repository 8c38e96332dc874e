/*
 * Drives a live web view from a test thread: it runs scripts in the page, finds elements on the
 * screen, clicks them with xdotool and works the GTK file chooser. Every question to the page goes
 * through page_value, which starts an evaluation through the window's core and blocks until
 * on_evaluated delivers the answer through a shared registry. The waits are built on that by
 * polling until a condition holds or the time is up, and their errors tell what was seen last. The
 * calling thread must not be the main one, as the answer arrives there.
 */
#include "gtk/page_probe.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "framework/app.h"
#include "framework/app_core.h"
#include "framework/gtk/gtk_window.h"
#include "support/wait.h"

namespace korvane::gtk::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often a wait asks the page again.
constexpr auto kPollInterval = 100ms;

// One evaluation on its way. The engine's callback finds it by number in a registry that outlives the
// loop, so an evaluation that the ending application never answers is dropped with the registry rather
// than lost with a pointer that only the engine held.
struct Evaluation {
    // Guards the answer, which the main thread writes and the waiting test thread reads.
    std::mutex mutex;
    std::condition_variable answered;
    // Empty until the engine has answered. A script error fills it too, as an Err, so the waiter
    // wakes at once instead of running into its timeout.
    std::optional<Result<Json>> answer;
};

// Pending evaluations by number. Taking an entry removes it, so of the engine's callback and a
// waiter that gave up, just the first to come gets it and the other finds null.
class Evaluations {
public:
    // Numbers start at 1 and are not reused, so an answer that comes late cannot reach a newer
    // evaluation.
    std::uint64_t add(std::shared_ptr<Evaluation> evaluation) {
        std::lock_guard lock(m_mutex);
        m_pending.emplace(++m_last, std::move(evaluation));
        return m_last;
    }
    std::shared_ptr<Evaluation> take(std::uint64_t id) {
        std::lock_guard lock(m_mutex);
        auto found = m_pending.find(id);
        if (found == m_pending.end()) return nullptr;
        std::shared_ptr<Evaluation> evaluation = std::move(found->second);
        m_pending.erase(found);
        return evaluation;
    }

private:
    std::mutex m_mutex;
    std::uint64_t m_last = 0;
    std::map<std::uint64_t, std::shared_ptr<Evaluation>> m_pending;
};

// A function's static is built on first use, and C++ makes that construction thread-safe, so the
// test thread and the main thread may both come here first.
Evaluations& evaluations() {
    static Evaluations registry;
    return registry;
}

void answer(const std::shared_ptr<Evaluation>& evaluation, Result<Json> value) {
    {
        // The lock ends before the notify, so the woken thread does not run straight into a held
        // mutex. The caller's shared pointer keeps the evaluation alive even if the waiter has
        // returned meanwhile.
        std::lock_guard lock(evaluation->mutex);
        evaluation->answer = std::move(value);
    }
    evaluation->answered.notify_all();
}

// main
void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    // Null when the waiter timed out and withdrew its number. The result must still be finished
    // below, to release what the engine returned, and is then dropped.
    std::shared_ptr<Evaluation> evaluation = evaluations().take(GPOINTER_TO_SIZE(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    Result<Json> parsed = Err(std::string("the page did not answer"));
    if (value == nullptr) {
        if (error != nullptr) parsed = Err(std::string(error->message));
    } else {
        char* text = jsc_value_to_json(value, 0);
        // A null text becomes JSON null. With exceptions turned off, malformed text gives a
        // discarded value rather than throwing through the engine's C callback.
        parsed = text == nullptr ? Json() : Json::parse(text, nullptr, false);
        g_free(text);
        g_object_unref(value);
    }
    g_clear_error(&error);
    if (evaluation) answer(evaluation, std::move(parsed));
}

// main: the window's web view, or null once the window is gone.
WebKitWebView* web_view_of(fw::NativeWindow& native) {
    auto* window = dynamic_cast<GtkNativeWindow*>(&native);
    return window != nullptr ? window->web_view() : nullptr;
}

// Where the view's top left corner is on the screen and how page pixels become screen pixels.
struct ViewPlace {
    double x = 0;  // in GDK's (logical) pixels
    double y = 0;
    double zoom = 1;
    int scale = 1;
};

// Adds the view's offset inside the toplevel to the toplevel's origin on the screen. Both are
// logical pixels, so the caller applies the scale factor last. A window that is not realized has
// no GdkWindow and gives an error.
Result<ViewPlace> view_place(const fw::WindowHandle& window) {
    return window.core()->with_native<ViewPlace>([](fw::NativeWindow& native) -> Result<ViewPlace> {
        auto* gtk_window = dynamic_cast<GtkNativeWindow*>(&native);
        if (gtk_window == nullptr || gtk_window->web_view() == nullptr || gtk_window->gtk_window() == nullptr)
            return Err(std::string("the window has no view"));
        GtkWidget* view = GTK_WIDGET(gtk_window->web_view());
        GtkWidget* toplevel = GTK_WIDGET(gtk_window->gtk_window());
        GdkWindow* surface = gtk_widget_get_window(toplevel);
        int in_x = 0;
        int in_y = 0;
        if (surface == nullptr || !gtk_widget_translate_coordinates(view, toplevel, 0, 0, &in_x, &in_y))
            return Err(std::string("the window is not on the screen"));
        int origin_x = 0;
        int origin_y = 0;
        gdk_window_get_origin(surface, &origin_x, &origin_y);
        return ViewPlace{static_cast<double>(origin_x + in_x), static_cast<double>(origin_y + in_y),
                         webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)),
                         gtk_widget_get_scale_factor(view)};
    });
}

// The script that finds `element` and answers {state: "missing" | "hidden" | "covered" | "shown"}, with
// the centre of a shown element (x, y, in the page's pixels) and what covers a covered one.
std::string element_script(const PageElement& element, bool scroll) {
    // Text and selector go in as quoted literals, so quotes in them cannot end the script's
    // strings. An empty text matches any element the selector finds. Scrolling comes before
    // measuring, since it moves the box. A point that hits a child of the element, such as an icon
    // in a button, counts as shown, while one outside the viewport hits nothing and counts as
    // covered.
    return "(() => {"
           "const text = " +
           script_string(element.text) +
           ";"
           "const named = (e) => !text || e.textContent.trim() === text || e.getAttribute('aria-label') === "
           "text;"
           "const found = Array.from(document.querySelectorAll(" +
           script_string(element.css) +
           ")).find(named);"
           "if (!found) return { state: 'missing' };"
           "if (found.getClientRects().length === 0) return { state: 'hidden' };" +
           (scroll ? std::string("found.scrollIntoView({ block: 'nearest', inline: 'nearest' });")
                   : std::string()) +
           "const box = found.getBoundingClientRect();"
           "if (box.width === 0 || box.height === 0) return { state: 'hidden' };"
           "const x = box.left + box.width / 2, y = box.top + box.height / 2;"
           "const top = document.elementFromPoint(x, y);"
           "if (!top || !(top === found || found.contains(top)))"
           "  return { state: 'covered', by: top ? top.outerHTML.slice(0, 160) : 'nothing (outside the "
           "view)' };"
           "return { state: 'shown', x, y };"
           "})()";
}

// Turns the last probe into the end of an error message. A shown element that still failed was not
// seen twice running at one place, hence "still moving". An error text is no object, so it falls
// through to the last line.
std::string describe_miss(const Json& last) {
    const std::string state = last.is_object() ? last.value("state", "") : "";
    if (state == "missing") return "not in the page";
    if (state == "hidden") return "in the page but not shown";
    if (state == "covered") return "covered by " + last.value("by", "");
    if (state == "shown") return "still moving";
    return "no answer: " + last.dump();
}

// main: the engine's file chooser when one is shown.
GtkWidget* shown_file_chooser() {
    // The caller owns the list but not the widgets in it, so just the list is freed. The chooser
    // returned is borrowed: look it up afresh on each turn of the main loop, as choose_file does,
    // because GTK may destroy it in between.
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* chooser = nullptr;
    for (GList* item = toplevels; item != nullptr && chooser == nullptr; item = item->next) {
        GtkWidget* widget = GTK_WIDGET(item->data);
        if (GTK_IS_FILE_CHOOSER(widget) && gtk_widget_get_visible(widget)) chooser = widget;
    }
    g_list_free(toplevels);
    return chooser;
}

// main: the file the chooser has chosen ("" for none).
std::string chosen_file(GtkWidget* chooser) {
    // GTK hands over a newly allocated string, or null when nothing is chosen; g_free accepts
    // null.
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    std::string text = name != nullptr ? name : "";
    g_free(name);
    return text;
}

}  // namespace

std::string describe(const PageElement& element) {
    return element.text.empty() ? "\"" + element.css + "\""
                                : "\"" + element.css + "\" \"" + element.text + "\"";
}

// A JSON string is also a valid JavaScript literal, with its quotes included and its contents
// escaped, so callers paste it in without adding quotes. The dump throws on text that is not valid
// UTF-8.
std::string script_string(const std::string& text) {
    return Json(text).dump();
}

std::string page_path(const fw::WindowHandle& window) {
    Result<Url> url = window.url();
    return url ? url->pathname() + url->search() : "";
}

Result<Json> page_value(const fw::WindowHandle& window, const std::string& expression,
                        std::chrono::milliseconds timeout) {
    // Shared, because the callback may already have taken it from the registry when this function
    // times out and returns.
    auto evaluation = std::make_shared<Evaluation>();
    // Registered before the evaluation starts, so that the callback finds the number however soon
    // it runs.
    const std::uint64_t id = evaluations().add(evaluation);
    Result<bool> started = window.core()->with_native<bool>([&](fw::NativeWindow& native) -> Result<bool> {
        WebKitWebView* view = web_view_of(native);
        if (view == nullptr) return Err(std::string("the window has no view"));
        webkit_web_view_evaluate_javascript(view, expression.c_str(), -1, nullptr, nullptr, nullptr,
                                            on_evaluated, GSIZE_TO_POINTER(id));
        return true;
    });
    // No callback will come for an evaluation that did not start, so its entry is removed here.
    if (!started) {
        (void)evaluations().take(id);
        return Err(window.label() + ": " + started.error());
    }
    std::unique_lock lock(evaluation->mutex);
    // The predicate also covers an answer that came before the wait began, whose notify nobody
    // heard, and spurious wake-ups.
    if (!evaluation->answered.wait_for(lock, timeout, [&] { return evaluation->answer.has_value(); })) {
        // Unlocked first, so that the evaluation's mutex and the registry's are not held together.
        lock.unlock();
        (void)evaluations().take(id);
        return Err(window.label() + ": the page did not answer within " + std::to_string(timeout.count()) +
                   " ms");
    }
    return std::move(*evaluation->answer);
}

// The condition must be a single JavaScript expression, as it is pasted into Boolean(...); any
// truthy value meets it. A failed evaluation does not end the wait: the next poll asks again, and
// the last error is reported if time runs out.
Result<void> wait_for_page(const fw::WindowHandle& window, const std::string& condition,
                           std::chrono::milliseconds timeout) {
    Result<Json> last = Json();
    const bool held = test::poll_until(
        [&] {
            last = page_value(window, "Boolean(" + condition + ")");
            return last && *last == Json(true);
        },
        timeout, kPollInterval);
    if (held) return {};
    return Err(window.label() + " (" + page_path(window) + "): after " + std::to_string(timeout.count()) +
               " ms still not " + condition + " (" + (last ? last->dump() : last.error()) + ")");
}

// Gives the element's centre in device pixels once two polls running have found it at the same
// place, so success takes at least two probes.
Result<ScreenPoint> find_on_screen(const fw::WindowHandle& window, const PageElement& element,
                                   std::chrono::milliseconds timeout) {
    Json last;
    std::optional<std::pair<double, double>> seen;
    std::optional<ScreenPoint> found;
    std::string failure;
    (void)test::poll_until(
        [&] {
            Result<Json> probe = page_value(window, element_script(element, true));
            if (!probe) {
                last = probe.error();
                return false;
            }
            last = *probe;
            if (last.value("state", "") != "shown") {
                // Hidden or covered in between breaks the run, so the element must be seen twice
                // anew.
                seen.reset();
                return false;
            }
            // Shown at the same place twice in a row: not sliding or fading in any more.
            const std::pair<double, double> centre{last.value("x", 0.0), last.value("y", 0.0)};
            // An empty optional differs from every pair, so the first sighting always takes this
            // branch.
            if (seen != centre) {
                seen = centre;
                return false;
            }
            Result<ViewPlace> place = view_place(window);
            if (!place) {
                // No use polling on: returning true ends the wait, and the failure is reported in
                // place of the element's state.
                failure = place.error();
                return true;
            }
            // Zoom turns page pixels into logical ones, which the view's offset is already in, and
            // the scale then covers both. With the view at 100, a centre at 40, zoom 1.5 and scale
            // 2, x is (100 + 60) * 2 = 320.
            const double x = (place->x + centre.first * place->zoom) * place->scale;
            const double y = (place->y + centre.second * place->zoom) * place->scale;
            found = ScreenPoint{static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
            return true;
        },
        timeout, kPollInterval);
    if (found) return *found;
    return Err(window.label() + " (" + page_path(window) + "): " + describe(element) + " " +
               (failure.empty() ? describe_miss(last) : failure));
}

Result<void> click_element(const fw::WindowHandle& window, const PageElement& element,
                           std::chrono::milliseconds timeout) {
    const ScreenPoint at = TRY(find_on_screen(window, element, timeout));
    const std::string command =
        "xdotool mousemove " + std::to_string(at.x) + " " + std::to_string(at.y) + " click 1";
    // The pointer move and the left click go in one command, and system waits for it to end.
    // Success means that xdotool ran, not that the page has handled the click.
    if (std::system(command.c_str()) != 0) return Err("xdotool could not click " + describe(element));
    return {};
}

// Applies the same name rule as element_script, but to the page's active element, and asks that
// the document itself has the focus.
Result<void> wait_for_focus(const fw::WindowHandle& window, const PageElement& element,
                            std::chrono::milliseconds timeout) {
    return wait_for_page(
        window,
        "document.hasFocus() && (() => { const e = document.activeElement, text = " +
            script_string(element.text) + "; return !!e && e.matches(" + script_string(element.css) +
            ") && (!text || e.textContent.trim() === text || e.getAttribute('aria-label') === text); })()",
        timeout);
}

// Takes at least three looks: set the file, see it chosen and accept, then see the chooser gone.
// The steps are split because GTK's chooser takes a file name asynchronously, and accepting before
// it shows could accept nothing. Where the step stands when time runs out picks the error message.
Result<void> choose_file(const fw::App& app, const std::filesystem::path& file,
                         std::chrono::milliseconds timeout) {
    const std::string wanted = file.string();
    // Each look at the chooser (on the main thread) takes the next step once the one before has shown.
    enum class Step { Find, Choose, Accept, Done };
    Step step = Step::Find;
    std::string shows;
    std::optional<std::string> failure;
    (void)test::poll_until(
        [&] {
            Result<bool> looked = app.invoke_on_main([&]() -> Result<bool> {
                GtkWidget* chooser = shown_file_chooser();
                if (step == Step::Find) {
                    if (chooser == nullptr) return false;
                    if (!gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), wanted.c_str()))
                        return Err("the file chooser refused " + wanted);
                    step = Step::Choose;
                } else if (step == Step::Choose) {
                    if (chooser == nullptr) return Err(std::string("the file chooser went away"));
                    shows = chosen_file(chooser);
                    // Compared as exact text, so the path must be spelled as the chooser reports
                    // it, absolute for instance.
                    if (shows != wanted) return false;
                    gtk_window_activate_default(GTK_WINDOW(chooser));
                    step = Step::Accept;
                } else if (step == Step::Accept && chooser == nullptr) {
                    // No visible chooser after the accept is taken as the sign that it closed with
                    // the file.
                    step = Step::Done;
                }
                return step == Step::Done;
            });
            // An error ends the polling at once, while a plain false means look again.
            if (!looked) failure = looked.error();
            return failure.has_value() || *looked;
        },
        timeout, kPollInterval);
    if (failure) return Err(*failure);
    switch (step) {
        case Step::Find:
            return Err(std::string("no file chooser was shown"));
        case Step::Choose:
            return Err("the file chooser did not choose " + wanted + " (it shows \"" + shows + "\")");
        case Step::Accept:
            return Err(std::string("the file chooser did not take the file"));
        case Step::Done:
            break;
    }
    return {};
}

// Waits until the page has gone through a frame. The inner callback runs one frame after the
// outer, so changes made before the call have had a rendering pass by then. Both steps get the
// full timeout, so the whole may take about twice as long.
Result<void> wait_for_frame(const fw::WindowHandle& window, std::chrono::milliseconds timeout) {
    static std::atomic<std::uint64_t> frames{0};
    // A new number for each call, so a mark left in the page by an earlier wait cannot satisfy
    // this one.
    const std::string mark = "__korvaneTestFrame" + std::to_string(++frames);
    TRY(page_value(
        window, "requestAnimationFrame(() => requestAnimationFrame(() => { window." + mark + " = true; }))",
        timeout));
    return wait_for_page(window, "window." + mark + " === true", timeout);
}

Result<void> wait_for_focus(const fw::WindowHandle& window, std::chrono::milliseconds timeout) {
    return wait_for_page(window, "document.hasFocus()", timeout);
}

}  // namespace korvane::gtk::testing
