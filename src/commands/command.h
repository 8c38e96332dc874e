// Declaring a command: its parameters, in reading order, as types, and a body that takes their values.
//
//   using namespace korvane::commands::param;
//   table.add("desktop_http_cancel", Runs::Sync,
//             handler<App, Window, Text<"requestId">, U64<"generation">>(
//                 [](fw::App app, fw::WindowHandle window, std::string request_id,
//                    std::uint64_t generation) -> Result<void> { ... }));
//
// The handler obtains the parameters one by one in the declared order; the first that cannot be
// obtained is answered (window, state and argument refusals with their exact texts) and nothing after
// it is read, so the body never runs for a refused call. The body's outcome is answered by the rules
// of answer.h. A body may return Result<T>, a plain T (it cannot fail) or void (answers null).
// Handlers run on the thread the dispatcher gives them (see command_table.h); they take no lock.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "commands/answer.h"
#include "commands/argument_records.h"
#include "commands/call.h"
#include "framework/app.h"
#include "framework/ipc.h"
#include "framework/runtime.h"
#include "framework/window.h"

namespace korvane::commands {

// A JSON key as a template argument: Text<"requestId">.
template <std::size_t N>
struct Key {
    constexpr Key(const char (&text)[N]) { std::copy_n(text, N, chars); }
    constexpr std::string_view view() const { return {chars, N - 1}; }
    char chars[N];
};

// Choices of a string-choice argument: the enumeration's namespace declares
//   constexpr std::array<std::string_view, K> choice_names(InputEvent);
// listing the names in the enumerators' order (enumerator i is named choice_names(E{})[i]).
template <typename E>
concept Choices = std::is_enum_v<E> && requires {
    choice_names(E{});
};

namespace param {

// --- Injected contexts ---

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

// --- JSON arguments ---

template <Key K>
struct U64 {
    using Value = std::uint64_t;
    static Result<Value> read(const Call& call) { return call.args().u64(K.view()); }
};

template <Key K>
struct OptionalU64 {
    using Value = std::optional<std::uint64_t>;
    static Result<Value> read(const Call& call) { return call.args().optional_u64(K.view()); }
};

template <Key K>
struct U32 {
    using Value = std::uint32_t;
    static Result<Value> read(const Call& call) { return call.args().u32(K.view()); }
};

template <Key K>
struct Usize {
    using Value = std::uint64_t;
    static Result<Value> read(const Call& call) { return call.args().usize(K.view()); }
};

template <Key K>
struct Bool {
    using Value = bool;
    static Result<Value> read(const Call& call) { return call.args().boolean(K.view()); }
};

template <Key K>
struct Text {
    using Value = std::string;
    static Result<Value> read(const Call& call) { return call.args().text(K.view()); }
};

template <Key K>
struct OptionalText {
    using Value = std::optional<std::string>;
    static Result<Value> read(const Call& call) { return call.args().optional_text(K.view()); }
};

// A JSON array of integers 0 to 255 (chunks of up to 262,144 bytes).
template <Key K>
struct ByteArray {
    using Value = Bytes;
    static Result<Value> read(const Call& call) { return call.args().bytes(K.view()); }
};

template <Key K>
struct TextList {
    using Value = std::vector<std::string>;
    static Result<Value> read(const Call& call) { return call.args().text_list(K.view()); }
};

// Any JSON value, taken unchanged (null included).
template <Key K>
struct AnyJson {
    using Value = Json;
    static Result<Value> read(const Call& call) { return call.args().json(K.view()); }
};

template <Key K, Choices E>
struct Choice {
    using Value = E;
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
    static Result<Value> read(const Call& call) { return call.args().template record<R>(K.view()); }
};

// A channel that the page created and passes by reference.
template <Key K>
struct Channel {
    using Value = fw::Channel;
    static Result<Value> read(const Call& call) {
        const JsonInput* value = TRY(call.args().required(K.view()));
        auto channel = fw::Channel::from_json(value->node(), call.webview());
        if (!channel) return Err(call.args().frame(K.view(), channel.error()));
        return channel;
    }
};

}  // namespace param

// What the table stores for one command.
struct Handler {
    std::function<void(Call&)> run;
    // Declares param::Task, so it can only run as a task command.
    bool needs_task = false;
};

namespace detail {

template <typename P>
constexpr bool needs_task() {
    if constexpr (requires { P::kNeedsTask; }) {
        return P::kNeedsTask;
    } else {
        return false;
    }
}

template <typename T>
void answer_value(Call& call, T& value) {
    if constexpr (std::is_same_v<T, NoAnswer>) {
        // The body restarted the application; the page's call stays unanswered.
    } else if constexpr (std::is_same_v<T, JsonText>) {
        // Ready-made text can be a large body's whole answer: hand it on without a copy.
        call.resolve(std::move(value.text));
    } else {
        call.resolve(encode_answer(value));
    }
}

template <typename Outcome>
void answer(Call& call, Outcome& outcome) {
    if constexpr (IsResult<Outcome>::value) {
        if (!outcome.has_value()) {
            call.reject(outcome.error());
        } else if constexpr (std::is_void_v<typename Outcome::value_type>) {
            call.resolve("null");
        } else {
            answer_value(call, *outcome);
        }
    } else {
        answer_value(call, outcome);
    }
}

template <typename... Params, typename Body, std::size_t... I>
void run_command(Call& call, Body& body, std::index_sequence<I...>) {
    std::tuple<std::optional<typename Params::Value>...> values;
    std::string failure;
    // The fold stops at the first parameter that cannot be obtained: later ones are never read.
    const bool complete = ([&] {
        auto value = Params::read(call);
        if (!value.has_value()) {
            failure = std::move(value).error();
            return false;
        }
        std::get<I>(values).emplace(std::move(value).value());
        return true;
    }() && ...);
    if (!complete) {
        call.reject(failure);
        return;
    }
    using Outcome = std::invoke_result_t<Body&, typename Params::Value&&...>;
    if constexpr (std::is_void_v<Outcome>) {
        body(std::move(*std::get<I>(values))...);
        call.resolve("null");
    } else {
        Outcome outcome = body(std::move(*std::get<I>(values))...);
        answer(call, outcome);
    }
}

}  // namespace detail

template <typename... Params, typename Body>
Handler handler(Body body) {
    static_assert(std::is_invocable_v<Body&, typename Params::Value&&...>,
                  "the body must take the values of the declared parameters, in order");
    Handler result;
    result.needs_task = (detail::needs_task<Params>() || ... || false);
    result.run = [body = std::move(body)](Call& call) mutable {
        detail::run_command<Params...>(call, body, std::index_sequence_for<Params...>{});
    };
    return result;
}

}  // namespace korvane::commands
