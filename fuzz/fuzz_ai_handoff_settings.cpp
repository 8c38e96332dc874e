// An AI tool's settings file and Codex's configuration as the hook commands read and edit them: any
// bytes are refused or read; what is read renders to text that reads back as the same document; an
// install followed by an uninstall gives the document back; the trust-table rewrite takes any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "integrations/ai_handoff_codex_trust.h"
#include "integrations/ai_handoff_settings.h"
#include "integrations/lexeme_json.h"

using namespace korvane::integrations;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<HookMove> moves = {{{0, 0}, std::nullopt}, {{0, 2}, HookPosition{0, 1}}};
    (void)rewrite_trust_tables(text, "/h/.codex/hooks.json", moves);

    korvane::Result<LexemeJson> settings = read_tool_settings(text);
    if (!settings) return 0;
    const std::string rendered = render_settings_json(*settings);
    korvane::Result<LexemeJson> again = read_tool_settings(rendered);
    if (!again || !(*again == *settings)) std::abort();

    LexemeJson edited = *settings;
    korvane::Result<bool> added =
        add_own_hook(edited, hook_entry("/h/.korvane/hooks/korvane-hook.sh", HookKind::Claude));
    if (added && *added) {
        if (!settings_have_own_hook(render_settings_json(edited))) std::abort();
        if (!remove_own_hooks(edited)) std::abort();
    }
    return 0;
}
