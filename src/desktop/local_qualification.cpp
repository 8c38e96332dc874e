/*
 * Forwards reads, revocations and bindings of the local identity to the operations in the
 * LocalQualificationStore registered at assembly, handing back their own results and errors.
 */
#include "desktop/local_qualification.h"

#include "desktop/missing_state.h"
#include "desktop/registered_hooks.h"

namespace korvane::desktop {

void register_local_qualification(fw::Builder& builder, LocalQualificationStore store) {
    register_hooks(builder, std::move(store));
}

Result<Json> load_local_qualification(const fw::App& app) {
    return call_hook(app, &LocalQualificationStore::load, kMigrationStateUnavailable, app);
}

Result<void> revoke_local_qualification(const fw::App& app) {
    return call_hook(app, &LocalQualificationStore::revoke, kMigrationStateUnavailable, app);
}

Result<void> qualify_local_host(const fw::App& app, std::string_view owner_id, const Json& local_session,
                                std::string_view run_id) {
    // The two views and the session reference belong to the caller, so an operation that keeps
    // them beyond the call must copy them.
    return call_hook(app, &LocalQualificationStore::qualify, kMigrationStateUnavailable, app, owner_id,
                     local_session, run_id);
}

}  // namespace korvane::desktop
