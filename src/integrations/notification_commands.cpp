/*
 * Checks which page is calling, then passes its request to the notification worker or reads and
 * changes the shared NotificationState. A send runs from the caller's origin to a delivery key and
 * on to the worker, and the key is stored once the worker reports success. A click comes back the
 * other way: the worker records it as pending, the main page reads it with its token, and sends
 * that token back to clear it. The registration at the end ties these functions to their command
 * names and says how each one runs.
 */
#include "integrations/notification_commands.h"

#include <functional>

#include "base/json_text.h"
#include "base/url.h"
#include "commands/command.h"
#include "commands/command_table.h"
#include "desktop/missing_state.h"
#include "desktop/service_environment.h"
#include "desktop/window_labels.h"
#include "integrations/notification_state.h"
#include "integrations/notification_worker.h"

namespace korvane::integrations {
namespace {

// Describes the two answers built in desktop_notification_ready; change both together.
constexpr const char* kActivationTypeScript = "{ token: number; thingId: string } | null";

// Ready and acknowledge call this before their origin check, so another window showing a page of
// the service still cannot take the main page's click.
Result<void> check_main_window(const fw::WindowHandle& window) {
    if (window.label() != desktop::kMainWindowLabel) return Err(kActivationRequiresMainWindow);
    return {};
}

}  // namespace

// Both sides are reduced to their origin before the comparison, so the path of the calling page
// plays no part. The service's origin is looked up on each call, so a page left over from another
// environment is refused.
Result<std::string> notification_caller_origin(const fw::App& app, const fw::WindowHandle& window) {
    const Url page = TRY(window.url());
    const std::string page_origin = page.origin();
    const Url service = TRY(Url::parse(desktop::service_origin(app)));
    if (page_origin != service.origin()) return Err(kInactiveNotificationSource);
    return page_origin;
}

// Origin a and id b give ["a","b"]. Quoting both parts keeps the border between them clear, so a
// comma or quote inside an id cannot make two different pairs share a key.
std::string notification_delivery_key(const std::string& origin, const std::string& id) {
    std::string key = "[";
    append_json_string(key, origin);
    key += ',';
    append_json_string(key, id);
    key += ']';
    return key;
}

Result<bool> desktop_send_notification(const fw::App& app, const fw::WindowHandle& window,
                                       const std::string& id, const std::string& title,
                                       const std::string& body, const std::optional<std::string>& thing_id,
                                       const fw::AbortHandle* stop) {
    // This origin also travels with the request: the worker compares it with the service's origin
    // again before showing the toast and again on a click.
    const std::string origin = TRY(notification_caller_origin(app, window));
    const std::string key = notification_delivery_key(origin, id);
    NotificationState* state =
        TRY(desktop::managed_state<NotificationState>(app, kNotificationRegistryUnavailable));
    // Held across the worker's answer on purpose: it makes the check and the insertion of a key one
    // step, so a second send of the same id waits and then answers false. The worker never takes it.
    return state->delivered_keys.with_lock_or(
        kNotificationRegistryUnavailable, [&](std::set<std::string>& delivered) -> Result<bool> {
            // False is a successful answer. Title and body are not part of the key, so new text
            // under a delivered id is not shown.
            if (delivered.count(key) != 0) return false;
            // TRY leaves the lambda on an error, before the insertion, so a failed send does not
            // use up the id and the page may try again.
            TRY(send_toast_request(app, origin, thing_id, title, body, stop));
            delivered.insert(key);
            return true;
        });
}

Result<Json> desktop_notification_ready(const fw::App& app, const fw::WindowHandle& window) {
    TRY(check_main_window(window));
    const std::string origin = TRY(notification_caller_origin(app, window));
    NotificationState* state =
        TRY(desktop::managed_state<NotificationState>(app, kActivationStateUnavailable));
    return state->activation.with_lock_or(kActivationStateUnavailable,
                                          [&](NotificationActivation& activation) {
                                              // A click of another origin is answered like no
                                              // click at all, and stays pending.
                                              if (!activation.pending || activation.pending->origin != origin)
                                                  return Json();
                                              Json answer = Json::object();
                                              answer["token"] = activation.pending->token;
                                              // The worker records a click only when its toast
                                              // carried a thing id, so this field has no null
                                              // case.
                                              answer["thingId"] = activation.pending->thing_id;
                                              return answer;
                                          });
}

Result<void> desktop_notification_acknowledge(const fw::App& app, const fw::WindowHandle& window,
                                              std::uint64_t token) {
    TRY(check_main_window(window));
    const std::string origin = TRY(notification_caller_origin(app, window));
    NotificationState* state =
        TRY(desktop::managed_state<NotificationState>(app, kActivationStateUnavailable));
    // A token that does not match still ends in success; the page gets an error only from the
    // checks above or the lock.
    return state->activation.with_lock_or(
        kActivationStateUnavailable, [&](NotificationActivation& activation) {
            // Another origin's click, an older token or a repeated one leaves the pending click alone.
            if (activation.pending && activation.pending->origin == origin &&
                activation.pending->token == token) {
                // Only the click goes; token_counter keeps its value. After click 5 is
                // acknowledged the next one gets 6, so a repeated acknowledge of 5 cannot clear
                // it.
                activation.pending.reset();
            }
        });
}

void register_notification_commands(commands::CommandTable& table) {
    using namespace commands::param;
    using commands::Runs;
    table.add(
        "desktop_send_notification", Runs::Task,
        commands::handler<App, Window, Text<"id">, Text<"title">, Text<"body">, OptionalText<"thingId">,
                          Task>([](fw::App app, fw::WindowHandle window, std::string id, std::string title,
                                   std::string body, std::optional<std::string> thing_id,
                                   std::reference_wrapper<fw::TaskContext> task) {
            return desktop_send_notification(app, window, id, title, body, thing_id,
                                             &task.get().abort_handle());
        }));
    // Both names read the current setting; neither asks the user anything.
    for (const char* name : {"desktop_notification_permission", "desktop_request_notification_permission"}) {
        // The query goes through the worker's queue, so it can be the request that starts the
        // worker. It does not take the delivered_keys lock.
        table.add(name, Runs::Task,
                  commands::handler<App, Task>([](fw::App app, std::reference_wrapper<fw::TaskContext> task) {
                      return query_notification_permission(app, &task.get().abort_handle());
                  }));
    }
    table.add(
        "desktop_notification_ready", Runs::Sync,
        commands::handler<App, Window>(commands::answers(kActivationTypeScript), desktop_notification_ready));
    table.add("desktop_notification_acknowledge", Runs::Sync,
              commands::handler<App, Window, U64<"token">>(desktop_notification_acknowledge));
    table.add("desktop_open_notification_settings", Runs::Sync,
              commands::handler<Webview, Later<void>>(
                  [](const fw::Webview& webview,
                     commands::LaterAnswer<void> answer) -> commands::AnsweredLater<void> {
                      // The callback holds its own copy of the answer because the launch may end
                      // after this handler has returned.
                      open_notification_settings(webview,
                                                 [answer](Result<void> opened) { answer.send(opened); });
                      // Ends the handler without an outcome; the page hears the result through the
                      // callback.
                      return {};
                  }));
}

}  // namespace korvane::integrations
