/*
 * Sends a window whose service page failed to load to an error page, serves that page and leads
 * the window back. The failed address travels in the error page's own URL: load_error_page_url
 * writes it into the query, and load_error_page_target reads and checks it for serving, retrying
 * and probing alike, so nothing about it is stored here. on_shell_page_load also passes page-load
 * events on to the probe.
 */
#include "shell/load_error_pages.h"

#include "base/diagnostics.h"
#include "base/json_text.h"
#include "desktop/page_urls.h"
#include "framework/app.h"
#include "shell/load_error_probe.h"
#include "shell/scheme_pages.h"

namespace korvane::shell {

namespace {

constexpr std::string_view kUrlParameter = "url";

// The first "url" parameter decides: if its value does not parse, the answer is none, even when
// another one follows.
std::optional<Url> parameter_url(const Url& page) {
    std::string query = page.search();
    if (!query.empty() && query.front() == '?') query.erase(0, 1);
    for (const auto& [name, value] : parse_form_urlencoded(query)) {
        if (name != kUrlParameter) continue;
        Result<Url> url = Url::parse(value);
        if (!url) return std::nullopt;
        return std::move(url).value();
    }
    return std::nullopt;
}

}  // namespace

Url load_error_page_url(const Url& failed) {
    const std::string text = std::string(kLoadErrorScheme) + "://" + std::string(desktop::kLocalHost) + "/?" +
                             serialize_form_urlencoded({{std::string(kUrlParameter), failed.href()}});
    // The scheme, host and form-encoded query always make a valid URL.
    return Url::parse(text).value();
}

std::optional<Url> load_error_page_target(const Url& page) {
    if (page.scheme() != kLoadErrorScheme || !page.has_host() || page.hostname() != desktop::kLocalHost)
        return std::nullopt;
    std::optional<Url> target = parameter_url(page);
    // A query can name any address, so it has to pass the service check before the page shows it
    // or a window navigates to it.
    if (!target || !desktop::is_service_web_url(*target, desktop::LoopbackHosts::Denied)) return std::nullopt;
    return target;
}

fw::SchemeResponse serve_load_error_page(const fw::SchemeRequest& request) {
    std::optional<Url> target = load_error_page_target(request.url);
    if (!target) return fw::SchemeResponse{404, {{"Content-Type", "text/plain"}}, {}};
    // The literal goes into a script within HTML, hence the quoting made for that place and not
    // plain JSON quoting.
    const std::string literal = json_string_literal(target->href(), JsonQuoting::HtmlScript);
    std::string body = load_error_page_template();
    // The template must contain the token: without it `at` is npos and replace throws
    // std::out_of_range. `body` is a copy, so the shared template keeps its token.
    const std::size_t at = body.find(kFailedUrlToken);
    body.replace(at, kFailedUrlToken.size(), literal);
    fw::SchemeResponse response;
    response.status = 200;
    response.headers.emplace_back("Content-Type", std::string(kHtmlContentType));
    response.headers.emplace_back("Content-Security-Policy", std::string(kSchemePageCsp));
    response.body = fw::Bytes(body.begin(), body.end());
    return response;
}

void on_shell_page_load(const fw::WindowHandle& window, const fw::PageLoadEvent& event) {
    if (event.stage == fw::PageLoadStage::Finished) {
        // However the error page came (a failed load, a failed retry), the service is watched for.
        if (std::optional<Url> target = load_error_page_target(event.url)) {
            keep_probing(window, *target);
            // Returns before follow_page_load, which would take this Finished for a page that
            // loaded and end the probe just started.
            return;
        }
    }
    // A page that loaded ends the outage the probe counts.
    follow_page_load(window, event);
    if (event.stage != fw::PageLoadStage::Failed) return;
    if (!desktop::is_service_web_url(event.url, desktop::LoopbackHosts::Denied)) return;
    diag_line("[page] ", window.label(), ": cannot load ", event.url.href(), ": ", event.error);
    (void)window.navigate(load_error_page_url(event.url));
}

// Also false when the window's address cannot be read or the navigation is refused.
bool retry_load_error_page(const fw::WindowHandle& window) {
    Result<Url> page = window.url();
    if (!page) return false;
    std::optional<Url> target = load_error_page_target(*page);
    if (!target) return false;
    return window.navigate(*target).has_value();
}

void retry_when_brought_back(const fw::WindowHandle& window, const fw::WindowEvent& event) {
    // The same event kinds also report leaving the screen and losing the focus, so the kind alone
    // is not enough.
    const bool back = (event.kind() == fw::WindowEventKind::OnScreen && event.is_on_screen()) ||
                      (event.kind() == fw::WindowEventKind::Focused && event.is_focused());
    if (back) (void)retry_load_error_page(window);
}

void retry_failed_pages(fw::App& app) {
    for (const fw::WindowHandle& window : app.webview_windows())
        (void)retry_load_error_page(window);
}

}  // namespace korvane::shell
