#include "shell/scheme_pages.h"

#include <cstdio>

#include "framework/app.h"
#include "shell/page_urls.h"
#include "shell/service_environment.h"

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

std::string script_string_literal(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char escaped[8];
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            // These would let a text end the script element or open markup inside it.
            case '<':
            case '>':
            case '&':
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
                break;
            default:
                if (c < 0x20) {
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else if (c == 0xe2 && i + 2 < text.size() &&
                           static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                            static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
                    // U+2028 and U+2029 end a line in older script parsers.
                    out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
                    i += 2;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}

std::string start_page_body(std::string_view start_url) {
    const std::string literal = script_string_literal(start_url);
    std::string body = start_page_template();
    for (std::size_t at = body.find(kStartUrlToken); at != std::string::npos;
         at = body.find(kStartUrlToken, at + literal.size())) {
        body.replace(at, kStartUrlToken.size(), literal);
    }
    return body;
}

fw::SchemeResponse serve_start_page(const fw::SchemeRequest&) {
    // The service origin of every start is the production origin; it is read anew for each request.
    return html_response(start_page_body(production_service_origin() + "/today"), false);
}

fw::SchemeResponse serve_settings_page(const fw::SchemeRequest&) {
    return html_response(kSettingsPlaceholder, true);
}

fw::SchemeResponse serve_migration_control_page(const fw::SchemeRequest&) {
    return html_response(migration_control_page(), true);
}

void register_scheme_pages(fw::Builder& builder) {
    builder.register_scheme(std::string(kStartScheme), serve_start_page);
    builder.register_scheme(std::string(kSettingsScheme), serve_settings_page);
    builder.register_scheme(std::string(kMigrationScheme), serve_migration_control_page);
}

}  // namespace korvane::shell
