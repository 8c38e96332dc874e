/*
 * Answers requests on the application's own URL schemes with HTML held in memory. Registration
 * ties each scheme to a handler, and the handlers defined here wrap their text in a response
 * through one shared helper. The start page alone is assembled per request, by putting a URL into
 * its template.
 */
#include "shell/scheme_pages.h"

#include "base/json_text.h"
#include "desktop/page_urls.h"
#include "desktop/service_environment.h"
#include "framework/app.h"
#include "shell/load_error_pages.h"

namespace korvane::shell {

namespace {

fw::Bytes bytes_of(std::string_view text) {
    return fw::Bytes(text.begin(), text.end());
}

fw::SchemeResponse html_response(std::string_view body, bool with_csp) {
    fw::SchemeResponse response;
    response.status = 200;
    response.headers.emplace_back("Content-Type", std::string(kHtmlContentType));
    if (with_csp) response.headers.emplace_back("Content-Security-Policy", std::string(kSchemePageCsp));
    response.body = bytes_of(body);
    return response;
}

}  // namespace

std::string start_page_body(std::string_view start_url) {
    // The URL lands in an inline script as an expression, so it needs its quotes. An empty URL
    // becomes an empty literal, and the script's || then picks the template's built-in address.
    const std::string literal = json_string_literal(start_url, JsonQuoting::HtmlScript);
    std::string body = start_page_template();
    // The search resumes behind the inserted literal (token at 100, literal of 30: next from 130),
    // so a URL that contains the token cannot loop forever.
    for (std::size_t at = body.find(kStartUrlToken); at != std::string::npos;
         at = body.find(kStartUrlToken, at + literal.size())) {
        body.replace(at, kStartUrlToken.size(), literal);
    }
    return body;
}

// Sent without the policy header, whose connect-src 'none' would block the page's reachability
// fetch and leave the error card showing.
fw::SchemeResponse serve_start_page(const fw::SchemeRequest&) {
    // The service origin of every start is the production origin; it is read anew for each request.
    return html_response(start_page_body(desktop::production_service_origin() + "/today"), false);
}

fw::SchemeResponse serve_settings_page(const fw::SchemeRequest&) {
    return html_response(kSettingsPlaceholder, true);
}

fw::SchemeResponse serve_migration_control_page(const fw::SchemeRequest&) {
    return html_response(migration_control_page(), true);
}

void register_scheme_pages(fw::Builder& builder) {
    builder.register_scheme(std::string(desktop::kStartScheme), serve_start_page);
    builder.register_scheme(std::string(desktop::kSettingsScheme), serve_settings_page);
    builder.register_scheme(std::string(desktop::kMigrationScheme), serve_migration_control_page);
    builder.register_scheme(std::string(kLoadErrorScheme), serve_load_error_page);
}

}  // namespace korvane::shell
