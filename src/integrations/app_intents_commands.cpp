/*
 * Connects the page's app-intent commands to an AppIntentQueue. Each command body first passes
 * check_intents_caller, and only then reaches the queue, so a refused caller can neither read nor
 * change a request. Time comes from the application's clock and is handed to the queue, which uses
 * it to expire old requests. Registration wraps the bodies in handlers that turn the page's named
 * arguments into typed ones.
 */
#include "integrations/app_intents_commands.h"

#include <utility>

#include "base/url.h"
#include "commands/command.h"
#include "commands/command_table.h"
#include "desktop/service_environment.h"
#include "desktop/window_labels.h"

namespace korvane::integrations {
namespace {

// Two origins match only as tuples: every opaque origin is unique, so one never equals another.
bool same_origin(const Url& a, const Url& b) {
    const std::string origin = a.origin();
    // Testing one side is enough: if only b is opaque, its "null" differs from a's origin anyway.
    return origin != "null" && origin == b.origin();
}

}  // namespace

// The window label is tested first, so a call from another window gets that refusal whatever its
// address is. The origins are compared afresh on every call, so nothing has to be reset when the
// page or the service changes.
Result<void> check_intents_caller(const fw::App& app, const fw::WindowHandle& window) {
    if (window.label() != desktop::kMainWindowLabel) return Err(kIntentsRequireMainWindow);
    const Url service = TRY(Url::parse(desktop::service_origin(app)));
    // The address of the page now loaded: a page that navigated away loses the right with it.
    const Url page = TRY(window.url());
    if (!same_origin(page, service)) return Err(kInactiveEnvironment);
    return {};
}

Result<Json> pull_app_intents(const fw::App& app, const fw::WindowHandle& window, AppIntentQueue& queue,
                              const std::optional<std::string>& owner_id, const std::string& session_id) {
    TRY(check_intents_caller(app, window));
    // Tested after the caller check, so a foreign page learns nothing about its arguments. A
    // missing owner is let through, because the queue answers that case by failing the open
    // requests as needing a login.
    if (session_id.empty()) return Err(kMissingSession);
    return queue.pull(PageIdentity{owner_id, session_id}, app.clock().now());
}

Result<void> resolve_app_intent(const fw::App& app, const fw::WindowHandle& window, AppIntentQueue& queue,
                                const std::string& request_id, const HandOutIdentity& identity, Json result) {
    TRY(check_intents_caller(app, window));
    return queue.resolve(request_id, identity, std::move(result), app.clock().now());
}

Result<void> validate_app_intent(const fw::App& app, const fw::WindowHandle& window, AppIntentQueue& queue,
                                 const std::string& request_id, const HandOutIdentity& identity) {
    TRY(check_intents_caller(app, window));
    return queue.validate(request_id, identity, app.clock().now());
}

Result<void> unready_app_intents(const fw::App& app, const fw::WindowHandle& window, AppIntentQueue& queue,
                                 const std::string& session_id) {
    // No clock is passed, since withdrawing does not expire anything.
    TRY(check_intents_caller(app, window));
    return queue.unready(session_id);
}

void register_app_intent_commands(commands::CommandTable& table) {
    register_app_intent_commands(table, app_intent_queue());
}

// The handlers keep a reference to the queue, not a copy. The parameter list given to each handler
// has to match its lambda's parameters in order and type.
void register_app_intent_commands(commands::CommandTable& table, AppIntentQueue& queue) {
    using namespace commands::param;
    using commands::answers;
    using commands::handler;
    using commands::Runs;
    // The answer's type as the page sees it. Its fields have to agree with those that
    // intent_request_json writes.
    constexpr std::string_view kRequests =
        "{ requestId: string; action: string; payload: unknown; ownerId: string; sessionId: string }[]";
    // Captures only a reference, so both registrations below can use the same lambda and serve the
    // same queue.
    auto pull = [&queue](fw::App app, fw::WindowHandle window, std::optional<std::string> owner_id,
                         std::string session_id) {
        return pull_app_intents(app, window, queue, owner_id, session_id);
    };
    // The page calls ready once when it starts serving and pull on every pending event; both declare
    // the identity and take the requests alike.
    table.add("desktop_intents_ready", Runs::Sync,
              handler<App, Window, OptionalText<"ownerId">, Text<"sessionId">>(answers(kRequests), pull));
    table.add("desktop_intents_pull", Runs::Sync,
              handler<App, Window, OptionalText<"ownerId">, Text<"sessionId">>(answers(kRequests), pull));
    // The owner is required here and in validate, though optional in pull: a request is handed out
    // only when an owner is known, so the identity to match always has one.
    table.add("desktop_intents_resolve", Runs::Sync,
              handler<App, Window, Text<"requestId">, Text<"ownerId">, Text<"sessionId">, AnyJson<"result">>(
                  [&queue](fw::App app, fw::WindowHandle window, std::string request_id, std::string owner_id,
                           std::string session_id, Json result) {
                      return resolve_app_intent(app, window, queue, request_id,
                                                HandOutIdentity{std::move(owner_id), std::move(session_id)},
                                                std::move(result));
                  }));
    table.add("desktop_intents_validate", Runs::Sync,
              handler<App, Window, Text<"requestId">, Text<"ownerId">, Text<"sessionId">>(
                  [&queue](fw::App app, fw::WindowHandle window, std::string request_id, std::string owner_id,
                           std::string session_id) {
                      return validate_app_intent(app, window, queue, request_id,
                                                 HandOutIdentity{std::move(owner_id), std::move(session_id)});
                  }));
    table.add("desktop_intents_unready", Runs::Sync,
              handler<App, Window, Text<"sessionId">>(
                  [&queue](fw::App app, fw::WindowHandle window, std::string session_id) {
                      return unready_app_intents(app, window, queue, session_id);
                  }));
}

}  // namespace korvane::integrations
