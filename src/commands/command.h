// Declaring a command: its parameters, in reading order, as types, and a body that takes their values.
//
//   using namespace korvane::commands::param;
//   table.add("desktop_http_cancel", Runs::Sync,
//             handler<App, Window, Text<"requestId">, U64<"generation">>(
//                 [](fw::App app, fw::WindowHandle window, std::string request_id,
//                    std::uint64_t generation) -> Result<void> { ... }));
//
// The body is the subsystem's function itself wherever it takes exactly the parameters' values:
//   table.add("desktop_http_cancel", Runs::Sync,
//             handler<App, Window, Text<"requestId">, U64<"generation">>(desktop_http_cancel));
// A parameter kind may also run the body elsewhere (kRunsBody, last in the list): the migration's
// OnWorkLane queues it on the migration's worker lane, which answers from there.
//
// The handler obtains the parameters one by one in the declared order; the first that cannot be
// obtained is answered (window, state and argument refusals with their exact texts) and nothing after
// it is read, so the body never runs for a refused call. The body's outcome is answered by the rules
// of answer.h. A body may return Result<T>, a plain T (it cannot fail) or void (answers null).
// Handlers run on the thread the dispatcher gives them (see command_table.h); they take no lock.
//
// The declaration is also the command's signature for the page (docs/commands.md and the front end's
// TypeScript declarations are generated from it, tools/command-signatures): each JSON argument
// describes its key and TypeScript type, injected contexts are not page arguments, and the answer's
// TypeScript type follows from the body's return type (answer_typescript below). A body that puts
// its answer together as untyped JSON (Json, JsonText) declares the answer's shape once, in front
// of the body:
//   handler<App, Window>(answers("{ locked: boolean; epoch: number }"), [](...) -> Result<Json> {...})
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
#include "commands/later_answer.h"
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

// One JSON argument as the page sees it: its key, the TypeScript type of its value, and whether the
// key may be left out (the readers of optional arguments take a missing key and null alike).
struct ArgumentSignature {
    std::string key;
    std::string type;
    bool optional = false;

    bool operator==(const ArgumentSignature&) const = default;
};

// A command as the page sees it: its JSON arguments in reading order and the TypeScript type of the
// value its answer resolves with ("never" when the call is never answered).
struct Signature {
    std::vector<ArgumentSignature> arguments;
    std::string answer;
};

// The TypeScript shape of an answer that a body writes as untyped JSON; see handler() below.
struct AnswerShape {
    std::string_view typescript;
};
constexpr AnswerShape answers(std::string_view typescript) {
    return AnswerShape{typescript};
}

// The TypeScript type of a choice: its names as a union of string literals.
template <Choices E>
std::string choice_typescript() {
    std::string type;
    for (std::string_view name : choice_names(E{})) {
        if (!type.empty()) type += " | ";
        type += "\"" + std::string(name) + "\"";
    }
    return type;
}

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

// A JSON array of integers 0 to 255 (chunks of up to 262,144 bytes).
template <Key K>
struct ByteArray {
    using Value = Bytes;
    static ArgumentSignature describe() { return {std::string(K.view()), "number[]", false}; }
    static Result<Value> read(const Call& call) { return call.args().bytes(K.view()); }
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

// The body of a call that a parameter kind runs elsewhere: run() runs the body with the call's values
// and answers the page as a body's Result<T> is answered; fail() answers a refusal instead and the
// body never runs. Exactly one of them is called, once, on any thread. See handler() below.
struct DeferredBody {
    std::string command;  // for a diagnostics line
    std::function<void()> run;
    std::function<void(std::string_view)> fail;
};

// What the table stores for one command.
struct Handler {
    std::function<void(Call&)> run;
    // Declares param::Task, so it can only run as a task command.
    bool needs_task = false;
    Signature signature;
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

// A parameter describes its one JSON argument, or (describe_all) the members it reads one of.
template <typename P>
void add_argument(std::vector<ArgumentSignature>& arguments) {
    if constexpr (requires { P::describe(); }) {
        arguments.push_back(P::describe());
    } else if constexpr (requires { P::describe_all(); }) {
        for (ArgumentSignature& argument : P::describe_all())
            arguments.push_back(std::move(argument));
    }
}

// The value a body's outcome answers with: T of Result<T>, else the outcome itself.
template <typename Outcome>
struct AnsweredValue {
    using type = Outcome;
};
template <typename T>
struct AnsweredValue<Result<T>> {
    using type = T;
};
template <typename T>
struct AnsweredValue<AnsweredLater<T>> {
    using type = AnsweredLater<T>;
};

template <typename T>
struct IsAnsweredLater : std::false_type {};
template <typename T>
struct IsAnsweredLater<AnsweredLater<T>> : std::true_type {
    using type = T;
};

template <typename Body, typename... Params>
using AnswerOf = typename AnsweredValue<std::invoke_result_t<Body&, typename Params::Value&&...>>::type;

// Answers that the body writes as untyped JSON: their shape is declared with answers().
template <typename T>
constexpr bool kUntypedAnswer = std::is_same_v<T, Json> || std::is_same_v<T, JsonText>;
template <typename T>
constexpr bool kUntypedAnswer<AnsweredLater<T>> = kUntypedAnswer<T>;

// A record answer's TypeScript shape comes from `typescript_type(std::type_identity<R>)`, found by
// argument-dependent lookup next to the record's `to_json`.
template <typename T>
concept RecordAnswer = requires {
    { typescript_type(std::type_identity<T>{}) } -> std::convertible_to<std::string_view>;
};

template <typename T>
std::string answer_typescript() {
    if constexpr (std::is_void_v<T>) {
        return "null";
    } else if constexpr (std::is_same_v<T, NoAnswer>) {
        return "never";
    } else if constexpr (IsAnsweredLater<T>::value) {
        return answer_typescript<typename IsAnsweredLater<T>::type>();
    } else if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else if constexpr (std::is_integral_v<T>) {
        return "number";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "string";
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return "string[]";
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return "number[]";
    } else if constexpr (IsOptional<T>::value) {
        return answer_typescript<typename T::value_type>() + " | null";
    } else {
        static_assert(RecordAnswer<T>, "a record answer declares typescript_type(std::type_identity<R>)");
        return std::string(typescript_type(std::type_identity<T>{}));
    }
}

template <typename... Params>
Signature signature_of(std::string answer) {
    Signature signature;
    (add_argument<Params>(signature.arguments), ...);
    signature.answer = std::move(answer);
    return signature;
}

template <typename T>
void answer_value(Call& call, T& value) {
    if constexpr (std::is_same_v<T, NoAnswer> || IsAnsweredLater<T>::value) {
        // The body restarted the application, or a worker answers later.
    } else if constexpr (std::is_same_v<T, JsonText>) {
        // Ready-made text can be a large body's whole answer: hand it on without a copy.
        call.resolve(std::move(value.text));
    } else if constexpr (std::is_same_v<T, Bytes>) {
        // As a later answer's bytes: without a text form when the page asked for bytes.
        call.responder().resolve_bytes(std::move(value));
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

// Reads the parameters in order into `values`; the first that cannot be obtained is answered and
// false returned.
template <typename... Params, std::size_t... I>
bool read_values(Call& call, std::tuple<std::optional<typename Params::Value>...>& values,
                 std::index_sequence<I...>) {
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
    if (!complete) call.reject(failure);
    return complete;
}

template <typename... Params, typename Body, std::size_t... I>
void run_command(Call& call, Body& body, std::index_sequence<I...> indices) {
    std::tuple<std::optional<typename Params::Value>...> values;
    if (!read_values<Params...>(call, values, indices)) return;
    using Outcome = std::invoke_result_t<Body&, typename Params::Value&&...>;
    if constexpr (std::is_void_v<Outcome>) {
        body(std::move(*std::get<I>(values))...);
        call.resolve("null");
    } else {
        Outcome outcome = body(std::move(*std::get<I>(values))...);
        answer(call, outcome);
    }
}

// A parameter kind that runs the body elsewhere (the migration's work lane) declares
//   static constexpr bool kRunsBody = true;
//   static void run_body(Value& value, DeferredBody body);
// and stands last in the list; its value is not one of the body's arguments.
template <typename... Params>
constexpr bool last_runs_body() {
    if constexpr (sizeof...(Params) == 0) {
        return false;
    } else {
        using Last = std::tuple_element_t<sizeof...(Params) - 1, std::tuple<Params...>>;
        return requires {
            Last::kRunsBody;
        };
    }
}

// The values the body takes: those of every parameter but the last one.
template <typename Tuple, typename Indices>
struct LeadingValues;
template <typename Tuple, std::size_t... I>
struct LeadingValues<Tuple, std::index_sequence<I...>> {
    using type = std::tuple<typename std::tuple_element_t<I, Tuple>::Value...>;
};
template <typename... Params>
using BodyValues =
    typename LeadingValues<std::tuple<Params...>, std::make_index_sequence<sizeof...(Params) - 1>>::type;

template <typename Body, typename Values>
struct DeferredOutcome;
template <typename Body, typename... Values>
struct DeferredOutcome<Body, std::tuple<Values...>> {
    using type = std::invoke_result_t<Body&, Values&...>;
};

template <typename Outcome>
struct ResultValue;
template <typename T>
struct ResultValue<Result<T>> {
    using type = T;
};

template <typename... Params, typename Body, std::size_t... I>
void run_deferred(Call& call, const std::shared_ptr<Body>& body, std::index_sequence<I...>) {
    std::tuple<std::optional<typename Params::Value>...> values;
    if (!read_values<Params...>(call, values, std::index_sequence_for<Params...>{})) return;
    using Values = BodyValues<Params...>;
    using T = typename ResultValue<typename DeferredOutcome<Body, Values>::type>::type;
    using Runner = std::tuple_element_t<sizeof...(Params) - 1, std::tuple<Params...>>;
    const LaterAnswer<T> later(call.responder());
    auto arguments = std::make_shared<Values>(std::move(*std::get<I>(values))...);
    Runner::run_body(
        *std::get<sizeof...(Params) - 1>(values),
        DeferredBody{call.command(), [body, arguments, later] { later.send(std::apply(*body, *arguments)); },
                     [later](std::string_view error) { later.fail(error); }});
}

// The answer a deferred body's Result<T> declares.
template <typename Body, typename... Params>
using DeferredAnswer =
    typename ResultValue<typename DeferredOutcome<Body, BodyValues<Params...>>::type>::type;

}  // namespace detail

namespace detail {

template <typename... Params, typename Body>
Handler make_handler(Body body, std::string answer) {
    Handler result;
    result.needs_task = (needs_task<Params>() || ... || false);
    result.signature = signature_of<Params...>(std::move(answer));
    result.run = [body = std::move(body)](Call& call) mutable {
        run_command<Params...>(call, body, std::index_sequence_for<Params...>{});
    };
    return result;
}

template <typename... Params, typename Body>
Handler make_deferred_handler(Body body, std::string answer) {
    Handler result;
    result.needs_task = (needs_task<Params>() || ... || false);
    result.signature = signature_of<Params...>(std::move(answer));
    result.run = [body = std::make_shared<Body>(std::move(body))](Call& call) {
        run_deferred<Params...>(call, body, std::make_index_sequence<sizeof...(Params) - 1>{});
    };
    return result;
}

}  // namespace detail

// A command whose body answers a typed value (or nothing): the answer's TypeScript type follows.
// When the last parameter kind runs the body elsewhere (kRunsBody, e.g. the migration's work lane),
// the body takes the values of the others and returns Result<T>, answered from where it ran.
template <typename... Params, typename Body>
Handler handler(Body body) {
    if constexpr (detail::last_runs_body<Params...>()) {
        using Answer = detail::DeferredAnswer<Body, Params...>;
        static_assert(
            !detail::kUntypedAnswer<Answer>,
            "a body that answers Json or JsonText declares its shape: handler<...>(answers(\"...\"), body)");
        return detail::make_deferred_handler<Params...>(std::move(body), detail::answer_typescript<Answer>());
    } else {
        static_assert(std::is_invocable_v<Body&, typename Params::Value&&...>,
                      "the body must take the values of the declared parameters, in order");
        using Answer = detail::AnswerOf<Body, Params...>;
        static_assert(
            !detail::kUntypedAnswer<Answer>,
            "a body that answers Json or JsonText declares its shape: handler<...>(answers(\"...\"), body)");
        return detail::make_handler<Params...>(std::move(body), detail::answer_typescript<Answer>());
    }
}

// A command whose body answers untyped JSON of the declared TypeScript shape.
template <typename... Params, typename Body>
Handler handler(AnswerShape shape, Body body) {
    if constexpr (detail::last_runs_body<Params...>()) {
        static_assert(detail::kUntypedAnswer<detail::DeferredAnswer<Body, Params...>>,
                      "only a body that answers Json or JsonText declares its shape; a typed answer has one");
        return detail::make_deferred_handler<Params...>(std::move(body), std::string(shape.typescript));
    } else {
        static_assert(std::is_invocable_v<Body&, typename Params::Value&&...>,
                      "the body must take the values of the declared parameters, in order");
        static_assert(detail::kUntypedAnswer<detail::AnswerOf<Body, Params...>>,
                      "only a body that answers Json or JsonText declares its shape; a typed answer has one");
        return detail::make_handler<Params...>(std::move(body), std::string(shape.typescript));
    }
}

}  // namespace korvane::commands
