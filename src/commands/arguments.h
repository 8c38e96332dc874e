// Arguments: the JSON arguments of one command call, read by key with the refusal texts that pages
// see: "invalid args `{key}` for command `{command}`: {reason}". Every reader looks its key up in the
// payload object (keys are camelCase and matched exactly), decodes the value by its kind and frames
// any refusal. Members that no reader asks for are never looked at.
// Thread: whichever thread runs the call (a task command reads inside its task); not shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "commands/argument_records.h"
#include "commands/json_input.h"
#include "commands/value_decoders.h"

namespace korvane::commands {

// The payload of one invocation: a JSON value (parsed, or as raw text), or the mark that the page
// sent raw bytes, which carry no named arguments. Copies share one immutable payload, so a task can
// carry it to its worker; one call reads it on one thread at a time.
class Payload {
public:
    static Payload from_json(Json value);
    // Borrows `value`: the caller keeps it alive, unchanged, while any copy of the payload is used
    // (the call object holds the framework's invocation next to its payload).
    static Payload borrow_json(const Json& value);
    // `text` must be one well-formed JSON value (the framework has checked it).
    static Payload from_text(std::string text);
    // Borrows `text` as borrow_json borrows a value: a page's arguments can be hundreds of megabytes
    // (a byte array as numbers), too much to copy once more.
    static Payload borrow_text(std::string_view text);
    // As above, with the bytes that came beside the text (borrowed the same way).
    static Payload borrow_text(std::string_view text, const fw::SideBytes* side);
    static Payload bytes_payload();

    bool is_bytes() const { return m_data->is_bytes; }

    // The member named `key` when the payload is a JSON object that has one. A payload that is not an
    // object (an array, a string, null) has no members.
    const JsonInput* find(std::string_view key) const;

private:
    struct Data {
        Json owned;
        const Json* json = nullptr;  // `owned` or the borrowed value
        std::string owned_text;
        std::string_view text;  // `owned_text` or the borrowed text
        const fw::SideBytes* side = nullptr;
        bool is_text = false;
        bool is_bytes = false;
        // The value as an input, and the members of an object payload, pointing into the value or
        // text. Listed on the first lookup, so a task command's payload is not touched before its task
        // runs.
        mutable std::unique_ptr<JsonInput> input;
        mutable std::unique_ptr<MemberIndex> members;
    };
    explicit Payload(std::shared_ptr<Data> data) : m_data(std::move(data)) {}
    const MemberIndex& members() const;

    std::shared_ptr<Data> m_data;
};

// The reason for a value that nests arrays and objects deeper than the program reads outside JSON.
inline constexpr const char* kNestedTooDeeply = "the value is nested deeper than 127 levels";

class Arguments {
public:
    Arguments(std::string_view command, const Payload& payload) : m_command(command), m_payload(&payload) {}

    std::string_view command() const { return m_command; }

    Result<std::uint64_t> u64(std::string_view key) const;
    Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
    Result<std::uint32_t> u32(std::string_view key) const;
    Result<std::uint64_t> usize(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::string> text(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<Bytes> bytes(std::string_view key) const;
    // The same value, as a view of the bytes where they came beside the text (see ByteArgument).
    Result<ByteArgument> byte_argument(std::string_view key) const;
    Result<std::vector<std::string>> text_list(std::string_view key) const;
    // Any JSON value, unchanged; null is taken as null, a missing key is refused.
    Result<Json> json(std::string_view key) const;
    // The index of the choice named, in `choices`' order.
    Result<std::size_t> choice(std::string_view key, std::span<const std::string_view> choices) const;

    template <typename Record>
    Result<Record> record(std::string_view key) const {
        const JsonInput* value = TRY(required(key));
        return framed(key, RecordReader<Record>::read(*value));
    }

    // The raw member for readers of kinds defined elsewhere (the framework's channel reference);
    // refusals of such a reader go through `frame`.
    Result<const JsonInput*> required(std::string_view key) const;
    std::string frame(std::string_view key, std::string_view reason) const;

private:
    // nullptr when the key is missing; an error only for a bytes payload.
    Result<const JsonInput*> lookup(std::string_view key) const;
    template <typename T>
    Result<T> framed(std::string_view key, Result<T> result) const {
        if (!result) return Err(frame(key, result.error()));
        return result;
    }

    std::string_view m_command;
    const Payload* m_payload;
};

}  // namespace korvane::commands
