// The four records that commands take as one argument (`request`, `metadata`, `descriptor`,
// `params`), with their readers. A record is accepted as a JSON object (members in any order, unknown
// members skipped) or as a JSON array of its fields in declaration order. Readers return the record
// or the bare refusal reason; the argument layer frames it. No side effects; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "commands/json_input.h"
#include "commands/value_decoders.h"

namespace korvane::commands {

struct DesktopHttpRequest {
    std::string request_id;
    std::uint64_t generation = 0;
    std::string path;
    std::string method;
    // Name/value pairs in the page's order; names are neither merged nor changed.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<Bytes> body;

    bool operator==(const DesktopHttpRequest&) const = default;
};

struct UploadMetadata {
    std::string thing_id;
    std::string attachment_id;
    std::string file_name;
    std::string content_type;
    std::uint64_t size = 0;

    bool operator==(const UploadMetadata&) const = default;
};

struct ManifestDescriptor {
    std::uint64_t size = 0;
    std::string sha256;

    bool operator==(const ManifestDescriptor&) const = default;
};

struct AppleCalendarImportParams {
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::optional<std::int64_t> days;
    std::optional<std::vector<std::string>> calendar_ids;

    bool operator==(const AppleCalendarImportParams&) const = default;
};

Result<DesktopHttpRequest> deserialize_desktop_http_request(const JsonInput& value);
Result<UploadMetadata> deserialize_upload_metadata(const JsonInput& value);
Result<ManifestDescriptor> deserialize_manifest_descriptor(const JsonInput& value);
Result<AppleCalendarImportParams> deserialize_apple_calendar_import_params(const JsonInput& value);

inline Result<DesktopHttpRequest> deserialize_desktop_http_request(const Json& value) {
    return deserialize_desktop_http_request(JsonInput(value));
}
inline Result<UploadMetadata> deserialize_upload_metadata(const Json& value) {
    return deserialize_upload_metadata(JsonInput(value));
}
inline Result<ManifestDescriptor> deserialize_manifest_descriptor(const Json& value) {
    return deserialize_manifest_descriptor(JsonInput(value));
}
inline Result<AppleCalendarImportParams> deserialize_apple_calendar_import_params(const Json& value) {
    return deserialize_apple_calendar_import_params(JsonInput(value));
}

// The argument-layer readers find records by this trait, and the command signatures their
// TypeScript shape: the object form, with the keys and optional members the reader accepts (the
// array form of the same fields is accepted too, but pages write objects).
template <typename Record>
struct RecordReader;
template <>
struct RecordReader<DesktopHttpRequest> {
    static constexpr std::string_view kTypeScript =
        "{ requestId: string; generation: number; path: string; method: string; headers: [string, string][]; "
        "body?: number[] | null }";
    static Result<DesktopHttpRequest> read(const JsonInput& v) { return deserialize_desktop_http_request(v); }
};
template <>
struct RecordReader<UploadMetadata> {
    static constexpr std::string_view kTypeScript =
        "{ thingId: string; attachmentId: string; fileName: string; contentType: string; size: number }";
    static Result<UploadMetadata> read(const JsonInput& v) { return deserialize_upload_metadata(v); }
};
template <>
struct RecordReader<ManifestDescriptor> {
    static constexpr std::string_view kTypeScript = "{ size: number; sha256: string }";
    static Result<ManifestDescriptor> read(const JsonInput& v) { return deserialize_manifest_descriptor(v); }
};
template <>
struct RecordReader<AppleCalendarImportParams> {
    static constexpr std::string_view kTypeScript =
        "{ start?: string | null; end?: string | null; days?: number | null; calendarIds?: string[] | null }";
    static Result<AppleCalendarImportParams> read(const JsonInput& v) {
        return deserialize_apple_calendar_import_params(v);
    }
};

}  // namespace korvane::commands
