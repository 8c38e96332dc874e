// The parameter kinds a command declares (command.h): the injected contexts (application, window,
// webview, state, task, later answer) and the JSON arguments, each with how it is read from a call
// and, for an argument, how it is described to the page (signature.h). Any thread, as the call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "commands/argument_records.h"
#include "commands/call.h"
#include "commands/later_answer.h"
#include "commands/signature.h"
#include "framework/app.h"
#include "framework/ipc.h"
#include "framework/runtime.h"
#include "framework/window.h"

namespace korvane::commands {

namespace param {

// --- Injected contexts (not page arguments: they describe no signature) ---

// The application that owns the calling webview's window.
struct App {
    using Value = fw::App;
    static Result<Value> read(const Call& call) { return call.app(); }
};

// The calling window, accepted only when its webview bears the window's own label.
struct Window {
    using Value = fw::WindowHandle;
    static Result<Value> read(const Call& call) { return call.webview().webview_window(); }
};

// The calling webview itself.
struct Webview {
    using Value = fw::Webview;
    static Result<Value> read(const Call& call) { return call.webview(); }
};

// A state the application registered; the body takes T&.
template <typename T, Key K = "state">
struct State {
    using Value = std::reference_wrapper<T>;
    static Result<Value> read(const Call& call) {
        T* state = call.app().template state<T>();
        if (!state) {
            return Err("state not managed for field `" + std::string(K.view()) + "` on command `" +
                       call.command() + "`. You must call `.manage()` before using this command");
        }
        return std::ref(*state);
    }
};

// The running task (abort handle, clock) of a task command; the body takes fw::TaskContext&.
// Only task commands may declare it.
struct Task {
    using Value = std::reference_wrapper<fw::TaskContext>;
    static constexpr bool kNeedsTask = true;
    static Result<Value> read(const Call& call) { return std::ref(*call.task()); }
};

// The call's answer, for a synchronous body that hands its work to a worker and answers from there
// (later_answer.h); the body then returns AnsweredLater<T>.
template <typename T>
struct Later {
    using Value = LaterAnswer<T>;
    static Result<Value> read(const Call& call) { return LaterAnswer<T>(call.responder()); }
};

// --- JSON arguments ---

template <Key K>
struct U64 {
    using Value = std::uint64_t;
    static ArgumentSignature describe() { return {std::string(K.view()), "number", false}; }
    static Result<Value> read(const Call& call) { return call.args().u64(K.view()); }
};

template <Key K>
struct OptionalU64 {
    using Value = std::optional<std::uint64_t>;
    static ArgumentSignature describe() { return {std::string(K.view()), "number | null", true}; }
    static Result<Value> read(const Call& call) { return call.args().optional_u64(K.view()); }
};

template <Key K>
struct U32 {
    using Value = std::uint32_t;
    static ArgumentSignature describe() { return {std::string(K.view()), "number", false}; }
    static Result<Value> read(const Call& call) { return call.args().u32(K.view()); }
};

template <Key K>
struct Usize {
    using Value = std::uint64_t;
    static ArgumentSignature describe() { return {std::string(K.view()), "number", false}; }
    static Result<Value> read(const Call& call) { return call.args().usize(K.view()); }
};

template <Key K>
struct Bool {
    using Value = bool;
    static ArgumentSignature describe() { return {std::string(K.view()), "boolean", false}; }
    static Result<Value> read(const Call& call) { return call.args().boolean(K.view()); }
};

template <Key K>
struct Text {
    using Value = std::string;
    static ArgumentSignature describe() { return {std::string(K.view()), "string", false}; }
    static Result<Value> read(const Call& call) { return call.args().text(K.view()); }
};

template <Key K>
struct OptionalText {
    using Value = std::optional<std::string>;
    static ArgumentSignature describe() { return {std::string(K.view()), "string | null", true}; }
    static Result<Value> read(const Call& call) { return call.args().optional_text(K.view()); }
};

// A JSON array of integers 0 to 255 (chunks of up to 262,144 bytes). The body takes a
// std::span<const std::uint8_t> when it only reads them (a view of where bytes that came beside the
// text arrived, valid for the body's call), or Bytes when it keeps them.
template <Key K>
struct ByteArray {
    using Value = ByteArgument;
    static ArgumentSignature describe() { return {std::string(K.view()), "number[]", false}; }
    static Result<Value> read(const Call& call) { return call.args().byte_argument(K.view()); }
};

template <Key K>
struct TextList {
    using Value = std::vector<std::string>;
    static ArgumentSignature describe() { return {std::string(K.view()), "string[]", false}; }
    static Result<Value> read(const Call& call) { return call.args().text_list(K.view()); }
};

// Any JSON value, taken unchanged (null included).
template <Key K>
struct AnyJson {
    using Value = Json;
    static ArgumentSignature describe() { return {std::string(K.view()), "unknown", false}; }
    static Result<Value> read(const Call& call) { return call.args().json(K.view()); }
};

template <Key K, Choices E>
struct Choice {
    using Value = E;
    static ArgumentSignature describe() { return {std::string(K.view()), choice_typescript<E>(), false}; }
    static Result<Value> read(const Call& call) {
        static constexpr auto names = choice_names(E{});
        const std::size_t index = TRY(call.args().choice(K.view(), names));
        return static_cast<E>(index);
    }
};

// One of the argument records of argument_records.h.
template <Key K, typename R>
struct Record {
    using Value = R;
    static ArgumentSignature describe() {
        return {std::string(K.view()), std::string(RecordReader<R>::kTypeScript), false};
    }
    static Result<Value> read(const Call& call) { return call.args().template record<R>(K.view()); }
};

// A channel that the page created and passes by reference.
template <Key K>
struct Channel {
    using Value = fw::Channel;
    static ArgumentSignature describe() { return {std::string(K.view()), "Channel", false}; }
    static Result<Value> read(const Call& call) {
        const JsonInput* value = TRY(call.args().required(K.view()));
        auto channel = fw::Channel::from_json(value->node(), call.webview());
        if (!channel) return Err(call.args().frame(K.view(), channel.error()));
        return channel;
    }
};

}  // namespace param

}  // namespace korvane::commands
