// Fuzzes the taking of a record answer's byte arrays out of its text (base/json_outline.h), which the
// UI process does for a page that asked for bytes. Against the record parsed whole (a key given twice
// keeps its last value): the arrays taken are exactly the members of its objects outside arrays
// (down to the bound of levels) whose values are arrays of integers 0 to 255, each with its bytes and
// the keys that lead to it, and the record left in the text is the record with each of them made 0.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_outline.h"
#include "base/json_scanner.h"
#include "base/outside_json.h"

namespace {

using korvane::Json;

[[noreturn]] void disagree(const char* what) {
    std::fprintf(stderr, "disagreement: %s\n", what);
    std::abort();
}

bool is_byte_array(const Json& value) {
    if (!value.is_array()) return false;
    for (const Json& element : value) {
        if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255) return false;
    }
    return true;
}

// Every byte-array member of the objects of `value` outside arrays, by the keys that lead to it, in
// the record's order; each is made 0 in `value`.
void byte_members(Json& value, std::size_t level, std::vector<std::string>& path, std::vector<Json>& paths,
                  std::vector<Json>& arrays) {
    if (!value.is_object() || level >= korvane::kRecordBytesLevels) return;
    for (auto& [key, member] : value.items()) {
        path.push_back(key);
        if (is_byte_array(member)) {
            paths.emplace_back(path);
            arrays.push_back(member);
            member = 0;
        } else {
            byte_members(member, level + 1, path, paths, arrays);
        }
        path.pop_back();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view record(reinterpret_cast<const char*>(data), size);
    std::string text;
    korvane::RecordBytes taken;
    const bool any = korvane::take_record_bytes(record, text, taken);
    // The scanner's rules decide what is JSON, as they do for the whole parse.
    if (!korvane::is_valid_json(record)) {
        if (any) disagree("took arrays from a text that is no JSON");
        return 0;
    }
    auto whole = korvane::parse_outside_json(record);
    if (!whole || !whole->is_object()) {
        // Too deep for the whole parse is no reason to refuse; anything else is.
        if (any && whole) disagree("took arrays from a text that is no object");
        return 0;
    }
    std::vector<std::string> path;
    std::vector<Json> paths;
    std::vector<Json> arrays;
    Json expected = *whole;
    byte_members(expected, 0, path, paths, arrays);
    if (!any) {
        if (!arrays.empty()) disagree("took nothing from a record with byte arrays");
        return 0;
    }
    auto answer = korvane::parse_outside_json(text);
    if (!answer || !answer->is_object() || !(*answer)["paths"].is_array())
        disagree("the text taken is no object");
    if ((*answer)["value"] != expected) disagree("the record left in the text");
    // The arrays go in the text's order and the record's members keep their first places, so the two
    // lists are compared as sets of (path, bytes).
    const Json& taken_paths = (*answer)["paths"];
    if (taken_paths.size() != paths.size() || taken.arrays.size() != paths.size())
        disagree("number of arrays");
    std::vector<std::pair<Json, Json>> sent;
    std::vector<std::pair<Json, Json>> wanted;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        sent.emplace_back(taken_paths[i],
                          Json(std::vector<std::uint8_t>(taken.arrays[i].begin(), taken.arrays[i].end())));
        wanted.emplace_back(paths[i], arrays[i]);
    }
    const auto by_path = [](const auto& a, const auto& b) { return a.first.dump() < b.first.dump(); };
    std::sort(sent.begin(), sent.end(), by_path);
    std::sort(wanted.begin(), wanted.end(), by_path);
    if (sent != wanted) disagree("paths and bytes");
    return 0;
}
