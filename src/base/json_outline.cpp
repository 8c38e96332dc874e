#include "base/json_outline.h"

#include <unordered_map>
#include <utility>

#include "base/json_bytes.h"
#include "base/json_scanner.h"

namespace korvane {

namespace {

// One byte array met in the record: its text, the keys that lead to it and its bytes in the storage.
struct Found {
    std::size_t begin = 0;  // its text in the record
    std::size_t end = 0;
    std::size_t first_key = 0;  // its path in the list of keys
    std::size_t keys = 0;
    std::size_t offset = 0;  // its bytes in the storage
    std::size_t size = 0;
    bool replaced = false;  // by a later member of the same key
};

// An object being read: which of its members so far led to byte arrays (by key, the range of them in
// the list of arrays found), and the member now read, whose value is an object.
struct Level {
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> arrays_of;
    std::string member;
    std::size_t first_found = 0;
};

}  // namespace

bool take_record_bytes(std::string_view record, std::string& text, RecordBytes& taken) {
    JsonScanner scanner(record);
    scanner.skip_ws();
    if (scanner.peek() != '{') return false;
    const auto at = [&] { return static_cast<std::size_t>(scanner.m_p - scanner.m_begin); };
    // Every byte of an array takes two characters at least ("0," or "0]"): half the record is room
    // for every byte it can hold.
    taken.storage.reset(new std::uint8_t[record.size() / 2 + 1]);
    std::size_t stored = 0;
    std::vector<Found> found;
    std::vector<std::string_view> keys;  // the paths of the arrays found, one after another
    std::vector<std::string_view> path;  // the keys (as they stand in the text) of the objects open
    std::vector<Level> levels(1);
    ++scanner.m_p;
    scanner.skip_ws();
    // An empty object has no member to read; `ended` says that a value (or object) has just ended.
    bool ended = scanner.peek() == '}';
    if (ended) {
        ++scanner.m_p;
        levels.clear();
    }
    while (!levels.empty()) {
        if (!ended) {
            // A member: its key as it stands in the text and as the page reads it.
            const char* key_start = scanner.m_p;
            std::string key;
            if (scanner.peek() != '"' || !scanner.scan_string(&key)) return false;
            const std::string_view raw_key(key_start, static_cast<std::size_t>(scanner.m_p - key_start));
            scanner.skip_ws();
            if (scanner.peek() != ':') return false;
            ++scanner.m_p;
            scanner.skip_ws();
            Level& level = levels.back();
            if (!level.arrays_of.empty()) {
                if (auto earlier = level.arrays_of.find(key); earlier != level.arrays_of.end()) {
                    for (std::size_t i = earlier->second.first; i < earlier->second.second; ++i)
                        found[i].replaced = true;
                    level.arrays_of.erase(earlier);
                }
            }
            const char* value_start = scanner.m_p;
            if (scanner.peek() == '{' && levels.size() < kRecordBytesLevels) {
                ++scanner.m_p;
                scanner.skip_ws();
                if (scanner.peek() != '}') {
                    // An object with members: they are read as the record's are.
                    level.member = std::move(key);
                    level.first_found = found.size();
                    path.push_back(raw_key);
                    levels.emplace_back();
                    continue;
                }
                ++scanner.m_p;
            } else if (scanner.peek() == '[') {
                std::size_t count = 0;
                if (const char* past =
                        read_plain_bytes(value_start, scanner.m_end, taken.storage.get() + stored, count)) {
                    scanner.m_p = past;
                    Found array{at() - static_cast<std::size_t>(past - value_start),
                                at(),
                                keys.size(),
                                path.size() + 1,
                                stored,
                                count};
                    stored += count;
                    keys.insert(keys.end(), path.begin(), path.end());
                    keys.push_back(raw_key);
                    level.arrays_of[std::move(key)] = {found.size(), found.size() + 1};
                    found.push_back(array);
                } else if (!scanner.skip_value()) {
                    return false;
                }
            } else if (!scanner.skip_value()) {
                return false;
            }
        }
        // After a value: the next member, or the end of this object, which ends the member of its
        // parent whose value it was.
        ended = false;
        scanner.skip_ws();
        if (scanner.peek() == ',') {
            ++scanner.m_p;
            scanner.skip_ws();
            continue;
        }
        if (scanner.peek() != '}') return false;
        ++scanner.m_p;
        levels.pop_back();
        if (levels.empty()) break;
        path.pop_back();
        Level& parent = levels.back();
        if (found.size() > parent.first_found)
            parent.arrays_of[std::move(parent.member)] = {parent.first_found, found.size()};
        ended = true;
    }
    scanner.skip_ws();
    if (!scanner.at_end()) return false;

    std::size_t kept = 0;
    for (const Found& array : found)
        kept += array.replaced ? 0 : 1;
    if (kept == 0) return false;
    text += "{\"paths\":[";
    taken.arrays.clear();
    taken.arrays.reserve(kept);
    std::size_t copied = 0;
    for (const Found& array : found) {
        if (array.replaced) continue;
        if (!taken.arrays.empty()) text += ',';
        text += '[';
        for (std::size_t k = 0; k < array.keys; ++k) {
            if (k > 0) text += ',';
            text += keys[array.first_key + k];
        }
        text += ']';
        taken.arrays.emplace_back(taken.storage.get() + array.offset, array.size);
    }
    text += "],\"value\":";
    for (const Found& array : found) {
        if (array.replaced) continue;
        text.append(record.substr(copied, array.begin - copied));
        text += '0';
        copied = array.end;
    }
    text.append(record.substr(copied));
    text += '}';
    return true;
}

}  // namespace korvane
