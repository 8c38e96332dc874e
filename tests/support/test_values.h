// Small helpers that many component tests share: a URL from a literal, and a lock poisoned the way a
// failing holder leaves it.
#pragma once

#include <stdexcept>
#include <string>

#include "base/guarded.h"
#include "base/url.h"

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

}  // namespace korvane::test
