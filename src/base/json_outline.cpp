#include "base/json_outline.h"

#include <algorithm>

#include "base/ascii.h"

namespace korvane {

namespace {

// Objects are outlined down to this many levels; deeper ones are only checked: every reader refuses a
// value nested that deeply before it looks inside.
constexpr std::size_t kOutlineLevels = 160;

// The bytes of the array at the cursor when every element is an integer 0 to 255 written plainly;
// the cursor is then past the array. Otherwise nullopt, with the cursor back at the array's start, so
// that the general scan checks it and finds the exact place of a fault.
std::optional<std::vector<std::uint8_t>> scan_plain_bytes(JsonScanner& scanner) {
    const char* const start = scanner.m_p;
    const char* const end = scanner.m_end;
    const char* p = start + 1;
    auto skip_ws = [&] {
        while (p != end && is_json_space(*p))
            ++p;
    };
    std::vector<std::uint8_t> bytes;
    skip_ws();
    if (p != end && *p == ']') {
        scanner.m_p = p + 1;
        return bytes;
    }
    for (;;) {
        if (p == end || !is_ascii_digit(*p)) break;
        unsigned value = static_cast<unsigned>(*p - '0');
        const char* q = p + 1;
        if (value != 0 && q != end && is_ascii_digit(*q)) {
            value = value * 10 + static_cast<unsigned>(*q++ - '0');
            if (q != end && is_ascii_digit(*q)) value = value * 10 + static_cast<unsigned>(*q++ - '0');
        }
        if (value > 255 || (q != end && continues_json_number(*q))) break;
        bytes.push_back(static_cast<std::uint8_t>(value));
        p = q;
        if (p != end && *p == ',') {
            ++p;
            skip_ws();
            continue;
        }
        skip_ws();
        if (p != end && *p == ',') {
            ++p;
            skip_ws();
            continue;
        }
        if (p != end && *p == ']') {
            scanner.m_p = p + 1;
            return bytes;
        }
        break;
    }
    scanner.m_p = start;
    return std::nullopt;
}

// One value at the cursor (after any whitespace) into `out`. Recursive only through objects, and only
// down to kOutlineLevels; arrays and deeper objects go through the iterative skip_value.
bool outline_value(JsonScanner& scanner, RawValue& out, std::size_t level) {
    scanner.skip_ws();
    const char* const start = scanner.m_p;
    out.kind = json_kind_at(scanner.peek());
    if (out.kind == JsonKind::Object && level < kOutlineLevels) {
        out.listed = true;
        std::size_t deepest = 0;
        const bool listed = scanner.scan_object([&](std::string key) {
            RawField field{std::move(key), {}};
            if (!outline_value(scanner, field.value, level + 1)) return false;
            deepest = std::max(deepest, field.value.depth);
            out.members.push_back(std::move(field));
            return true;
        });
        if (!listed) return false;
        out.depth = deepest + 1;
    } else if (out.kind == JsonKind::Array && (out.bytes = scan_plain_bytes(scanner))) {
        out.depth = 1;
    } else if (!scanner.skip_value(&out.depth)) {
        return false;
    }
    out.text = std::string_view(start, static_cast<std::size_t>(scanner.m_p - start));
    return true;
}

}  // namespace

Result<RawValue> split_json_value(std::string_view text) {
    JsonScanner scanner(text);
    RawValue value;
    if (!outline_value(scanner, value, 0)) return Err(json_syntax_reason(scanner.offset()));
    scanner.skip_ws();
    if (!scanner.at_end()) return Err(json_syntax_reason(scanner.offset()));
    return value;
}

}  // namespace korvane
