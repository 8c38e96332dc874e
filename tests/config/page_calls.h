// What the access-table and framework-command tests share: calls of a command from a window showing a
// given page, through the assembled program on the headless backend.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "../app/app_launch.h"
#include "framework/headless/headless_app.h"
#include "korvane/build_config.h"
#include "support/test_values.h"

namespace korvane::config::fixture {

using app::fixture::Launch;
using test::url_of;

inline const std::string kService = std::string("https://") + build_config::kServiceHost;
// The app's own local origin.
inline const std::string kOwn = std::string(build_config::kLocalScheme) + "://localhost";

// Calls `command` with `args` (one JSON text) from the window `label` showing `page`; the window is
// built, hidden, on the first call from it. Throws when the call gets no answer.
inline headless::Answer call(Launch& launch, const std::string& label, const std::string& page,
                             const std::string& command, const std::string& args = "{}") {
    if (!launch.app().get_webview_window(label)) test::open_test_window(launch.app(), label, url_of(page));
    auto future = launch.backend().invoke(label, url_of(page), command, args);
    std::optional<headless::Answer> answer = headless::wait_for(future);
    if (!answer) throw std::runtime_error("no answer to " + command);
    return *answer;
}

}  // namespace korvane::config::fixture
