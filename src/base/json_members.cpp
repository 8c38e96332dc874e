/*
 * Splits an object's text into members in one scanner pass; each value is skipped over and
 * recorded as a slice of the caller's text, which must therefore outlive the result.
 */
#include "base/json_members.h"

namespace korvane {

const RawMember* RawObject::find(std::string_view key) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->key == key) return &*it;
    return nullptr;
}

Result<RawObject> split_top_level_members(std::string_view text) {
    JsonScanner scanner(text);
    scanner.skip_ws();
    RawObject object;
    auto fail = [&] { return Err(json_syntax_reason(scanner.offset())); };
    object.kind = json_kind_at(scanner.peek());
    // Another valid value, such as `[1]`, still succeeds with no members; only `kind` tells it
    // from an empty object.
    if (object.kind != JsonKind::Object) {
        if (!scanner.validate()) return fail();
        return object;
    }
    const bool listed = scanner.scan_object([&](std::string key) {
        scanner.skip_ws();
        RawMember member{std::move(key), {}, 0};
        const char* value_start = scanner.m_p;
        if (!scanner.skip_value(&member.depth)) return false;
        member.value = std::string_view(value_start, static_cast<std::size_t>(scanner.m_p - value_start));
        object.members.push_back(std::move(member));
        return true;
    });
    if (!listed) return fail();
    // Only white space may follow the object: `{} x` fails at byte 3.
    scanner.skip_ws();
    if (!scanner.at_end()) return fail();
    return object;
}

}  // namespace korvane
