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
// The parameter kinds are those of parameters.h; what they and the body declare to the page is
// signature.h's. The handler obtains the parameters one by one in the declared order; the first that cannot
// be obtained is answered (window, state and argument refusals with their exact texts) and nothing after it
// is read, so the body never runs for a refused call. The body's outcome is answered by the rules of
// answer.h. A body may return Result<T>, a plain T (it cannot fail) or void (answers null). Handlers run on
// the thread the dispatcher gives them (see command_table.h); they take no lock.
//
// The declaration is also the command's signature for the page (docs/commands.md and the front end's
// TypeScript declarations are generated from it, tools/command-signatures): each JSON argument
// describes its key and TypeScript type, injected contexts are not page arguments, and the answer's
// TypeScript type follows from the body's return type (answer_typescript, signature.h). A body that puts
// its answer together as untyped JSON (Json, JsonText) declares the answer's shape once, in front
// of the body:
//   handler<App, Window>(answers("{ locked: boolean; epoch: number }"), [](...) -> Result<Json> {...})
#pragma once

#include <cstddef>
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
#include "commands/call.h"
#include "commands/later_answer.h"
#include "commands/parameters.h"
#include "commands/signature.h"

namespace korvane::commands {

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

template <typename Body, typename... Params>
using AnswerOf = typename AnsweredValue<std::invoke_result_t<Body&, typename Params::Value&&...>>::type;

// Answers that the body writes as untyped JSON: their shape is declared with answers().
template <typename T>
constexpr bool kUntypedAnswer = std::is_same_v<T, Json> || std::is_same_v<T, JsonText>;
template <typename T>
constexpr bool kUntypedAnswer<AnsweredLater<T>> = kUntypedAnswer<T>;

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
    } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, fw::AnswerBytes>) {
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
