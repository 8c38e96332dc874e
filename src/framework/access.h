// The access check in front of the framework's and plugins' commands ("plugin:<name>|<command>"),
// and the rule for the events that pages emit. Both are given by the application (Builder); without
// them every plugin call passes and pages may emit any valid name, as in the framework's own tests.
// Called on the main thread, before any plugin code runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "framework/ipc.h"

namespace korvane::fw {

// An allowed call, with the scope the call is granted (null: none); the scope reaches the plugin as
// Invoke::acl.
struct AccessGrant {
    Json scope;
};

// nullopt refuses the call with command_not_allowed(key).
using AccessCheck = std::function<std::optional<AccessGrant>(const std::string& key, const Webview& webview)>;

// An error refuses the page's emit with its text.
using PageEmitPolicy = std::function<Result<void>(const std::string& event, const Webview& webview)>;

// "Command {key} not allowed by ACL", the key clipped like any outside input quoted in an error.
std::string command_not_allowed(std::string_view key);

}  // namespace korvane::fw
