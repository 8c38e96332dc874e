#include "json_span.h"

#include <cstddef>

namespace korvane::tools {
namespace {

void skip_space(std::string_view text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
}

// `at` on the opening quote; leaves `at` after the closing quote.
void skip_string(std::string_view text, std::size_t& at) {
    ++at;
    while (at < text.size() && text[at] != '"')
        at += text[at] == '\\' ? 2 : 1;
    ++at;
}

// Leaves `at` just after the value that starts at `at`.
void skip_value(std::string_view text, std::size_t& at) {
    if (at >= text.size()) return;
    const char first = text[at];
    if (first == '"') {
        skip_string(text, at);
        return;
    }
    if (first == '{' || first == '[') {
        int depth = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '"') {
                skip_string(text, at);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') --depth;
            ++at;
            if (depth == 0) return;
        }
        return;
    }
    while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' && text[at] != ' ' &&
           text[at] != '\t' && text[at] != '\n' && text[at] != '\r')
        ++at;
}

}  // namespace

std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    skip_space(text, at);
    if (at >= text.size() || text[at] != '{') return std::nullopt;
    ++at;
    while (at < text.size()) {
        skip_space(text, at);
        if (at >= text.size() || text[at] != '"') return std::nullopt;
        const std::size_t key_start = at + 1;
        skip_string(text, at);
        // Keys of the driver's requests carry no escapes, so the raw bytes are the key.
        const std::string_view name = text.substr(key_start, at - 1 - key_start);
        skip_space(text, at);
        if (at >= text.size() || text[at] != ':') return std::nullopt;
        ++at;
        skip_space(text, at);
        const std::size_t value_start = at;
        skip_value(text, at);
        if (name == key) return text.substr(value_start, at - value_start);
        skip_space(text, at);
        if (at >= text.size() || text[at] != ',') return std::nullopt;
        ++at;
    }
    return std::nullopt;
}

}  // namespace korvane::tools
