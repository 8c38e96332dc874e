/*
 * Finds a command's arguments by key in the call's payload and turns them into typed values or
 * framed refusals. A Payload holds JSON, text or a mark for a bytes call in a shared Data block,
 * and indexes its members on first use. The typed readers go through `lookup`, directly or by way
 * of `required`, which refuses bytes payloads and too deep values before any decoding starts.
 * Refusals then carry the key and the command name.
 */
#include "commands/arguments.h"

#include "base/input_limits.h"

namespace korvane::commands {

Payload Payload::from_json(Json value) {
    auto data = std::make_shared<Data>();
    data->owned = std::move(value);
    // Must point at the copy inside Data, which keeps its address when the Payload is moved or
    // copied, since only the shared pointer changes hands.
    data->json = &data->owned;
    return Payload(std::move(data));
}

// Nothing is copied, so the caller must keep `value` alive and unchanged for as long as the
// payload is used.
Payload Payload::borrow_json(const Json& value) {
    auto data = std::make_shared<Data>();
    data->json = &value;
    return Payload(std::move(data));
}

Payload Payload::from_text(std::string text) {
    auto data = std::make_shared<Data>();
    data->owned_text = std::move(text);
    // The view is taken after the move, from the string in Data. A view of the parameter could
    // dangle, as short strings may live inside the string object itself.
    data->text = data->owned_text;
    data->is_text = true;
    return Payload(std::move(data));
}

Payload Payload::borrow_text(std::string_view text) {
    auto data = std::make_shared<Data>();
    data->text = text;
    data->is_text = true;
    return Payload(std::move(data));
}

Payload Payload::borrow_text(std::string_view text, const fw::SideBytes* side) {
    Payload payload = borrow_text(text);
    // Has to be set before the first `members()` call, which passes it to the JsonInput and then
    // keeps that input.
    payload.m_data->side = side;
    return payload;
}

// Carries no content, only the flag that makes `lookup` refuse whichever key is asked for.
Payload Payload::bytes_payload() {
    auto data = std::make_shared<Data>();
    data->is_bytes = true;
    return Payload(std::move(data));
}

// Builds the index once and keeps it in Data, so copies of the payload share it. The input is
// stored beside the index that is built from it. A payload with neither JSON nor text is read as
// "null".
const MemberIndex& Payload::members() const {
    Data& data = *m_data;
    if (!data.members) {
        // One pass over the text lists the members, each with its depth; nothing is made of a value
        // before a reader asks for it.
        data.input = data.json ? std::make_unique<JsonInput>(*data.json)
                               : std::make_unique<JsonInput>(data.is_text ? data.text : "null", std::nullopt,
                                                             data.side);
        data.members = std::make_unique<MemberIndex>(*data.input);
    }
    return *data.members;
}

const JsonInput* Payload::find(std::string_view key) const {
    return members().find(key);
}

// For command `save` and key `id`, a missing value reads: invalid args `id` for command `save`:
// command save missing required key id.
std::string Arguments::frame(std::string_view key, std::string_view reason) const {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += m_command;
    text += "`: ";
    text += reason;
    return text;
}

// An absent key is a success holding a null pointer, which leaves each reader to decide whether
// absence is allowed.
Result<const JsonInput*> Arguments::lookup(std::string_view key) const {
    if (m_payload->is_bytes()) {
        return Err(frame(key, "command " + std::string(m_command) + " expected a value for key " +
                                  std::string(key) + " but the IPC call used a bytes payload"));
    }
    const JsonInput* value = m_payload->find(key);
    // A page's value is refused before any reader builds, copies or describes it: every one of them
    // may recurse once per level. The payload itself sits one level above its members. A member cut
    // from the payload's text already knows its depth; only other raw text is scanned for it.
    if (value && value->raw()) {
        const std::size_t limit = kMaxJsonDepth - 1;
        const bool within =
            value->depth() ? *value->depth() <= limit : json_depth_within(*value->raw(), limit);
        if (!within) return Err(frame(key, kNestedTooDeeply));
    }
    return value;
}

Result<const JsonInput*> Arguments::required(std::string_view key) const {
    const JsonInput* value = TRY(lookup(key));
    if (!value) {
        return Err(
            frame(key, "command " + std::string(m_command) + " missing required key " + std::string(key)));
    }
    return value;
}

Result<std::uint64_t> Arguments::u64(std::string_view key) const {
    const JsonInput* value = TRY(required(key));
    return framed(key, decode_u64(value->node()));
}

// A missing key and an explicit null both give an empty optional, but a present value of the wrong
// type is still refused.
Result<std::optional<std::uint64_t>> Arguments::optional_u64(std::string_view key) const {
    const JsonInput* value = TRY(lookup(key));
    if (!value || value->is_null()) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(TRY(framed(key, decode_u64(value->node()))));
}

Result<std::uint32_t> Arguments::u32(std::string_view key) const {
    const JsonInput* value = TRY(required(key));
    return framed(key, decode_u32(value->node()));
}

Result<std::uint64_t> Arguments::usize(std::string_view key) const {
    const JsonInput* value = TRY(required(key));
    return framed(key, decode_usize(value->node()));
}

Result<bool> Arguments::boolean(std::string_view key) const {
    const JsonInput* value = TRY(required(key));
    return framed(key, decode_bool(value->node()));
}

Result<std::string> Arguments::text(std::string_view key) const {
    const JsonInput* value = TRY(required(key));
    return framed(key, decode_text(value->node()));
}

Result<std::optional<std::string>> Arguments::optional_text(std::string_view key) const {
    const JsonInput* value = TRY(lookup(key));
    if (!value || value->is_null()) return std::optional<std::string>();
    return std::optional<std::string>(TRY(framed(key, decode_text(value->node()))));
}

Result<Bytes> Arguments::bytes(std::string_view key) const {
    const JsonInput* value = TRY(required(key));
    // Hands over the whole input instead of its node, so the decoder can work from the raw text
    // without a parsed tree.
    return framed(key, decode_bytes(*value));
}

Result<ByteArgument> Arguments::byte_argument(std::string_view key) const {
    const JsonInput* value = TRY(required(key));
    return framed(key, decode_byte_argument(*value));
}

Result<std::vector<std::string>> Arguments::text_list(std::string_view key) const {
    const JsonInput* value = TRY(required(key));
    return framed(key, decode_text_list(value->node()));
}

// An explicit null is returned as a value here; only a missing key is refused.
Result<Json> Arguments::json(std::string_view key) const {
    const JsonInput* value = TRY(required(key));
    return value->node();
}

Result<std::size_t> Arguments::choice(std::string_view key, std::span<const std::string_view> choices) const {
    const JsonInput* value = TRY(required(key));
    return framed(key, decode_choice(value->node(), choices));
}

}  // namespace korvane::commands
