/*
 * Counts open brackets without recursion to judge depth, and cuts long text before it is quoted.
 */
#include "base/input_limits.h"

namespace korvane {

bool json_depth_within(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character can be a quote
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                // With a limit of 2, "[[[" fails at its third bracket, while "[][][]" never
                // exceeds 1.
                if (++depth > max_depth) return false;
                break;
            case ']':
            case '}':
                // A stray closer must not wrap the unsigned count.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

std::string clip_quoted_input(std::string_view text) {
    if (text.size() <= kMaxQuotedInput) return std::string(text);
    // The text is longer than this, so text[end] exists; a three-byte character starting at 1023
    // moves the cut back to 1023.
    std::size_t end = kMaxQuotedInput;
    // Step back over continuation bytes (10xxxxxx) so the cut never splits a character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    std::string clipped(text.substr(0, end));
    // Three bytes on top of the limit: at most 1027.
    clipped += "\xE2\x80\xA6";  // …
    return clipped;
}

}  // namespace korvane
