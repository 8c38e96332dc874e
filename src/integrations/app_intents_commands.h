// The five app-intents commands of the main window's page: ready and pull (the same body: declare
// the page identity and take the requests it may serve), resolve (hand back a result), validate (ask
// before a write whether the request is still this page's) and unready (stop serving).
//
// Only the service's own pages in the main window, and only while that window shows the active
// service's origin, may serve app intents: `check_intents_caller` runs first in every command. Every
// command is synchronous and runs on the thread that delivers IPC (main); the queue's lock is held
// only inside the queue's own operations, which neither emit nor wait.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "commands/fwd.h"
#include "framework/app.h"
#include "framework/window.h"
#include "integrations/app_intents_queue.h"

namespace korvane::integrations {

inline constexpr const char* kIntentsRequireMainWindow = "App Intents require the main window";
inline constexpr const char* kInactiveEnvironment = "Inactive Korvane environment";
inline constexpr const char* kMissingSession = "Missing session";

// The calling window must be "main" and its page of the service's origin (scheme, host and port; an
// opaque origin never matches). A service origin that does not parse or a page address that cannot
// be read answers that failure's own text.
Result<void> check_intents_caller(const fw::App& app, const fw::WindowHandle& window);

// The body of `desktop_intents_ready` and `desktop_intents_pull`.
Result<Json> pull_app_intents(const fw::App& app, const fw::WindowHandle& window, AppIntentQueue& queue,
                              const std::optional<std::string>& owner_id, const std::string& session_id);
Result<void> resolve_app_intent(const fw::App& app, const fw::WindowHandle& window, AppIntentQueue& queue,
                                const std::string& request_id, const HandOutIdentity& identity, Json result);
Result<void> validate_app_intent(const fw::App& app, const fw::WindowHandle& window, AppIntentQueue& queue,
                                 const std::string& request_id, const HandOutIdentity& identity);
Result<void> unready_app_intents(const fw::App& app, const fw::WindowHandle& window, AppIntentQueue& queue,
                                 const std::string& session_id);

// Adds the five commands, serving the process's queue.
void register_app_intent_commands(commands::CommandTable& table);
// The same commands serving `queue`, which must outlive the table: tests give each application a
// queue of its own.
void register_app_intent_commands(commands::CommandTable& table, AppIntentQueue& queue);

}  // namespace korvane::integrations
