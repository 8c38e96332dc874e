// A backend wrapper that serves a few pages of the app's own origin without a front end: the demo
// build's sign-in and migration pages and the real-window tests use it. It registers the app's local
// scheme, answers its requests through `pages` (404 where `pages` has no answer) and forwards every
// other call, report and scheme to the wrapped backend unchanged, so the product's code paths stay
// the ones under test.
//
// Threads: `pages` runs wherever the backend reports scheme requests (the main thread).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/backend.h"

namespace korvane::demo {

// The answer for one request on the app's local scheme, or nullopt for a path it does not serve.
using LocalPages = std::function<std::optional<fw::SchemeResponse>(const fw::SchemeRequest& request)>;

// Wraps the sink of a window the application creates, to watch what its pages do; the wrapper is
// kept as long as the backend.
using WindowSinkWrapper = std::function<std::unique_ptr<fw::WindowSink>(fw::WindowSink& inner)>;

// `inner` with the app's local scheme registered and answered by `pages`; with `wrap_sink`, every
// window's sink wrapped by it.
std::unique_ptr<fw::Backend> with_local_pages(std::unique_ptr<fw::Backend> inner, LocalPages pages,
                                              WindowSinkWrapper wrap_sink = nullptr);

// A 200 answer carrying `html` as UTF-8 HTML.
fw::SchemeResponse html_response(const std::string& html);

}  // namespace korvane::demo
