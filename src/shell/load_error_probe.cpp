/*
 * Asks in the background, at intervals, whether the service behind a window's error page answers
 * again, and navigates the window back once it does. keep_probing stores an entry per window label
 * with the address, the number of attempts and the current task's handle, then starts run_probe. A
 * task goes on only while its own handle is in the entry, so a replaced one ends by itself.
 * follow_page_load removes the entry when a page has loaded. The entries are shared between
 * threads and touched only under their lock.
 */
#include "shell/load_error_probe.h"

#include <algorithm>
#include <optional>
#include <string>

#include "desktop/missing_state.h"
#include "desktop/page_urls.h"
#include "framework/app.h"
#include "shell/load_error_pages.h"
#include "shell/shell_state.h"

namespace korvane::shell {

namespace {

// What the window allows before a question, seen on the main thread.
enum class ProbeCheck {
    Gone,  // the window is gone or shows another page: the probe ends
    Wait,  // hidden, minimised or without a network: no question this time
    Ask,
};

// Compares the address the page names, so a window that now shows an error page for another
// address does not count.
bool shows_error_page_for(const fw::WindowHandle& window, const std::string& target) {
    Result<Url> page = window.url();
    if (!page) return false;
    std::optional<Url> named = load_error_page_target(*page);
    return named && named->href() == target;
}

ProbeCheck check_window(const fw::App& app, const std::string& label, const Url& target) {
    std::optional<fw::WindowHandle> window = app.get_webview_window(label);
    if (!window || !shows_error_page_for(*window, target.href())) return ProbeCheck::Gone;
    // A service on this machine needs no network.
    const bool network = app.network_available() || desktop::is_loopback_host(target);
    const Result<bool> visible = window->is_visible();
    const Result<bool> minimized = window->is_minimized();
    // Visibility that cannot be read counts as hidden, but a minimised state that cannot be read
    // does not hold the question back.
    if (!network || !visible || !*visible || (minimized && *minimized)) return ProbeCheck::Wait;
    return ProbeCheck::Ask;
}

// The entry of `label` while it is still the probe `task`: counts one more attempt, or ends it.
void update_entry(ShellState& state, const std::string& label, const fw::AbortHandle& task, bool end) {
    (void)state.load_error_probes.with_lock([&](std::map<std::string, LoadErrorProbe>& probes) {
        auto entry = probes.find(label);
        // The handle tells this probe from a later one under the same label; without the test a
        // replaced task could count for its successor or erase its entry.
        if (entry == probes.end() || !(entry->second.task == task)) return;
        if (end) {
            probes.erase(entry);
        } else {
            entry->second.attempts += 1;
        }
    });
}

// None when the lock is unusable, the entry is gone or it belongs to another task; in each case
// run_probe ends.
std::optional<unsigned> attempts_of(ShellState& state, const std::string& label,
                                    const fw::AbortHandle& task) {
    auto attempts = state.load_error_probes.with_lock(
        [&](const std::map<std::string, LoadErrorProbe>& probes) -> std::optional<unsigned> {
            auto entry = probes.find(label);
            if (entry == probes.end() || !(entry->second.task == task)) return std::nullopt;
            return entry->second.attempts;
        });
    return attempts ? *attempts : std::nullopt;
}

// Each round waits, checks the window on the main thread and then asks the service. The count is
// read afresh in every round, so the wait follows the attempts made so far.
void run_probe(fw::WeakApp weak, std::string label, Url target, fw::TaskContext& context) {
    const fw::AbortHandle& task = context.abort_handle();
    for (;;) {
        std::optional<fw::App> app = weak.lock();
        ShellState* state = app ? desktop::state_if_registered<ShellState>(*app) : nullptr;
        if (state == nullptr || !state->service_probe) return;
        const std::optional<unsigned> attempts = attempts_of(*state, label, task);
        if (!attempts) return;
        const fw::Duration wait = probe_interval(*attempts);
        // Lets go of the application before sleeping, so a waiting probe does not keep it alive;
        // it is locked again afterwards.
        app.reset();
        if (context.sleep_for(wait) == fw::SleepOutcome::Aborted) return;

        app = weak.lock();
        if (!app) return;
        // An application whose loop has ended answers Gone (the value-initialised answer).
        const ProbeCheck check = app->invoke_on_main([&] { return check_window(*app, label, target); });
        if (check == ProbeCheck::Gone) {
            update_entry(*state, label, task, true);
            return;
        }
        // No question was asked, so the count stays and the next wait is as long as this one.
        if (check == ProbeCheck::Wait) continue;
        const bool answered = state->service_probe(target, task);
        // The task may have been replaced or ended while the question was under way; its answer
        // must then neither count nor navigate.
        if (task.is_aborted()) return;
        if (!answered) {
            update_entry(*state, label, task, false);
            continue;
        }
        // Counted as an attempt: should the page fail again, its new probe waits longer.
        update_entry(*state, label, task, false);
        (void)app->run_or_post([app = *app, label, target] {
            // Looked up and checked again, because the window may have closed or moved to another
            // page since the answer came.
            std::optional<fw::WindowHandle> window = app.get_webview_window(label);
            if (window && shows_error_page_for(*window, target.href())) (void)window->navigate(target);
        });
        // The entry stays behind with its count. If the page loads, follow_page_load removes it;
        // if it fails again, keep_probing goes on from that count.
        return;
    }
}

}  // namespace

fw::Duration probe_interval(unsigned attempts) {
    // Zero attempts take the first interval, and counts past the end keep the last one. The table
    // must not be empty, or size() - 1 would wrap around.
    return kProbeIntervals[std::min<std::size_t>(attempts, kProbeIntervals.size() - 1)];
}

void keep_probing(const fw::WindowHandle& window, const Url& target) {
    const fw::App app = window.app();
    ShellState* state = desktop::state_if_registered<ShellState>(app);
    if (state == nullptr || !state->service_probe) return;
    const std::string label = window.label();
    // Made before the task starts, so that the entry already holds the handle when run_probe first
    // looks for it; otherwise the task would end at once.
    const fw::AbortHandle task;
    std::optional<fw::AbortHandle> replaced;
    const auto kept = state->load_error_probes.with_lock([&](std::map<std::string, LoadErrorProbe>& probes) {
        LoadErrorProbe& entry = probes[label];
        // A new entry or another address starts from zero attempts. For the same address the count
        // is kept, so repeated failures do not fall back to the first interval.
        if (entry.target != target.href()) entry = LoadErrorProbe{target.href(), {}, 0, false};
        replaced = entry.task;
        entry.task = task;
    });
    if (!kept) return;
    // Aborted after the lock is released, so nothing that abort does runs under it.
    if (replaced) replaced->abort();
    app.runtime().spawn_with(task, [weak = fw::WeakApp(app), label, target](fw::TaskContext& context) {
        run_probe(weak, label, target, context);
    });
}

void follow_page_load(const fw::WindowHandle& window, const fw::PageLoadEvent& event) {
    ShellState* state = desktop::state_if_registered<ShellState>(window.app());
    if (state == nullptr) return;
    std::optional<fw::AbortHandle> ended;
    (void)state->load_error_probes.with_lock([&](std::map<std::string, LoadErrorProbe>& probes) {
        auto entry = probes.find(window.label());
        if (entry == probes.end()) return;
        switch (event.stage) {
            case fw::PageLoadStage::Started:
                // Forgets the failure of an earlier load, so that the Finished of this one can end
                // the probe.
                entry->second.load_failed = false;
                return;
            case fw::PageLoadStage::Failed:
                entry->second.load_failed = true;
                return;
            case fw::PageLoadStage::Finished:
                // A page that failed after it began is followed by its Finished all the same.
                if (entry->second.load_failed) return;
                // The handle is copied out before the entry is erased and aborted below, outside
                // the lock.
                ended = entry->second.task;
                probes.erase(entry);
                return;
        }
    });
    if (ended) ended->abort();
}

}  // namespace korvane::shell
