// The pages served on the application's own schemes.
#include <gtest/gtest.h>

#include "base/json_text.h"
#include "desktop/service_environment.h"
#include "popover_fixture.h"
#include "shell/scheme_pages.h"

namespace korvane::shell {
namespace {

using testing::url_of;

std::string body_of(const fw::SchemeResponse& response) {
    return std::string(response.body.begin(), response.body.end());
}

// Names are compared byte for byte and the first match wins. The nullopt result keeps a header
// that is absent apart from one that is present but empty, which the check for a missing
// Content-Security-Policy needs.
std::optional<std::string> header(const fw::SchemeResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t found = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++found;
    return found;
}

class SchemePagesTest : public testing::PopoverTest {
protected:
    // Sends one request through the scheme handler registered with the backend. A missing answer
    // is recorded as a failure but does not stop the test, since gtest's fatal assertions cannot
    // be used in a function that returns a value. The caller then goes on with a default response.
    fw::SchemeResponse request(const std::string& scheme, const std::string& method, const std::string& url) {
        fw::SchemeRequest request;
        request.method = method;
        request.url = url_of(url);
        request.headers = {{"Accept", "text/html"}};
        request.webview_label = "main";
        std::optional<fw::SchemeResponse> response = backend().request_scheme(scheme, request);
        EXPECT_TRUE(response.has_value());
        return response.value_or(fw::SchemeResponse{});
    }
};

// The first GET of the root page is the reference answer. The requests that follow change the
// method, then the path, query and fragment, then the host, and each must give the same status,
// headers and body. A handler that starts to route by path or method breaks this test.
TEST_F(SchemePagesTest, EveryRequestOfASchemeGetsTheSameAnswer) {
    static const struct {
        const char* scheme;
        bool csp;
    } schemes[] = {{"korvane-start", false}, {"korvane-settings", true}, {"korvane-migration", true}};
    for (const auto& s : schemes) {
        SCOPED_TRACE(s.scheme);
        const std::string base = std::string(s.scheme) + "://localhost";
        const fw::SchemeResponse first = request(s.scheme, "GET", base + "/");
        EXPECT_EQ(first.status, 200);
        EXPECT_EQ(header(first, "Content-Type"), "text/html; charset=utf-8");
        if (s.csp) {
            EXPECT_EQ(header(first, "Content-Security-Policy"),
                      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                      "connect-src 'none'");
        } else {
            // For this scheme the header has to be absent altogether; an empty value would not
            // equal nullopt.
            EXPECT_EQ(header(first, "Content-Security-Policy"), std::nullopt);
        }
        for (const auto& [method, url] :
             std::vector<std::pair<std::string, std::string>>{{"POST", base + "/"},
                                                              {"GET", base + "/any/path?x=1#f"},
                                                              {"PUT", std::string(s.scheme) + "://other/"}}) {
            SCOPED_TRACE(method + " " + url);
            const fw::SchemeResponse again = request(s.scheme, method, url);
            EXPECT_EQ(again.status, first.status);
            EXPECT_EQ(again.headers, first.headers);
            EXPECT_EQ(again.body, first.body);
        }
    }
    EXPECT_EQ(body_of(request("korvane-settings", "GET", "korvane-settings://localhost/x")),
              "Developer settings unavailable");
    EXPECT_EQ(body_of(request("korvane-migration", "GET", "korvane-migration://localhost/")),
              migration_control_page());
}

TEST(StartPage, HoldsTheStartUrlAsAQuotedLiteralInPlaceOfTheToken) {
    const std::string& page_template = start_page_template();
    // The token must occur exactly once, because the size check further down allows for a single
    // replacement.
    EXPECT_EQ(count(page_template, kStartUrlToken), 1u);
    const std::string start_url = desktop::production_service_origin() + "/today";
    const std::string body = start_page_body(start_url);
    EXPECT_EQ(count(body, kStartUrlToken), 0u);
    const std::string literal = "\"" + start_url + "\"";
    // The literal stands on both sides of the "||", yet the size check leaves room for only one
    // insertion. The template itself therefore has to spell out the other copy, and a change of
    // the production origin or of "/today" has to be made there as well.
    EXPECT_NE(body.find("var target = " + literal + " || " + literal), std::string::npos);
    EXPECT_EQ(body.size(), page_template.size() - kStartUrlToken.size() + literal.size());
    // An empty request is enough: the served page is built from the production start address and
    // takes nothing from the request.
    EXPECT_EQ(body_of(serve_start_page(fw::SchemeRequest{})), body);
}

// These are plain substring checks on the finished page, so even a change of spacing or quoting
// inside one of the texts fails here. SCOPED_TRACE names the text that was missing.
TEST(StartPage, IsSelfContainedAndCarriesItsTexts) {
    const std::string body = start_page_body("https://korvane.example/today");
    for (const char* text : {"<html lang=\"zh-CN\">",
                             "<meta charset=\"utf-8\">",
                             "width=device-width",
                             "<title>Korvane Desktop</title>",
                             "light dark",
                             "#ffffff",
                             "#171717",
                             "#ededed",
                             "#ff4500",
                             "viewBox=\"0 0 240 228\"",
                             ">Korvane<",
                             "你的AI行动助手",
                             "无法连接到 Korvane",
                             "当前网络不可用或服务暂时无法访问。请检查网络后重试。",
                             "仍未连接成功，请检查网络后重试。",
                             "\"重试\"",
                             "目标地址：",
                             "1.5s ease-in-out infinite",
                             "-0.2s",
                             "-0.1s",
                             "5000",
                             "mode: \"no-cors\"",
                             "cache: \"no-store\"",
                             "location.replace(target)",
                             "textContent"}) {
        SCOPED_TRACE(text);
        EXPECT_NE(body.find(text), std::string::npos);
    }
    // Nothing is loaded from anywhere, and nothing is written as markup.
    for (const char* forbidden : {"src=", "href=", "@import", "url(", "<link", "innerHTML", "outerHTML",
                                  "insertAdjacentHTML", "document.write"}) {
        SCOPED_TRACE(forbidden);
        EXPECT_EQ(body.find(forbidden), std::string::npos);
    }
}

TEST(StartPage, UrlCannotEndTheScriptOrBreakTheLiteral) {
    EXPECT_EQ(json_string_literal("a\"b\\c\n\x01", JsonQuoting::HtmlScript), R"("a\"b\\c\n\u0001")");
    EXPECT_EQ(json_string_literal("</script><b>&", JsonQuoting::HtmlScript),
              R"("\u003c/script\u003e\u003cb\u003e\u0026")");
    // The six bytes are U+2028 and U+2029, which older JavaScript treats as line ends inside a
    // string literal. Other non-ASCII text, like the character after them, passes through
    // unescaped.
    EXPECT_EQ(json_string_literal("\xE2\x80\xA8\xE2\x80\xA9中", JsonQuoting::HtmlScript),
              "\"\\u2028\\u2029中\"");
    // The address tries to close the string, then the script, and to open a second one. Each tag
    // must still be counted once, which is the page's own pair.
    const std::string body = start_page_body("https://x.example/\"</script><script>alert(1)</script>");
    EXPECT_EQ(count(body, "</script>"), 1u);
    EXPECT_EQ(count(body, "<script>"), 1u);
}

// The page is checked as text and no script is run. The list ties it to the three command names it
// calls, the status fields it reads and its one-second polling, so renaming a command also means
// changing the page.
TEST(MigrationPage, PollsTheStatusAndOffersBothButtons) {
    const std::string page(migration_control_page());
    for (const char* text : {"<html lang=\"zh-CN\">",
                             "<title>Korvane 升级准备</title>",
                             "准备本机离线入口",
                             "role=\"status\"",
                             "正在核对已有内容…",
                             "首次准备需要联网。已有任务和文件会保留。",
                             "暂时未收到新的准备进度。可以重试，或先继续使用当前功能；离线入口尚未准备完成。",
                             ">重新尝试<",
                             ">继续使用当前功能<",
                             "无法读取准备状态：",
                             "desktop_migration_status",
                             "desktop_migration_retry",
                             "desktop_migration_continue_legacy",
                             "canContinue",
                             "stalled",
                             "setInterval(update, 1000)",
                             "window.__KORVANE__",
                             "padding: 32px",
                             "line-height: 1.6",
                             "opacity: 0.7",
                             "padding: 8px 14px",
                             "15px"}) {
        SCOPED_TRACE(text);
        EXPECT_NE(page.find(text), std::string::npos);
    }
    // Status and error texts arrive at run time, so the page may not insert them as markup through
    // this property.
    EXPECT_EQ(page.find("innerHTML"), std::string::npos);
}

}  // namespace
}  // namespace korvane::shell
