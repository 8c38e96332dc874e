// The gate in front of the program's own commands, through the assembled application: foreign pages
// are refused before a command reads its arguments or runs, the program's own and trusted pages pass
// on to the command's own checks, and names that are not the program's are left to the framework.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app_launch.h"
#include "base/atomic_file.h"
#include "framework/headless/headless_app.h"
#include "korvane/build_config.h"

namespace korvane::app {
namespace {

using fixture::Launch;

std::string service_page(const std::string& host, const std::string& path = "/today") {
    return "https://" + host + path;
}

Url url_of(const std::string& text) {
    Result<Url> url = Url::parse(text);
    if (!url) throw std::runtime_error("test URL does not parse: " + text);
    return *url;
}

headless::Answer call(Launch& launch, const std::string& label, const std::optional<std::string>& page,
                      const std::string& command, const std::string& args) {
    std::optional<Url> url;
    if (page) url = url_of(*page);
    auto future = launch.backend().invoke(label, url, command, args);
    std::optional<headless::Answer> answer = headless::wait_for(future);
    if (!answer) throw std::runtime_error("no answer to " + command);
    return *answer;
}

std::optional<std::string> settings_text(const Launch& launch) {
    auto text = read_file(launch.home() / ".config" / build_config::kIdentifier / "desktop-settings.json");
    if (!text) return std::nullopt;
    return *text;
}

TEST(CommandGate, ForeignPagesAreRefusedBeforeTheCommandRuns) {
    Launch launch({"/usr/bin/korvane"});
    ASSERT_TRUE(launch.ready());
    // The login window may show the identity provider's sign-in page; the gate judges every window alike.
    ASSERT_TRUE(fw::WindowBuilder(launch.app(), "desktop-login",
                                  fw::WebviewUrl::external(url_of(service_page(build_config::kServiceHost))))
                    .visible(false)
                    .build());
    const std::string service = build_config::kServiceHost;
    const std::string pages[] = {
        "https://elsewhere.test/today",
        service_page(build_config::kIdentityProviderHost, "/signin?client=desktop"),
        "https://user:secret@" + service + "/today",
        "https://user@" + service + "/today",
        "https://" + service + ":8443/today",
        "http://" + std::string(build_config::kSecondWebDomain) + "/today",
        "http://127.0.0.1:3000/today",
        "https://[::1]/today",
        "korvane://elsewhere.test/index.html",
        "korvane-start://elsewhere.test/",
        "data:text/html,<p>x</p>",
        "file:///tmp/page.html",
        "about:blank",
    };
    const struct {
        const char* command;
        const char* args;
    } calls[] = {
        // Would grab Ctrl+C system-wide and save it to the settings file.
        {"set_quick_add_shortcut", R"({"shortcut":"Ctrl+C"})"},
        // Arguments the command would refuse: the gate answers before they are read.
        {"set_quick_add_shortcut", R"({"shortcut":5})"},
        {"get_session_cookie_diagnostics", "{}"},
        {"desktop_get_environment", "{}"},
        // A command of another subsystem is refused the same way.
        {"desktop_send_notification", "{}"},
    };
    const std::optional<std::string> settings_before = settings_text(launch);
    const auto grabbed_before = launch.backend().grabbed_shortcuts();

    for (const char* label : {"main", "desktop-login"}) {
        for (const std::string& page : pages) {
            for (const auto& c : calls) {
                SCOPED_TRACE(std::string(label) + " " + page + " " + c.command + " " + c.args);
                headless::Answer answer = call(launch, label, page, c.command, c.args);
                EXPECT_EQ(answer.kind, headless::Answer::Kind::Rejected);
                EXPECT_EQ(answer.error_text(), "Command " + std::string(c.command) + " not allowed by ACL");
            }
        }
    }
    EXPECT_EQ(settings_text(launch), settings_before);
    EXPECT_EQ(launch.backend().grabbed_shortcuts().size(), grabbed_before.size());

    // A page whose address cannot be read is not vouched for either.
    ASSERT_TRUE(launch.backend().set_page_url_unreadable("main", "gone"));
    EXPECT_EQ(call(launch, "main", std::nullopt, "desktop_get_environment", "{}").error_text(),
              "Command desktop_get_environment not allowed by ACL");
}

TEST(CommandGate, OwnAndTrustedPagesReachTheCommandsOwnChecks) {
    Launch launch({"/usr/bin/korvane"});
    ASSERT_TRUE(launch.ready());
    constexpr const char* kSettingsDenied = "此页面无权访问桌面设置";
    const struct {
        std::string page;
        const char* command;
        const char* answer;  // the error text; nullptr: resolved
    } cases[] = {
        // The service's four web hosts.
        {service_page(build_config::kServiceHost), "desktop_get_environment", nullptr},
        {service_page(build_config::kServiceWwwHost), "desktop_get_environment", nullptr},
        {service_page(build_config::kSecondWebDomain), "desktop_get_environment", nullptr},
        {service_page(build_config::kSecondWebWwwHost, "/desktop-login?x=1"), "desktop_get_environment",
         nullptr},
        {"https://" + std::string(build_config::kServiceHost) + ":443/desktop-migration",
         "desktop_get_environment", nullptr},
        // The app's own pages, whatever their port or path.
        {"korvane://localhost/index.html", "desktop_get_environment", nullptr},
        {"korvane://localhost:8443/desktop/quick-add", "desktop_get_environment", nullptr},
        {"korvane-start://localhost/", "desktop_get_environment", nullptr},
        // Served by the app; the settings check itself refuses them.
        {"korvane-settings://localhost/", "desktop_get_environment", kSettingsDenied},
        {"korvane-migration://localhost/index.html", "desktop_get_environment", kSettingsDenied},
        {"korvane-migration://localhost/index.html", "desktop_migration_status", nullptr},
        // The AI-tool commands admit a development service on loopback.
        {"http://127.0.0.1:3000/", "ai_handoff_local_status", nullptr},
        {"https://[::1]/", "ai_handoff_machine_id", nullptr},
        {"http://localhost:9000/x", "ai_handoff_open",
         "invalid args `url` for command `ai_handoff_open`: command ai_handoff_open missing required key "
         "url"},
        {"http://127.0.0.1:0/", "ai_handoff_open", "Command ai_handoff_open not allowed by ACL"},
        {"http://user@127.0.0.1:3000/", "ai_handoff_open", "Command ai_handoff_open not allowed by ACL"},
        // A name that is not the program's is the framework's business, from any page.
        {"https://elsewhere.test/", "nope", "Command nope not found"},
        // Plugin names go to the access table, which covers no foreign page.
        {"https://elsewhere.test/", "plugin:process|exit_now",
         "Command plugin:process|exit_now not allowed by ACL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page + " " + c.command);
        const std::string label =
            std::string(c.command) == "desktop_migration_status" ? "offline-migration-control" : "main";
        if (label != "main" && !launch.app().get_webview_window(label)) {
            ASSERT_TRUE(fw::WindowBuilder(launch.app(), label, fw::WebviewUrl::external(url_of(c.page)))
                            .visible(false)
                            .build());
        }
        headless::Answer answer = call(launch, label, c.page, c.command, "{}");
        if (c.answer == nullptr) {
            EXPECT_TRUE(answer.ok()) << answer.error.dump();
        } else {
            EXPECT_EQ(answer.error_text(), c.answer);
        }
    }
}

}  // namespace
}  // namespace korvane::app
