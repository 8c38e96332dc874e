#include "desktop/local_qualification.h"

#include <memory>

#include "desktop/missing_state.h"
#include "framework/app.h"

namespace korvane::desktop {

namespace {

// The registration, kept as a managed record so that every window and task of the application finds
// the same one. It is the assembly's wiring, not one of the program's nine states.
struct RegisteredQualificationStore {
    LocalQualificationStore store;
};

Result<const LocalQualificationStore*> registered_store(const fw::App& app) {
    const RegisteredQualificationStore* registered =
        TRY(managed_state<RegisteredQualificationStore>(app, kMigrationStateUnavailable));
    return &registered->store;
}

}  // namespace

void register_local_qualification(fw::Builder& builder, LocalQualificationStore store) {
    builder.manage(
        std::make_unique<RegisteredQualificationStore>(RegisteredQualificationStore{std::move(store)}));
}

Result<Json> load_local_qualification(const fw::App& app) {
    const LocalQualificationStore* store = TRY(registered_store(app));
    if (!store->load) return Err(kMigrationStateUnavailable);
    return store->load(app);
}

Result<void> revoke_local_qualification(const fw::App& app) {
    const LocalQualificationStore* store = TRY(registered_store(app));
    if (!store->revoke) return Err(kMigrationStateUnavailable);
    return store->revoke(app);
}

Result<void> qualify_local_host(const fw::App& app, std::string_view owner_id, const Json& local_session,
                                std::string_view run_id) {
    const LocalQualificationStore* store = TRY(registered_store(app));
    if (!store->qualify) return Err(kMigrationStateUnavailable);
    return store->qualify(app, owner_id, local_session, run_id);
}

}  // namespace korvane::desktop
