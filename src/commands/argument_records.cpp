/*
 * Reads the command records from JSON through one generic routine driven by a table per record.
 * Each table row pairs a key with a function that decodes one value into one member, and the
 * routine decides which row gets which value: by key for an object, by position for an array. The
 * first failure ends the read, so a caller gets a complete record or a reason, not a half-filled
 * record. The public functions at the end only bind a record type to its table and to the name
 * used in refusals.
 */
#include "commands/argument_records.h"

#include <array>
#include <string_view>

#include "base/json_text.h"

namespace korvane::commands {
namespace {

// Matters for the object form only. In the array form an optional field still needs its place,
// filled with null when it is not given.
enum class Presence { Required, Optional };

// One field of a record: its JSON key, whether a member must name it, and how its value is read into
// the record. Optional fields read null as "not given" themselves.
template <typename Record>
struct Field {
    std::string_view key;
    Presence presence;
    // A plain function pointer is enough because the lambdas in the tables capture nothing; each
    // gets the record to fill as its first argument.
    Result<void> (*read)(Record&, const JsonInput&);
};

// Tries the object form first and falls back to the array form. N comes from the table, so the
// length checks and the `seen` flags follow the table when a row is added.
template <typename Record, std::size_t N>
Result<Record> read_record(const JsonInput& input, std::string_view name,
                           const std::array<Field<Record>, N>& fields) {
    Record record;
    if (auto members = object_members(input)) {
        // Tracks which rows were filled, because a default such as size 0 can't be told from a
        // given value afterwards.
        std::array<bool, N> seen{};
        for (const JsonMember& member : *members) {
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].key != member.key) continue;
                // Should the same key come up again, the later value overwrites the earlier one,
                // but an earlier value that fails to decode has already ended the read.
                TRY(fields[i].read(record, member.value));
                seen[i] = true;
                break;
            }
        }
        // Runs after the members are read, so a value of the wrong type is reported before a
        // missing field. Gaps are reported in table order: an empty object for ManifestDescriptor
        // names `size`, not `sha256`.
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i] && fields[i].presence == Presence::Required)
                return Err("missing field `" + std::string(fields[i].key) + "`");
        }
        return record;
    }

    const Json& node = input.node();
    if (!node.is_array())
        return Err("invalid type: " + describe_given(node) + ", expected struct " + std::string(name));
    const std::size_t given = node.size();
    // Stops at the shorter of the two lengths and reads before the length is judged. For
    // ManifestDescriptor, ["x"] is therefore refused for its first item, while [5] gets as far as
    // "invalid length 1, expected struct ManifestDescriptor with 2 elements".
    for (std::size_t i = 0; i < N && i < given; ++i) {
        TRY(fields[i].read(record, JsonInput(node[i])));
    }
    // Presence is not consulted here: [null, null] is too short for AppleCalendarImportParams,
    // whereas four nulls are accepted.
    if (given < N) {
        return Err("invalid length " + std::to_string(given) + ", expected struct " + std::string(name) +
                   " with " + std::to_string(N) + " elements");
    }
    if (given > N)
        return Err("invalid length " + std::to_string(given) + ", expected fewer elements in array");
    return record;
}

// A header is a pair [name, value]: the items are read in order, so a bad first item is reported
// before a missing second one.
Result<std::pair<std::string, std::string>> read_header(const Json& value) {
    if (!value.is_array()) return Err(wrong_type(value, "a tuple of size 2"));
    std::array<std::string, 2> items;
    // The bound of 2 keeps the writes inside `items` when the array is longer; the surplus is
    // refused below.
    for (std::size_t i = 0; i < 2 && i < value.size(); ++i) {
        items[i] = TRY(decode_text(value[i]));
    }
    if (value.size() < 2)
        return Err("invalid length " + std::to_string(value.size()) + ", expected a tuple of size 2");
    if (value.size() > 2)
        return Err("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    return std::pair{std::move(items[0]), std::move(items[1])};
}

// Keeps the page's order and repeated names, as each pair is simply appended. An empty array gives
// an empty list, and one bad pair refuses the whole list.
Result<std::vector<std::pair<std::string, std::string>>> read_headers(const Json& value) {
    if (!value.is_array()) return Err(wrong_type(value, "a sequence"));
    std::vector<std::pair<std::string, std::string>> headers;
    headers.reserve(value.size());
    for (const Json& element : value)
        headers.push_back(TRY(read_header(element)));
    return headers;
}

// This adapter and the next let table rows pass on their JsonInput, while the scalar decoders work
// on the parsed node.
Result<std::uint64_t> read_u64(const JsonInput& v) {
    return decode_u64(v.node());
}
Result<std::string> read_text(const JsonInput& v) {
    return decode_text(v.node());
}

// Row order is part of the accepted format: it gives the positions of the array form and must
// match the declaration order in the struct. Inserting or moving a row changes what existing
// arrays mean.
const std::array<Field<DesktopHttpRequest>, 6> kHttpRequestFields{{
    {"requestId", Presence::Required,
     [](DesktopHttpRequest& r, const JsonInput& v) -> Result<void> {
         r.request_id = TRY(read_text(v));
         return {};
     }},
    {"generation", Presence::Required,
     [](DesktopHttpRequest& r, const JsonInput& v) -> Result<void> {
         r.generation = TRY(read_u64(v));
         return {};
     }},
    {"path", Presence::Required,
     [](DesktopHttpRequest& r, const JsonInput& v) -> Result<void> {
         r.path = TRY(read_text(v));
         return {};
     }},
    {"method", Presence::Required,
     [](DesktopHttpRequest& r, const JsonInput& v) -> Result<void> {
         r.method = TRY(read_text(v));
         return {};
     }},
    {"headers", Presence::Required,
     [](DesktopHttpRequest& r, const JsonInput& v) -> Result<void> {
         r.headers = TRY(read_headers(v.node()));
         return {};
     }},
    {"body", Presence::Optional,
     [](DesktopHttpRequest& r, const JsonInput& v) -> Result<void> {
         // Bodies reach 32 MiB, so they go through the byte reader that works on the raw text.
         if (v.is_null()) {
             // Null leaves the body absent, which stays distinct from a body that was given.
             r.body.reset();
         } else {
             r.body = TRY(decode_bytes(v));
         }
         return {};
     }},
}};

// Only the JSON types are checked here; `size` is taken as stated and compared with nothing.
const std::array<Field<UploadMetadata>, 5> kUploadMetadataFields{{
    {"thingId", Presence::Required,
     [](UploadMetadata& r, const JsonInput& v) -> Result<void> {
         r.thing_id = TRY(read_text(v));
         return {};
     }},
    {"attachmentId", Presence::Required,
     [](UploadMetadata& r, const JsonInput& v) -> Result<void> {
         r.attachment_id = TRY(read_text(v));
         return {};
     }},
    {"fileName", Presence::Required,
     [](UploadMetadata& r, const JsonInput& v) -> Result<void> {
         r.file_name = TRY(read_text(v));
         return {};
     }},
    {"contentType", Presence::Required,
     [](UploadMetadata& r, const JsonInput& v) -> Result<void> {
         r.content_type = TRY(read_text(v));
         return {};
     }},
    {"size", Presence::Required,
     [](UploadMetadata& r, const JsonInput& v) -> Result<void> {
         r.size = TRY(read_u64(v));
         return {};
     }},
}};

// `sha256` is read as plain text, so its length and digits are not examined at this point.
const std::array<Field<ManifestDescriptor>, 2> kManifestDescriptorFields{{
    {"size", Presence::Required,
     [](ManifestDescriptor& r, const JsonInput& v) -> Result<void> {
         r.size = TRY(read_u64(v));
         return {};
     }},
    {"sha256", Presence::Required,
     [](ManifestDescriptor& r, const JsonInput& v) -> Result<void> {
         r.sha256 = TRY(read_text(v));
         return {};
     }},
}};

// With no required row, an empty object yields a record whose four members are all absent. Each
// reader handles null itself, before its decoder would see it.
const std::array<Field<AppleCalendarImportParams>, 4> kCalendarImportFields{{
    {"start", Presence::Optional,
     [](AppleCalendarImportParams& r, const JsonInput& v) -> Result<void> {
         if (v.is_null()) {
             r.start.reset();
         } else {
             r.start = TRY(read_text(v));
         }
         return {};
     }},
    {"end", Presence::Optional,
     [](AppleCalendarImportParams& r, const JsonInput& v) -> Result<void> {
         if (v.is_null()) {
             r.end.reset();
         } else {
             r.end = TRY(read_text(v));
         }
         return {};
     }},
    {"days", Presence::Optional,
     [](AppleCalendarImportParams& r, const JsonInput& v) -> Result<void> {
         if (v.is_null()) {
             r.days.reset();
         } else {
             r.days = TRY(decode_i64(v.node()));
         }
         return {};
     }},
    {"calendarIds", Presence::Optional,
     [](AppleCalendarImportParams& r, const JsonInput& v) -> Result<void> {
         if (v.is_null()) {
             r.calendar_ids.reset();
         } else {
             // An empty array is stored as a present list, unlike null, which leaves the member
             // absent.
             r.calendar_ids = TRY(decode_text_list(v.node()));
         }
         return {};
     }},
}};

}  // namespace

Result<DesktopHttpRequest> deserialize_desktop_http_request(const JsonInput& value) {
    return read_record(value, "DesktopHttpRequest", kHttpRequestFields);
}

Result<UploadMetadata> deserialize_upload_metadata(const JsonInput& value) {
    return read_record(value, "UploadMetadata", kUploadMetadataFields);
}

Result<ManifestDescriptor> deserialize_manifest_descriptor(const JsonInput& value) {
    return read_record(value, "ManifestDescriptor", kManifestDescriptorFields);
}

Result<AppleCalendarImportParams> deserialize_apple_calendar_import_params(const JsonInput& value) {
    return read_record(value, "AppleCalendarImportParams", kCalendarImportFields);
}

}  // namespace korvane::commands
