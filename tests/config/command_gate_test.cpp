// The own-command gate's judgement of a page address: an address with credentials is never one of the
// program's pages, on its own schemes as on the service's origins.
#include <gtest/gtest.h>

#include "config/command_gate.h"
#include "korvane/build_config.h"
#include "support/test_values.h"

namespace korvane::config {
namespace {

TEST(OwnCommandGate, CredentialsInAnAddressAreRefusedOnEveryOrigin) {
    const std::string local = build_config::kLocalScheme;
    const std::string service = build_config::kServiceHost;
    static const struct {
        std::string page;
        bool passes;
    } cases[] = {
        {local + "://localhost/index.html", true},    {local + "://u:p@localhost/index.html", false},
        {local + "://u@localhost/index.html", false}, {local + "://:p@localhost/index.html", false},
        {"korvane-start://localhost/", true},         {"korvane-start://u:p@localhost/", false},
        {"korvane-settings://u@localhost/", false},   {"korvane-migration://:p@localhost/", false},
        {"https://" + service + "/today", true},      {"https://u:p@" + service + "/today", false},
        {"http://127.0.0.1:3000/today", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        EXPECT_EQ(page_may_call_own_command("set_quick_add_shortcut", test::url_of(c.page)), c.passes);
    }
    // The AI-tool commands also admit a development service on this machine, never with credentials.
    EXPECT_TRUE(page_may_call_own_command("ai_handoff_open", test::url_of("http://127.0.0.1:3000/x")));
    EXPECT_FALSE(page_may_call_own_command("ai_handoff_open", test::url_of("http://u:p@127.0.0.1:3000/x")));
}

}  // namespace
}  // namespace korvane::config
