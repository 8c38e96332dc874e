// Result<T>: a value or the page-visible error text. Shaped like std::expected (same member names),
// so moving to C++23 is an alias change. Any thread.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvane {

template <typename E>
class Unexpected {
public:
    explicit Unexpected(E error) : m_error(std::move(error)) {}
    const E& error() const& { return m_error; }
    E&& error() && { return std::move(m_error); }

private:
    E m_error;
};

template <typename T, typename E>
class Expected {
public:
    using value_type = T;
    using error_type = E;

    Expected() requires std::is_default_constructible_v<T> : m_storage(std::in_place_index<0>) {}
    Expected(const T& value) : m_storage(std::in_place_index<0>, value) {}
    Expected(T&& value) : m_storage(std::in_place_index<0>, std::move(value)) {}
    template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Expected> && !std::is_same_v<std::decay_t<U>, Unexpected<E>>)
        Expected(U&& value)
        : m_storage(std::in_place_index<0>, std::forward<U>(value)) {}
    template <typename G>
    Expected(Unexpected<G> error) : m_storage(std::in_place_index<1>, E(std::move(error).error())) {}

    bool has_value() const { return m_storage.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return check(), std::get<0>(m_storage); }
    const T& value() const& { return check(), std::get<0>(m_storage); }
    T&& value() && { return check(), std::get<0>(std::move(m_storage)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { return check_error(), std::get<1>(m_storage); }
    E&& error() && { return check_error(), std::get<1>(std::move(m_storage)); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(m_storage) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    void check() const { assert(has_value() && "value() of an Expected that holds an error"); }
    void check_error() const { assert(!has_value() && "error() of an Expected that holds a value"); }
    std::variant<T, E> m_storage;
};

template <typename E>
class Expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Expected() = default;
    template <typename G>
    Expected(Unexpected<G> error) : m_error(E(std::move(error).error())), m_failed(true) {}

    bool has_value() const { return !m_failed; }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }
    const E& error() const& { return m_error; }
    E&& error() && { return std::move(m_error); }

private:
    E m_error{};
    bool m_failed = false;
};

template <typename T>
using Result = Expected<T, std::string>;

// Whether a type is a Result: templates that take any callable pass a Result through as it is and
// wrap any other answer. Its value type is `R::value_type`.
template <typename R>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

// The one way to fail: `return Err("DESKTOP_STATE_UNAVAILABLE");`, and for an Expected whose error
// is not a text, `return Err(FileError{...});`. (Unexpected is only the type that carries it.)
inline Unexpected<std::string> Err(std::string text) {
    return Unexpected<std::string>(std::move(text));
}
template <typename E>
requires(!std::is_convertible_v<E, std::string>) Unexpected<std::decay_t<E>> Err(E&& error) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace korvane

// TRY(expr): evaluates an Expected; on error returns its error from the enclosing function (whose
// Expected must be constructible from that error type), else yields the value (nothing for
// Result<void>). `expr` should be a temporary: an lvalue is moved from. Uses a GNU statement
// expression (g++ and clang both have it).
#define TRY(expr)                                                                                            \
    __extension__({                                                                                          \
        auto&& korvane_try_result_ = (expr);                                                                 \
        if (!korvane_try_result_.has_value()) return ::korvane::Err(std::move(korvane_try_result_).error()); \
        std::move(korvane_try_result_).value();                                                              \
    })
