// Fuzzes the lean byte-array reader and the member splitter against nlohmann's DOM reader: both
// must agree on whether a text is JSON at all, on what each member holds, and on which byte arrays
// are acceptable. Any disagreement or crash aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_bytes.h"
#include "base/json_members.h"
#include "base/json_scanner.h"

namespace {

using Dom = nlohmann::json;

[[noreturn]] void disagree(const char* what, std::string_view text) {
    std::fprintf(stderr, "disagreement: %s on %zu bytes\n", what, text.size());
    std::abort();
}

bool is_byte(const Dom& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= 255;
    if (value.is_number_integer()) return value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 255;
    return false;
}

void check_byte_array(std::string_view text, bool valid, const Dom& dom) {
    auto decoded = korvane::decode_byte_array(text);
    const bool syntax_failed = !decoded && decoded.error().fault == korvane::ByteArrayFault::Syntax;
    if (syntax_failed == valid) disagree("byte array syntax", text);
    if (!valid) return;
    if (decoded) {
        if (!dom.is_array() || dom.size() != decoded->size()) disagree("byte array length", text);
        for (std::size_t i = 0; i < decoded->size(); ++i)
            if (!is_byte(dom[i]) || dom[i].get<std::uint64_t>() != (*decoded)[i])
                disagree("byte value", text);
        // Writing the bytes back and reading them again gives the same bytes.
        auto again = korvane::decode_byte_array(korvane::encode_byte_array(*decoded));
        if (!again || *again != *decoded) disagree("round trip", text);
        return;
    }
    const auto& error = decoded.error();
    if (error.fault == korvane::ByteArrayFault::NotArray) {
        if (dom.is_array()) disagree("not an array", text);
        return;
    }
    if (!dom.is_array() || error.index >= dom.size()) disagree("element index", text);
    for (std::size_t i = 0; i < error.index; ++i)
        if (!is_byte(dom[i])) disagree("earlier element", text);
    // nlohmann reads "-0" as the integer 0; the argument readers call it a float.
    const bool negative_zero = error.reason.find("`-0.0`") != std::string::npos;
    if (is_byte(dom[error.index]) && !negative_zero) disagree("faulty element", text);
}

void check_members(std::string_view text, bool valid, const Dom& dom) {
    auto split = korvane::split_top_level_members(text);
    if (split.has_value() != valid) disagree("member syntax", text);
    if (!valid) return;
    if ((split->kind == korvane::JsonKind::Object) != dom.is_object()) disagree("object kind", text);
    if (!dom.is_object()) return;
    for (const auto& member : split->members) {
        auto it = dom.find(member.key);
        if (it == dom.end()) disagree("member key", text);
        if (Dom::parse(split->find(member.key)->value) != *it) disagree("member value", text);
    }
    for (const auto& [key, value] : dom.items())
        if (!split->find(key)) disagree("missing member", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // nlohmann skips a leading byte-order mark and takes a NUL byte for the end of the input; these
    // readers refuse both, as strict JSON does (a raw NUL is valid nowhere in JSON).
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
        if (korvane::is_valid_json(text)) disagree("byte-order mark", text);
        return 0;
    }
    Dom dom = Dom::parse(text, nullptr, /*allow_exceptions=*/false);
    const bool valid = !dom.is_discarded();
    if (korvane::is_valid_json(text) != valid) disagree("validity", text);
    check_byte_array(text, valid, dom);
    check_members(text, valid, dom);
    return 0;
}
