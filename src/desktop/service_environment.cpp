/*
 * Turns an environment configuration into JSON and back, and works out the service origin from it.
 * For the origin, the configuration is copied out of DesktopState under its lock, or replaced by
 * the default, then made into a snapshot whose effective URL is returned. The stored text passes
 * through that path without affecting the origin.
 */
#include "desktop/service_environment.h"

#include "base/strict_json.h"
#include "desktop/desktop_state.h"
#include "desktop/missing_state.h"
#include "framework/app.h"
#include "korvane/build_config.h"

namespace korvane::desktop {

namespace {

// A repeated member comes back as an error from find_unique_member and is passed on by TRY, while
// an absent one comes back as null and gets its own text here. The null test must stay ahead of
// the type test, which dereferences the pointer.
Result<std::string> read_string_member(const Json& object, std::string_view key) {
    const Json* member = TRY(find_unique_member(object, key));
    if (member == nullptr) return Err("missing field `" + std::string(key) + "`");
    if (!member->is_string()) {
        return Err("invalid type: " + describe_json_kind(*member) + ", expected a string");
    }
    return member->get<std::string>();
}

}  // namespace

EnvironmentConfig default_environment_config() {
    return EnvironmentConfig{.environment = "production", .local_url = "http://localhost:9000"};
}

std::string production_service_origin() {
    return std::string("https://") + build_config::kServiceHost;
}

// A configuration named "staging" still gives "production" and the production origin; only its
// local URL is carried over.
EnvironmentSnapshot environment_snapshot(const EnvironmentConfig& config) {
    // Developer mode is off in this build, so the stored name never selects another service.
    return EnvironmentSnapshot{
        .environment = "production",
        .local_url = config.local_url,
        .effective_url = production_service_origin(),
        .developer_mode = false,
    };
}

// These two keys are the ones environment_config_from_json looks up, so renaming one here alone
// would make written records unreadable.
Json environment_config_to_json(const EnvironmentConfig& config) {
    Json object = Json::object();
    object["environment"] = config.environment;
    object["localUrl"] = config.local_url;
    return object;
}

Result<EnvironmentConfig> environment_config_from_json(const Json& value) {
    if (value.is_object()) {
        EnvironmentConfig config;
        config.environment = TRY(read_string_member(value, "environment"));
        config.local_url = TRY(read_string_member(value, "localUrl"));
        return config;
    }
    if (value.is_array()) {
        // Both length tests come before the indexing below, so elements 0 and 1 exist there. One
        // element gives "invalid length 1", three give "trailing characters".
        if (value.size() < 2) {
            return Err("invalid length " + std::to_string(value.size()) +
                       ", expected struct EnvironmentConfig with 2 elements");
        }
        if (value.size() > 2) return Err("trailing characters");
        if (!value[0].is_string() || !value[1].is_string()) {
            return Err("invalid type: expected a string in struct EnvironmentConfig");
        }
        return EnvironmentConfig{.environment = value[0].get<std::string>(),
                                 .local_url = value[1].get<std::string>()};
    }
    return Err("invalid type: " + describe_json_kind(value) + ", expected struct EnvironmentConfig");
}

// The keys and value types have to stay in step with kEnvironmentSnapshotTypeScript, which
// describes this object to the pages.
Json environment_snapshot_to_json(const EnvironmentSnapshot& snapshot) {
    Json object = Json::object();
    object["environment"] = snapshot.environment;
    object["localUrl"] = snapshot.local_url;
    object["effectiveUrl"] = snapshot.effective_url;
    object["developerMode"] = snapshot.developer_mode;
    return object;
}

EnvironmentConfig current_environment_config(const fw::App& app) {
    // Readers before set-up, and readers of a state whose lock a failed holder poisoned, get the
    // default: the service origin must never change under a caller.
    if (DesktopState* state = state_if_registered<DesktopState>(app)) {
        // The result has two layers: the outer one is empty when the lock is poisoned, the inner
        // one when no configuration is stored. Both are tested before the double dereference.
        auto stored = state->active_environment.with_lock(
            [](const std::optional<EnvironmentConfig>& config) { return config; });
        if (stored.has_value() && stored->has_value()) return **stored;
    }
    return default_environment_config();
}

std::string service_origin(const fw::App& app) {
    return environment_snapshot(current_environment_config(app)).effective_url;
}

}  // namespace korvane::desktop
