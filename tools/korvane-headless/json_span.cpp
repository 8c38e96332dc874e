#include "json_span.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "framework/ipc.h"

namespace korvane::tools {
namespace {

constexpr std::string_view kArgsKey = "args";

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
        std::size_t depth = 0;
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

struct Span {
    std::size_t start;
    std::size_t end;
};

// Where each value of a top-level member named `key` stands in `text`, a JSON object already known
// to be valid. Keys are compared as written: the driver's member names carry no escapes.
std::vector<Span> member_values(std::string_view text, std::string_view key) {
    std::vector<Span> found;
    std::size_t at = 0;
    skip_space(text, at);
    ++at;  // the opening brace
    while (at < text.size()) {
        skip_space(text, at);
        if (at >= text.size() || text[at] != '"') break;  // the closing brace of an empty object
        const std::size_t key_start = at + 1;
        skip_string(text, at);
        const std::string_view name = text.substr(key_start, at - 1 - key_start);
        skip_space(text, at);
        ++at;  // the colon
        skip_space(text, at);
        const std::size_t value_start = at;
        skip_value(text, at);
        if (name == key) found.push_back({value_start, at});
        skip_space(text, at);
        if (at >= text.size() || text[at] != ',') break;
        ++at;
    }
    return found;
}

}  // namespace

std::optional<RequestLine> read_request_line(std::string_view line) {
    // One validating pass that builds nothing (nlohmann's parser keeps its own stack, not the
    // machine's), so every scan below may assume JSON.
    if (!Json::accept(line.begin(), line.end())) return std::nullopt;
    std::string_view first = line.substr(line.find_first_not_of(" \t\r\n"));
    if (first.front() != '{') return std::nullopt;

    // `args` is never built: its values stand in the rest of the line as 0.
    const std::vector<Span> args = member_values(line, kArgsKey);
    std::string rest;
    rest.reserve(line.size());
    std::size_t copied = 0;
    for (const Span& value : args) {
        rest.append(line.substr(copied, value.start - copied));
        rest += '0';
        copied = value.end;
    }
    rest.append(line.substr(copied));

    std::optional<Json> request = fw::parse_outside_json(rest);
    if (!request || !request->is_object()) return std::nullopt;
    RequestLine read{std::move(*request), std::nullopt};
    if (!args.empty()) {
        read.request.erase(std::string(kArgsKey));
        read.args = line.substr(args.back().start, args.back().end - args.back().start);
    }
    return read;
}

}  // namespace korvane::tools
