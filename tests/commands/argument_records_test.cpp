// The four argument records in their object and array forms, read through the argument layer so the
// page-visible frame is part of what is checked.

#include <gtest/gtest.h>

#include <string>

#include "commands/arguments.h"

namespace korvane::commands {
namespace {

// Every case pairs the JSON value of one record with the single string that reading it must give.
// The test wraps the value in a payload under its command's key, reads it through Arguments, and
// flattens the outcome: a render overload on success, "error: " and the message on refusal. One
// expected column can therefore hold both. Which selects the record type, the command name and the
// key, so read, key_of and the error-prefix macros have to agree with each other. The table is run
// on a parsed payload and again on raw text.
std::string render(const DesktopHttpRequest& r) {
    std::string out = r.request_id + "|" + std::to_string(r.generation) + "|" + r.path + "|" + r.method + "|";
    // Pairs are written in stored order and nothing is merged, so [["A","1"],["a","2"]] must come
    // out as "A=1;a=2;". A reader that sorted, folded case or dropped repeats would change the
    // string.
    for (const auto& [name, value] : r.headers)
        out += name + "=" + value + ";";
    out += "|";
    // A body that is null or left out prints "no body", while a present but empty one would print
    // nothing after the last bar, so the two states stay distinguishable.
    if (!r.body) return out + "no body";
    for (auto b : *r.body)
        out += std::to_string(b) + ",";
    return out;
}

// The parts follow the order of the array form, so four neighbouring text fields that got swapped
// while reading would show up as swapped output.
std::string render(const UploadMetadata& r) {
    return r.thing_id + "|" + r.attachment_id + "|" + r.file_name + "|" + r.content_type + "|" +
           std::to_string(r.size);
}

// Size comes first whatever order the members arrive in: {"sha256":"ab","size":10} and [10,"ab"]
// both have to give "10|ab".
std::string render(const ManifestDescriptor& r) {
    return std::to_string(r.size) + "|" + r.sha256;
}

// An unset field prints "-", which makes a null member and a missing one look alike, as they
// should. A text that is itself "-" would be indistinguishable from an unset one, so keep that
// value out of the cases.
std::string render(const AppleCalendarImportParams& r) {
    std::string out = (r.start ? *r.start : "-") + "|" + (r.end ? *r.end : "-") + "|" +
                      (r.days ? std::to_string(*r.days) : "-") + "|";
    // An empty id list ends the string right after the last bar, whereas an unset list adds "-".
    if (!r.calendar_ids) return out + "-";
    for (const auto& id : *r.calendar_ids)
        out += id + ";";
    return out;
}

// A new enumerator needs a branch in both read and key_of, since neither switch has a default and
// both would fall through to "?".
enum class Which { Request, Metadata, Descriptor, Calendar };

// R appears only in the body, so callers must name it. It picks the record to read and, through
// the result's type, the render overload.
template <typename R>
std::string read_as(const Arguments& args, const char* key) {
    auto record = args.record<R>(key);
    return record ? render(*record) : "error: " + record.error();
}

// The command name given to Arguments comes back in the refusal text, so each literal here must
// match the one in the corresponding *_ERR macro.
std::string read(Which which, const Payload& payload) {
    switch (which) {
        case Which::Request:
            return read_as<DesktopHttpRequest>(Arguments("desktop_http_request", payload), "request");
        case Which::Metadata:
            return read_as<UploadMetadata>(Arguments("desktop_attachment_upload_begin", payload), "metadata");
        case Which::Descriptor:
            return read_as<ManifestDescriptor>(Arguments("desktop_migration_stage", payload), "descriptor");
        case Which::Calendar:
            return read_as<AppleCalendarImportParams>(Arguments("import_apple_calendar", payload), "params");
    }
    // No listed enumerator gets here; the return covers a value outside the enum, and "?" matches
    // no expected string.
    return "?";
}

// These keys must equal the ones read passes to read_as. If they differed, the case would fail
// with a missing-key message instead of exercising the record.
const char* key_of(Which which) {
    switch (which) {
        case Which::Request:
            return "request";
        case Which::Metadata:
            return "metadata";
        case Which::Descriptor:
            return "descriptor";
        case Which::Calendar:
            return "params";
    }
    return "?";
}

// The value is the JSON of the record alone, without the surrounding key. The expected text is the
// complete output of read, prefix included.
struct RecordCase {
    Which which;
    const char* value;
    const char* expected;
};

// These are macros because adjacent string literals are joined at compile time, which lets a case
// write REQ_ERR "missing field ..." and still have a plain const char*. The trailing space is part
// of the message.
#define REQ_ERR "error: invalid args `request` for command `desktop_http_request`: "
#define META_ERR "error: invalid args `metadata` for command `desktop_attachment_upload_begin`: "
#define DESC_ERR "error: invalid args `descriptor` for command `desktop_migration_stage`: "
#define CAL_ERR "error: invalid args `params` for command `import_apple_calendar`: "

// Object members may come in any order and an unknown one such as "x" is skipped. The array form
// is positional and needs its full length: an absent body must be written as null, because five
// elements give "invalid length 5". Members present are checked before missing ones are looked
// for. Number limits are tried on both sides: 9223372036854775807 fits an i64 and
// 9223372036854775808, one more, is refused, as is 256 for a u8.
const RecordCase kRecordCases[] = {
    // DesktopHttpRequest, object form.
    {Which::Request, R"({"requestId":"r1","generation":3,"path":"/api/x","method":"GET","headers":[]})",
     "r1|3|/api/x|GET||no body"},
    {Which::Request,
     R"({"requestId":"r1","generation":3,"path":"/api/x","method":"GET","headers":[],"body":null})",
     "r1|3|/api/x|GET||no body"},
    {Which::Request,
     R"({"body":[1,2],"headers":[["A","1"],["a","2"]],"method":"POST","path":"/p","generation":0,"requestId":"r","x":{}})",
     "r|0|/p|POST|A=1;a=2;|1,2,"},
    {Which::Request, R"({})", REQ_ERR "missing field `requestId`"},
    {Which::Request, R"({"requestId":"r","generation":1,"path":"/","method":"GET"})",
     REQ_ERR "missing field `headers`"},
    {Which::Request, R"({"requestId":"r","generation":"1","path":"/","method":"GET","headers":[]})",
     REQ_ERR "invalid type: string \"1\", expected u64"},
    {Which::Request, R"({"requestId":"r","generation":-1,"path":"/","method":"GET","headers":[]})",
     REQ_ERR "invalid value: integer `-1`, expected u64"},
    {Which::Request, R"({"requestId":"r","generation":1.5,"path":"/","method":"GET","headers":[]})",
     REQ_ERR "invalid type: floating point `1.5`, expected u64"},
    // A bad member is reported before a missing one, even though `headers` is missing.
    {Which::Request, R"({"requestId":"r","generation":1,"path":"/","method":7})",
     REQ_ERR "invalid type: integer `7`, expected a string"},
    {Which::Request, R"({"requestId":"r","generation":1,"path":"/","method":"GET","headers":{}})",
     REQ_ERR "invalid type: map, expected a sequence"},
    {Which::Request,
     R"({"requestId":"r","generation":1,"path":"/","method":"GET","headers":[{"name":"a","value":"b"}]})",
     REQ_ERR "invalid type: map, expected a tuple of size 2"},
    {Which::Request, R"({"requestId":"r","generation":1,"path":"/","method":"GET","headers":[[]]})",
     REQ_ERR "invalid length 0, expected a tuple of size 2"},
    {Which::Request, R"({"requestId":"r","generation":1,"path":"/","method":"GET","headers":[["a"]]})",
     REQ_ERR "invalid length 1, expected a tuple of size 2"},
    {Which::Request,
     R"({"requestId":"r","generation":1,"path":"/","method":"GET","headers":[["a","b","c"]]})",
     REQ_ERR "invalid length 3, expected fewer elements in array"},
    {Which::Request, R"({"requestId":"r","generation":1,"path":"/","method":"GET","headers":[["a",1]]})",
     REQ_ERR "invalid type: integer `1`, expected a string"},
    {Which::Request,
     R"({"requestId":"r","generation":1,"path":"/","method":"GET","headers":[],"body":[256]})",
     REQ_ERR "invalid value: integer `256`, expected u8"},
    {Which::Request,
     R"({"requestId":"r","generation":1,"path":"/","method":"GET","headers":[],"body":"aGk="})",
     REQ_ERR "invalid type: string \"aGk=\", expected a sequence"},
    // DesktopHttpRequest, array form and other values.
    {Which::Request, R"(["r1",3,"/api/x","GET",[],null])", "r1|3|/api/x|GET||no body"},
    {Which::Request, R"(["r1",3,"/api/x","GET",[["k","v"]],[9]])", "r1|3|/api/x|GET|k=v;|9,"},
    {Which::Request, R"(["r1",3,"/api/x","GET",[]])",
     REQ_ERR "invalid length 5, expected struct DesktopHttpRequest with 6 elements"},
    {Which::Request, R"(["r1",3,"/api/x","GET",[],null,null])",
     REQ_ERR "invalid length 7, expected fewer elements in array"},
    {Which::Request, R"(["r1","3"])", REQ_ERR "invalid type: string \"3\", expected u64"},
    {Which::Request, R"(null)", REQ_ERR "invalid type: null, expected struct DesktopHttpRequest"},
    {Which::Request, R"(true)", REQ_ERR "invalid type: boolean `true`, expected struct DesktopHttpRequest"},
    // UploadMetadata.
    {Which::Metadata,
     R"({"thingId":"t","attachmentId":"a","fileName":"f.txt","contentType":"text/plain","size":5,"note":[]})",
     "t|a|f.txt|text/plain|5"},
    {Which::Metadata, R"(["t","a","f","c",0])", "t|a|f|c|0"},
    {Which::Metadata, R"({})", META_ERR "missing field `thingId`"},
    {Which::Metadata, R"({"thingId":"t","attachmentId":"a","fileName":"f","contentType":"c"})",
     META_ERR "missing field `size`"},
    {Which::Metadata, R"(["t","a","f","c"])",
     META_ERR "invalid length 4, expected struct UploadMetadata with 5 elements"},
    {Which::Metadata, R"("t")", META_ERR "invalid type: string \"t\", expected struct UploadMetadata"},
    // ManifestDescriptor.
    {Which::Descriptor, R"({"sha256":"ab","size":10})", "10|ab"},
    {Which::Descriptor, R"([10,"ab"])", "10|ab"},
    {Which::Descriptor, R"({})", DESC_ERR "missing field `size`"},
    {Which::Descriptor, R"({"sha256":"ab"})", DESC_ERR "missing field `size`"},
    {Which::Descriptor, R"({"size":1})", DESC_ERR "missing field `sha256`"},
    {Which::Descriptor, R"([])",
     DESC_ERR "invalid length 0, expected struct ManifestDescriptor with 2 elements"},
    {Which::Descriptor, R"([1,"a",2])", DESC_ERR "invalid length 3, expected fewer elements in array"},
    {Which::Descriptor, R"("abc")",
     DESC_ERR "invalid type: string \"abc\", expected struct ManifestDescriptor"},
    {Which::Descriptor, R"(12)", DESC_ERR "invalid type: integer `12`, expected struct ManifestDescriptor"},
    // AppleCalendarImportParams: every field optional.
    {Which::Calendar, R"({})", "-|-|-|-"},
    {Which::Calendar, R"([null,null,null,null])", "-|-|-|-"},
    {Which::Calendar, R"({"start":"2024-01-01","days":-7,"calendarIds":["a","b"]})", "2024-01-01|-|-7|a;b;"},
    {Which::Calendar, R"({"start":null,"end":"e","days":null,"calendarIds":null})", "-|e|-|-"},
    {Which::Calendar, R"([null,null,null])",
     CAL_ERR "invalid length 3, expected struct AppleCalendarImportParams with 4 elements"},
    {Which::Calendar, R"({"days":1.5})", CAL_ERR "invalid type: floating point `1.5`, expected i64"},
    {Which::Calendar, R"({"days":9223372036854775807})", "-|-|9223372036854775807|-"},
    {Which::Calendar, R"({"days":-9223372036854775808})", "-|-|-9223372036854775808|-"},
    {Which::Calendar, R"({"days":9223372036854775808})",
     CAL_ERR "invalid value: integer `9223372036854775808`, expected i64"},
    {Which::Calendar, R"({"days":"7"})", CAL_ERR "invalid type: string \"7\", expected i64"},
    {Which::Calendar, R"({"calendarIds":"a"})", CAL_ERR "invalid type: string \"a\", expected a sequence"},
    {Which::Calendar, R"({"calendarIds":["a",null]})", CAL_ERR "invalid type: null, expected a string"},
    {Which::Calendar, R"(false)",
     CAL_ERR "invalid type: boolean `false`, expected struct AppleCalendarImportParams"},
};

// Expectations do not stop the loop, so one run lists all the failing cases.
TEST(ArgumentRecords, ObjectAndArrayFormsWithEveryRefusal) {
    for (const RecordCase& c : kRecordCases) {
        // Failures in the loop share the same source lines; the traced JSON value tells which case
        // it was.
        SCOPED_TRACE(c.value);
        // For a descriptor of [10,"ab"] this builds {"descriptor":[10,"ab"]}. The value is pasted
        // in unescaped, so it must be valid JSON by itself.
        const std::string payload_text = std::string("{\"") + key_of(c.which) + "\":" + c.value + "}";
        EXPECT_EQ(read(c.which, Payload::from_json(Json::parse(payload_text))), c.expected);
        // The raw text has to give the same string as the parsed payload, down to the wording of
        // errors.
        EXPECT_EQ(read(c.which, Payload::from_text(payload_text)), c.expected) << "raw text payload";
    }
}

// Here the key itself is absent, which the argument layer reports as a missing required key. An
// empty object under the key is another failure, "missing field `size`", though both carry the
// same prefix.
TEST(ArgumentRecords, MissingRecordKeyIsRefusedLikeAnyRequiredArgument) {
    const Payload payload = Payload::from_json(Json::object());
    EXPECT_EQ(read(Which::Descriptor, payload),
              DESC_ERR "command desktop_migration_stage missing required key descriptor");
}

// Called directly, a deserializer gets the record's value with no key around it, and its error
// lacks the "invalid args" frame that Arguments adds.
TEST(ArgumentRecords, DeserializersTakeTheValueItself) {
    auto descriptor = deserialize_manifest_descriptor(Json::parse(R"({"size":2,"sha256":"x"})"));
    ASSERT_TRUE(descriptor.has_value());
    // The outer parentheses keep the comma inside the braces from being taken as a macro argument
    // separator.
    EXPECT_EQ(*descriptor, (ManifestDescriptor{2, "x"}));
    auto refused = deserialize_upload_metadata(Json::parse("[]"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "invalid length 0, expected struct UploadMetadata with 5 elements");
}

}  // namespace
}  // namespace korvane::commands
