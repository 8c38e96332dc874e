// The local qualification as the sign-in, the bootstrap and the bridge use it: read the identity the
// local entry is bound to, revoke it, or bind an activated host to a new one. Its files
// ("qualification.json", "activated.json") and the run lock it takes belong to the migration store,
// which sits beside the session; so the migration supplies the operations
// (`migration::local_qualification_store`), the application registers them once at assembly, and the
// session reaches them here without depending on the migration.
//
// Any thread; each call runs the migration's operation on the caller's thread (none of them waits for
// the main thread). With no store registered every call answers "MIGRATION_STATE_UNAVAILABLE", as the
// migration itself does when its state is missing.
#pragma once

#include <functional>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "framework/fwd.h"

namespace korvane::desktop {

struct LocalQualificationStore {
    std::function<Result<Json>(const fw::App&)> load;
    std::function<Result<void>(const fw::App&)> revoke;
    std::function<Result<void>(const fw::App&, std::string_view owner_id, const Json& local_session,
                               std::string_view run_id)>
        qualify;
};

// Registers `store` with the application being built (once; a second registration keeps the first).
void register_local_qualification(fw::Builder& builder, LocalQualificationStore store);

// The stored qualification as parsed (the migration's codes; see migration/local_qualification.h).
Result<Json> load_local_qualification(const fw::App& app);
// Broadcasts the revocation, then replaces the qualification with its revoked form.
Result<void> revoke_local_qualification(const fw::App& app);
// After a committed login: `run_id` is "login-" followed by the attempt number.
Result<void> qualify_local_host(const fw::App& app, std::string_view owner_id, const Json& local_session,
                                std::string_view run_id);

}  // namespace korvane::desktop
