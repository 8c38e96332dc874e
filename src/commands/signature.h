// What a command is to the page: its JSON arguments (key, TypeScript type, whether optional) and the
// TypeScript type of its answer, as the parameter kinds (parameters.h) and the body's return type
// declare them. docs/commands.md, docs/page-api.md and the front end's declarations are generated
// from these (command_signatures.h). Pure; any thread.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commands/answer.h"
#include "commands/later_answer.h"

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

// The TypeScript shape of an answer that a body writes as untyped JSON; see handler() in command.h.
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

namespace detail {

template <typename T>
struct IsAnsweredLater : std::false_type {};
template <typename T>
struct IsAnsweredLater<AnsweredLater<T>> : std::true_type {
    using type = T;
};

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
    } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, fw::AnswerBytes>) {
        return "number[]";
    } else if constexpr (IsOptional<T>::value) {
        return answer_typescript<typename T::value_type>() + " | null";
    } else {
        static_assert(RecordAnswer<T>, "a record answer declares typescript_type(std::type_identity<R>)");
        return std::string(typescript_type(std::type_identity<T>{}));
    }
}

}  // namespace detail

}  // namespace korvane::commands
