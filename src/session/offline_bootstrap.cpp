/*
 * Answers a page's bootstrap call with a JSON record that ties the locally stored qualification to
 * a generation of the HTTP bridge. The command first passes its gates (readable page URL, window
 * label and local page, startup phase), then loads the qualification and extracts its owner. Only
 * after that does it enter the lock on the bound generation, where it reuses the stored value or
 * cancels the old work and qualifies the bridge. The record is put together once the lock has been
 * left.
 */
#include "session/offline_bootstrap.h"

#include <cstdint>
#include <optional>
#include <string>

#include "commands/command.h"
#include "commands/command_table.h"
#include "desktop/local_qualification.h"
#include "desktop/missing_state.h"
#include "desktop/page_urls.h"
#include "desktop/service_environment.h"
#include "desktop/startup_phase.h"
#include "desktop/startup_state.h"
#include "desktop/trusted_caller.h"
#include "desktop/window_labels.h"
#include "framework/app.h"
#include "framework/window.h"
#include "session/http_state.h"
#include "session/login_state.h"

namespace korvane::session {

namespace {

constexpr const char* kLocalIdentityUnavailable = "DESKTOP_LOCAL_IDENTITY_UNAVAILABLE";

// Ends every piece of work of the previous identity, then binds the bridge to `owner_id`. Answers
// the new generation or the bridge's refusal (the work stays cancelled and the bridge unqualified).
Result<std::uint64_t> bind_bridge(const fw::App& app, const std::string& owner_id) {
    // Cancelling comes first, so work of the previous identity is not left running beside a bridge
    // already qualified for the new owner.
    cancel_identity_bound_work(app);
    return qualify_http_state(app, owner_id, desktop::service_origin(app));
}

}  // namespace

Result<std::string> bootstrap_owner_id(const Json& qualification) {
    if (!qualification.is_object()) return Err("MIGRATION_IDENTITY_INVALID");
    const auto owner = qualification.find("ownerId");
    // Only presence and type are tested: {} and {"ownerId": 7} both fail here, while an empty
    // string is returned as it is.
    if (owner == qualification.end() || !owner->is_string()) return Err("MIGRATION_IDENTITY_INVALID");
    return owner->get<std::string>();
}

Result<Json> desktop_offline_bootstrap_v1(const fw::App& app, const fw::WindowHandle& window) {
    Result<Url> page = window.url();
    if (!page) return Err(kCallerDenied);
    if (!desktop::is_ordinary_window_label(window.label()) || !desktop::is_local_app_page(*page)) {
        return Err(kLocalIdentityUnavailable);
    }
    // Tested before anything is loaded or cancelled, so a call in another phase leaves running
    // work untouched.
    if (desktop::startup_phase(app) != desktop::StartupPhase::LocalEntry)
        return Err(kLocalIdentityUnavailable);

    // Loaded on every call, even when a generation is already bound, because the record takes its
    // owner and local session from it.
    Json qualification = TRY(desktop::load_local_qualification(app));
    const std::string owner_id = TRY(bootstrap_owner_id(qualification));

    desktop::DesktopStartupState* startup =
        TRY(desktop::managed_state<desktop::DesktopStartupState>(app, desktop::kDesktopStateUnavailable));
    // Held through the binding, so a second bootstrap waits and then reuses this one's generation.
    const Result<std::uint64_t> generation = startup->bound_generation.with_lock_or(
        desktop::kDesktopStateUnavailable, [&](std::optional<std::uint64_t>& bound) -> Result<std::uint64_t> {
            // If the first call bound 7, the next one answers 7 and cancels nothing.
            if (bound.has_value()) return *bound;
            Result<std::uint64_t> fresh = bind_bridge(app, owner_id);
            // Only a success is stored; after a refusal the next call cancels and qualifies again.
            if (fresh) bound = *fresh;
            return fresh;
        });
    if (!generation) return Err(generation.error());

    Json record = Json::object();
    record["schemaVersion"] = 1;
    record["ownerId"] = owner_id;
    record["migrationState"] = "verified";
    record["hostQualified"] = true;
    record["apiOrigin"] = desktop::service_origin(app);
    record["generation"] = *generation;
    const auto session = qualification.find("localSession");
    // The key is present in either case, with null when the qualification has no local session.
    // Moving out of the qualification is fine because nothing reads it afterwards.
    record["localSession"] = session == qualification.end() ? Json() : std::move(*session);
    return record;
}

void register_offline_bootstrap_command(commands::CommandTable& table) {
    using namespace commands::param;
    // The answer's type is plain text, separate from the record built above, so a field changed in
    // one must be changed in the other by hand.
    table.add("desktop_offline_bootstrap_v1", commands::Runs::Sync,
              commands::handler<App, Window>(
                  commands::answers("{ schemaVersion: 1; ownerId: string; migrationState: \"verified\"; "
                                    "hostQualified: true; apiOrigin: string; generation: number; "
                                    "localSession: unknown }"),
                  desktop_offline_bootstrap_v1));
}

}  // namespace korvane::session
