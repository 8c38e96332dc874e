// The hook script that every install writes to "~/.korvane/hooks/korvane-hook.sh": the text of
// src/integrations/korvane-hook.sh, compiled in unchanged, so that the program and the front end's
// "/connect/korvane-hook.sh" can serve the same bytes. Any thread.
#pragma once

#include <string_view>

namespace korvane::integrations {

std::string_view hook_script_text();

}  // namespace korvane::integrations
