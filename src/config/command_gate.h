// The gate in front of the program's own commands: they answer only pages of the origins the program
// serves or trusts. No capability set covers these commands, so without it a page that a window may
// show for other reasons (the identity provider's sign-in page in the login window, say) reached every
// command whose body checks nothing about its caller, or checks only after reading its arguments.
//
// A page passes when it is
//   - one of the app's own pages: its local scheme, or the "korvane-start", "korvane-settings" or
//     "korvane-migration" scheme, on host "localhost", without credentials;
//   - a page of the service's web origins (https, one of its four hosts, port 443, no credentials);
//   - for the commands whose own caller check admits a development service on this machine (the
//     AI-tool commands), an http or https page on a loopback host at a port other than 0, again
//     without credentials.
// Anything else, and a page whose address cannot be read, is refused before the command's arguments
// are read or its body runs, with the framework's own refusal "Command {name} not allowed by ACL".
// A name that is not one of the program's commands (not in the command table) passes untouched (the
// framework then answers "Command {name} not found"). Each command still applies its own caller check
// afterwards.
//
// Thread: the handler runs where the framework delivers IPC (the main thread).
#pragma once

#include <string>
#include <string_view>

#include "base/url.h"
#include "commands/command_table.h"
#include "framework/app.h"

namespace korvane::config {

// "Command {name} not allowed by ACL".
std::string command_not_allowed(std::string_view command);

// Whether the page at `page` may call the program's command `command`.
bool page_may_call_own_command(std::string_view command, const Url& page);

// The invoke handler that applies the gate to the program's own commands of `dispatcher`'s table and
// hands every call it lets through to the dispatcher. The framework's and plugins' keys never come
// this way (they pass the access table); should one arrive, it is not served here.
fw::InvokeHandler gate_own_commands(commands::Dispatcher dispatcher);

}  // namespace korvane::config
