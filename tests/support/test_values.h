// Small helpers that many component tests share: a URL from a literal, a lock poisoned the way a
// failing holder leaves it, and a hidden window showing a given page.
#pragma once

#include <stdexcept>
#include <string>

#include "base/guarded.h"
#include "base/url.h"
#include "framework/app.h"
#include "framework/window.h"

namespace korvane::test {

// Throws for a literal that does not parse: a typo in a test, not a case under test.
inline Url url_of(const std::string& text) {
    Result<Url> url = Url::parse(text);
    if (!url) throw std::invalid_argument("test URL does not parse: " + text);
    return *url;
}

template <typename T>
void poison(Guarded<T>& guarded) {
    try {
        (void)guarded.with_lock([](T&) -> int { throw std::runtime_error("holder failed"); });
    } catch (const std::runtime_error&) {
    }
}

// A hidden window `label` showing `page` as an external address: a shell window, a pop-over or a
// migration window as far as the code under test can tell. Throws when it cannot be built.
inline fw::WindowHandle open_test_window(const fw::App& app, const std::string& label, const Url& page) {
    Result<fw::WindowHandle> window =
        fw::WindowBuilder(app, label, fw::WebviewUrl::external(page)).visible(false).build();
    if (!window) throw std::runtime_error("cannot build test window: " + window.error());
    return *window;
}

}  // namespace korvane::test
