// The parameter kinds of the framework's and plugins' commands ("plugin:<name>|<command>"), beside
// the program's own (command.h). Their refusals are the texts pages have always had from these
// commands ("invalid args `rid` for command `close`: expected a resource id"), framed like every
// argument refusal; where a member may be left out the kind says what stands in for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_text.h"
#include "base/result.h"
#include "commands/call.h"
#include "commands/command.h"
#include "framework/core_commands.h"
#include "framework/ipc.h"

namespace korvane::commands::param {

namespace detail {

// The member `key` when the page gave one (a payload of raw bytes or one that is no object has none);
// refused only when it is nested too deeply.
inline Result<const JsonInput*> given_member(const Call& call, std::string_view key) {
    if (call.payload().is_bytes() || call.payload().find(key) == nullptr) return nullptr;
    return call.args().required(key);
}

inline Result<std::string> text_member(const Call& call, std::string_view key) {
    const JsonInput* value = TRY(given_member(call, key));
    if (value == nullptr || value->is_null()) {
        return Err(call.args().frame(key, "command " + std::string(call.args().command()) +
                                              " missing required key " + std::string(key)));
    }
    if (!value->node().is_string()) return Err(call.args().frame(key, "expected a string"));
    return value->node().get<std::string>();
}

}  // namespace detail

// The scope the access check granted the call (the opener's allowed URLs); null when none.
struct AccessScope {
    using Value = Json;
    static Result<Value> read(const Call& call) { return call.acl(); }
};

// A string that must be given (null counts as left out).
template <Key K>
struct PluginText {
    using Value = std::string;
    static ArgumentSignature describe() { return {std::string(K.view()), "string", false}; }
    static Result<Value> read(const Call& call) { return detail::text_member(call, K.view()); }
};

// A string, and nothing else: a missing member is refused like any other value.
template <Key K>
struct StringOnly {
    using Value = std::string;
    static ArgumentSignature describe() { return {std::string(K.view()), "string", false}; }
    static Result<Value> read(const Call& call) {
        const JsonInput* value = TRY(detail::given_member(call, K.view()));
        if (value == nullptr || !value->node().is_string())
            return Err(call.args().frame(K.view(), "expected a string"));
        return value->node().get<std::string>();
    }
};

// An event name: a given string of the names fw::detail::valid_event_name accepts.
template <Key K>
struct EventName {
    using Value = std::string;
    static ArgumentSignature describe() { return {std::string(K.view()), "string", false}; }
    static Result<Value> read(const Call& call) {
        std::string event = TRY(detail::text_member(call, K.view()));
        if (!fw::detail::valid_event_name(event)) return Err("invalid event name");
        return event;
    }
};

// The window an event goes to: a label, {"label": ...}, or {"kind": "Any"} for every window.
template <Key K>
struct EventTarget {
    using Value = std::optional<std::string>;
    static ArgumentSignature describe() {
        return {std::string(K.view()), "string | { label: string } | { kind: \"Any\" }", false};
    }
    static Result<Value> read(const Call& call) {
        const JsonInput* given = TRY(detail::given_member(call, K.view()));
        if (given != nullptr) {
            const Json& target = given->node();
            if (target.is_string()) return Value(target.get<std::string>());
            if (target.is_object()) {
                auto label = target.find("label");
                if (label != target.end() && label->is_string()) return Value(label->get<std::string>());
                auto kind = target.find("kind");
                if (kind != target.end() && kind->is_string() && kind->get<std::string>() == "Any")
                    return Value();
            }
        }
        return Err(call.args().frame(K.view(), "expected a window label"));
    }
};

// Any JSON value that may be left out: nullopt when it is. `Type` is its TypeScript type.
template <Key K, Key Type>
struct OptionalValue {
    using Value = std::optional<Json>;
    static ArgumentSignature describe() { return {std::string(K.view()), std::string(Type.view()), true}; }
    static Result<Value> read(const Call& call) {
        const JsonInput* given = TRY(detail::given_member(call, K.view()));
        if (given == nullptr) return Value();
        return Value(given->node());
    }
};

// The JSON text of one value of the page's: the text it sent, a view into the call's message (valid
// while the body runs), or, where bytes beside that text are written as their arrays or the value
// came as a node, a text of its own.
class JsonTextArgument {
public:
    explicit JsonTextArgument(std::string_view borrowed) : m_borrowed(borrowed) {}
    explicit JsonTextArgument(std::string owned) : m_owned(std::move(owned)), m_owns(true) {}

    // The input's text: raw text as the page sent it, nothing made of it; a node's compact text.
    static JsonTextArgument of(const JsonInput& input) {
        const std::optional<std::string_view> raw = input.raw();
        if (!raw) return JsonTextArgument(to_compact_text(input.node()));
        std::optional<std::string> written = fw::page_json_text(*raw, input.side());
        return written ? JsonTextArgument(std::move(*written)) : JsonTextArgument(*raw);
    }

    std::string_view text() const { return m_owns ? std::string_view(m_owned) : m_borrowed; }

private:
    std::string m_owned;
    std::string_view m_borrowed;
    bool m_owns = false;
};

// A page's event payload: any JSON value that may be left out (null), refused before anything is made
// of it when, as JSON text with the bytes beside it written as arrays, it is past the event bound. It
// goes on as the text the page sent: a megabyte's payload is not parsed, copied and written again
// before every window is sent it.
template <Key K>
struct EventPayload {
    using Value = JsonTextArgument;
    static ArgumentSignature describe() { return {std::string(K.view()), "unknown", true}; }
    static Result<Value> read(const Call& call) {
        const JsonInput* given = TRY(detail::given_member(call, K.view()));
        if (given == nullptr) return Value(std::string_view("null"));
        if (given->json_size(fw::detail::kMaxPageEventPayload) > fw::detail::kMaxPageEventPayload)
            return Err(fw::detail::kEventPayloadTooLarge);
        return Value::of(*given);
    }
};

// The id of a resource the page received (a clipboard image, an offered update).
template <Key K>
struct ResourceId {
    using Value = uint32_t;
    static ArgumentSignature describe() { return {std::string(K.view()), "number", false}; }
    static Result<Value> read(const Call& call) {
        auto given = detail::given_member(call, K.view());
        if (given && *given != nullptr) {
            const Json& id = (*given)->node();
            if (id.is_number_unsigned() && id.get<uint64_t>() <= UINT32_MAX)
                return static_cast<uint32_t>(id.get<uint64_t>());
        }
        return Err(call.args().frame(K.view(), "expected a resource id"));
    }
};

// A channel the page created; a missing member is refused as the channel reader refuses null.
template <Key K>
struct PluginChannel {
    using Value = fw::Channel;
    static ArgumentSignature describe() { return {std::string(K.view()), "Channel", false}; }
    static Result<Value> read(const Call& call) {
        const JsonInput* given = TRY(detail::given_member(call, K.view()));
        auto channel = fw::Channel::from_json(given != nullptr ? given->node() : Json(), call.webview());
        if (!channel) return Err(call.args().frame(K.view(), channel.error()));
        return channel;
    }
};

}  // namespace korvane::commands::param
