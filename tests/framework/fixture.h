// A small fixture for the framework tests: an app on the headless backend with one window "main".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/app.h"
#include "framework/headless/headless_app.h"

namespace korvane::fw::testing {

inline Url url_of(const std::string& text) {
    auto url = Url::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return url.value_or(Url());
}

// Starts `builder` headless and builds a visible window "main" at https://app.example/today.
inline std::unique_ptr<headless::HeadlessApp> start_with_main(Builder builder,
                                                              headless::HeadlessOptions options = {}) {
    auto harness = headless::HeadlessApp::start(std::move(builder), std::move(options));
    EXPECT_TRUE(harness.has_value()) << (harness ? "" : harness.error());
    if (!harness) return nullptr;
    auto window =
        WindowBuilder((*harness)->app(), "main", WebviewUrl::external(url_of("https://app.example/today")))
            .build();
    EXPECT_TRUE(window.has_value()) << (window ? "" : window.error());
    return std::move(*harness);
}

}  // namespace korvane::fw::testing
