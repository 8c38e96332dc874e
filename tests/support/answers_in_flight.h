// The answers of calls a page sent together, in the order sent: those before the call at `failing`
// succeed, that one is refused with `error`, and every one after it with `later`.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "framework/headless/headless_app.h"

namespace korvane::test {

inline void expect_stopped_at(std::vector<std::future<headless::Answer>>& answers, std::size_t failing,
                              const std::string& error, const std::string& later) {
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        const std::optional<headless::Answer> answer = headless::wait_for(answers[i]);
        ASSERT_TRUE(answer.has_value());
        if (i < failing)
            EXPECT_TRUE(answer->ok()) << answer->error_text();
        else
            EXPECT_EQ(answer->error_text(), i == failing ? error : later);
    }
}

}  // namespace korvane::test
