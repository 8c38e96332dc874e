// Operations that one subsystem supplies and another, beside it, calls: the application registers
// them once at assembly (`register_hooks`), and the caller reaches them through the core without
// depending on the supplier (http_context.h, local_qualification.h, main_window_presenter.h).
//
// `Hooks` is a struct of std::function members, one per operation. It is kept as a managed record,
// so that every window and task of the application finds the same one; it is the assembly's wiring,
// not one of the program's states. A second registration keeps the first.
//
// Any thread; a hook runs on the caller's thread.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/result.h"
#include "desktop/missing_state.h"
#include "framework/app.h"

namespace korvane::desktop {

namespace detail {

template <typename Hooks>
struct RegisteredHooks {
    Hooks hooks;
};

}  // namespace detail

template <typename Hooks>
void register_hooks(fw::Builder& builder, Hooks hooks) {
    builder.manage(
        std::make_unique<detail::RegisteredHooks<Hooks>>(detail::RegisteredHooks<Hooks>{std::move(hooks)}));
}

// Answers what the registered `hook` answers for `args`, or Err(unavailable_text) with nothing
// registered (or that hook left empty).
template <typename Hooks, typename R, typename... Params, typename... Args>
requires IsResult<R>::value R call_hook(const fw::App& app, std::function<R(Params...)> Hooks::*hook,
                                        const char* unavailable_text, Args&&... args) {
    const auto* registered = state_if_registered<detail::RegisteredHooks<Hooks>>(app);
    if (registered == nullptr || !(registered->hooks.*hook)) return Err(unavailable_text);
    return (registered->hooks.*hook)(std::forward<Args>(args)...);
}

// Runs the registered `hook` with `args`; nothing with nothing registered (or that hook left empty).
template <typename Hooks, typename... Params, typename... Args>
void call_hook(const fw::App& app, std::function<void(Params...)> Hooks::*hook, Args&&... args) {
    const auto* registered = state_if_registered<detail::RegisteredHooks<Hooks>>(app);
    if (registered != nullptr && (registered->hooks.*hook))
        (registered->hooks.*hook)(std::forward<Args>(args)...);
}

}  // namespace korvane::desktop
