// The service environment: which service the native side talks to, and the JSON forms of the two
// environment records.
//
// This build always talks to the production service with developer mode off. The environment slot
// of `DesktopState` is filled with the default at set-up and never changed; a saved environment in
// the settings file is carried along but never applied. Every function here may be called from any
// thread; `current_environment_config` holds the environment lock only while it copies the value.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "framework/fwd.h"

namespace korvane::desktop {

// One service environment. Neither member is validated: any text is carried unchanged.
struct EnvironmentConfig {
    std::string environment;
    std::string local_url;

    friend bool operator==(const EnvironmentConfig&, const EnvironmentConfig&) = default;
};

// The active environment as a page sees it.
struct EnvironmentSnapshot {
    std::string environment;
    std::string local_url;
    std::string effective_url;
    bool developer_mode = false;

    friend bool operator==(const EnvironmentSnapshot&, const EnvironmentSnapshot&) = default;
};

// Environment "production", local URL "http://localhost:9000".
EnvironmentConfig default_environment_config();

// "https://" followed by the production host: no port, no path, no trailing slash.
std::string production_service_origin();

// The snapshot of a configuration with developer mode off: its name plays no part, the effective URL
// is always the production service origin.
EnvironmentSnapshot environment_snapshot(const EnvironmentConfig& config);

// {"environment": ..., "localUrl": ...} in this order.
Json environment_config_to_json(const EnvironmentConfig& config);

// Reads an object (members in any order, unknown members skipped, both members required, strings,
// each once) or an array of exactly two strings. The error texts reach nobody but tests.
Result<EnvironmentConfig> environment_config_from_json(const Json& value);

// {"environment","localUrl","effectiveUrl","developerMode"} in this order; written compactly by the
// command surface.
Json environment_snapshot_to_json(const EnvironmentSnapshot& snapshot);
// Its TypeScript shape, for the command signatures.
inline constexpr std::string_view kEnvironmentSnapshotTypeScript =
    "{ environment: string; localUrl: string; effectiveUrl: string; developerMode: boolean }";

// The stored configuration of `DesktopState`, or the default while none is stored (also when the
// state is missing or its environment lock is poisoned, so the service origin never changes).
EnvironmentConfig current_environment_config(const fw::App& app);

// The effective URL of the current configuration's snapshot, computed anew on every call.
std::string service_origin(const fw::App& app);

}  // namespace korvane::desktop
