#include "integrations/hook_script.h"

namespace korvane::integrations {

namespace {

// Generated from korvane-hook.sh by src/CMakeLists.txt.
constexpr char kHookScript[] = {
#include "korvane/hook_script_chars.inc"
};

}  // namespace

std::string_view hook_script_text() {
    return {kHookScript, sizeof kHookScript};
}

}  // namespace korvane::integrations
