// A record's byte arrays taken out of its text in one pass: a record answer whose page asked for
// bytes goes with each such array beside the text, not in it (docs/page-api.md, "Wire format"). By
// the scanner's rules (json_scanner.h). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// Objects are looked into down to this many levels (the record itself is the first); a byte array
// deeper stays in the text.
inline constexpr std::size_t kRecordBytesLevels = 160;

// The byte arrays taken out of a record.
struct RecordBytes {
    // Every taken array's bytes, one after another, in memory of the record's half size, of which
    // only what the bytes fill is touched.
    std::unique_ptr<std::uint8_t[]> storage;
    // The i-th array's bytes, inside `storage`.
    std::vector<std::span<const std::uint8_t>> arrays;
};

// Takes the byte arrays out of `record`, one JSON object: every member of an object that is not inside
// an array (the record, and the records among its members) whose value is an array of integers 0 to
// 255 written plainly (no fraction, exponent, sign or leading zero; empty ones included), as
// JSON.parse in the page would see the record: a key given twice counts with its last value, and a
// member it replaces is left in the text as it stands. Appends to `text`
//   {"paths":[[key,...],...],"value":<the record with each taken array written as 0>}
// with the keys that lead to each taken array, in text order, and gives their bytes in that order in
// `taken`. False, with nothing appended, when `record` is no valid JSON object or has no such array.
// One pass over the text, each array decoded as it is met; what the text holds besides is copied.
bool take_record_bytes(std::string_view record, std::string& text, RecordBytes& taken);

}  // namespace korvane
