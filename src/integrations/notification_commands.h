// The six notification commands of the pages: send a toast once per id, read the notification
// permission (both names answer the same), collect and acknowledge the click that waits for the main
// page, and open the desktop's notification settings. Only pages of the service's origin may send or
// collect clicks; the permission and the settings have no caller check, but the settings are a
// hand-over to the system under the calling window's rule for its page (App::open_url).
//
// Threads: send and both permission commands are tasks (they wait for the notification worker);
// ready, acknowledge and the settings run on the thread that receives the call, the settings answered
// once their launch, which runs off the main thread, is over. The `delivered_keys` lock is held for a
// whole send, so sends run one at a time; the two locks of `NotificationState` are never held
// together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "commands/fwd.h"
#include "framework/app.h"
#include "framework/window.h"

namespace korvane::integrations {

inline constexpr const char* kActivationRequiresMainWindow =
    "Notification activation requires the main window";
inline constexpr const char* kNotificationRegistryUnavailable = "Notification registry unavailable";
inline constexpr const char* kActivationStateUnavailable = "Notification activation state unavailable";

// The calling page's origin when it is the service's, else an error text.
Result<std::string> notification_caller_origin(const fw::App& app, const fw::WindowHandle& window);

// The compact JSON array [origin, id] that names a notification once per process.
std::string notification_delivery_key(const std::string& origin, const std::string& id);

Result<bool> desktop_send_notification(const fw::App& app, const fw::WindowHandle& window,
                                       const std::string& id, const std::string& title,
                                       const std::string& body, const std::optional<std::string>& thing_id,
                                       const fw::AbortHandle* stop = nullptr);
// null, or {"token": n, "thingId": "..."}; the click stays pending until acknowledged.
Result<Json> desktop_notification_ready(const fw::App& app, const fw::WindowHandle& window);
Result<void> desktop_notification_acknowledge(const fw::App& app, const fw::WindowHandle& window,
                                              std::uint64_t token);

void register_notification_commands(commands::CommandTable& table);

}  // namespace korvane::integrations
