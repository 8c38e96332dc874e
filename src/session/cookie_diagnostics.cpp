/*
 * Looks up the service's session cookie in the main window's store and turns what it finds into a
 * JSON record. The lookup fills one record from the first matching cookie, or sets its error text
 * when the window or the store cannot be read, and to_json writes it out. Expiry times are split
 * into a day and the time since midnight, and both time forms share one formatter.
 */
#include "session/cookie_diagnostics.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "framework/app.h"
#include "framework/window.h"
#include "korvane/build_config.h"
#include "session/session_cookies.h"

namespace korvane::session {

bool is_session_cookie(const fw::Cookie& cookie) {
    if (!cookie.domain) return false;
    std::string_view domain = *cookie.domain;
    // Two single steps rather than a loop: "..host" still matches, "...host" does not. The
    // comparison that follows is exact, so a subdomain or parent domain fails.
    if (domain.starts_with('.')) domain.remove_prefix(1);
    if (domain.starts_with('.')) domain.remove_prefix(1);
    if (domain != build_config::kServiceHost) return false;
    return cookie.name == kSessionCookieName || cookie.name == kSecureSessionCookieName;
}

Json to_json(const SessionCookieDiagnostics& record) {
    Json out = Json::object();
    out["present"] = record.present;
    out["secure"] = record.secure ? Json(*record.secure) : Json(nullptr);
    out["expiresAt"] = record.expires_at ? Json(*record.expires_at) : Json(nullptr);
    out["storeError"] = record.store_error ? Json(*record.store_error) : Json(nullptr);
    return out;
}

namespace {

// Expects `since_midnight` to be at least zero and less than a day.
std::string format_expiry(std::chrono::sys_days day, std::chrono::nanoseconds since_midnight) {
    using namespace std::chrono;
    const year_month_day date{day};
    const hh_mm_ss<nanoseconds> time{since_midnight};

    const int year = static_cast<int>(date.year());
    char year_text[16];
    if (year > 9999) {
        std::snprintf(year_text, sizeof year_text, "+%d", year);
    } else if (year < 0) {
        // The sign is written apart from the digits because "%04d" would count it in the width:
        // year -5 gives "-0005", not "-005".
        std::snprintf(year_text, sizeof year_text, "-%04d", std::abs(year));
    } else {
        std::snprintf(year_text, sizeof year_text, "%04d", year);
    }
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(time.subseconds().count()));
    std::string fraction_text(fraction);
    // 250000000 nanoseconds become "25"; "000000000" stops at "0" because one digit must remain.
    while (fraction_text.size() > 1 && fraction_text.back() == '0')
        fraction_text.pop_back();

    char text[96];
    std::snprintf(text, sizeof text, "%s-%02u-%02u %lld:%02lld:%02lld.%s +00:00:00", year_text,
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long long>(time.hours().count()),
                  static_cast<long long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()), fraction_text.c_str());
    return text;
}

}  // namespace

std::string format_cookie_expiry(fw::CookieTime expiry) {
    // Split before widening: a day holds few enough nanoseconds, the whole instant may not.
    const auto day = std::chrono::floor<std::chrono::days>(expiry);
    return format_expiry(day, expiry - day);
}

std::string format_cookie_expiry(fw::WallTime expiry) {
    // Floor rounds down also before 1970, so the remainder is never negative: one second before
    // the epoch gives 1969-12-31 and 23:59:59, not 1970-01-01 and minus one second.
    const auto day = std::chrono::floor<std::chrono::days>(expiry);
    return format_expiry(day, expiry - day);
}

Json get_session_cookie_diagnostics(const fw::App& app) {
    SessionCookieDiagnostics record;
    std::optional<fw::WindowHandle> main = app.get_webview_window("main");
    if (!main) {
        record.store_error = kMainWebviewUnavailable;
        return to_json(record);
    }
    Result<std::vector<fw::Cookie>> cookies = main->cookies();
    if (!cookies) {
        // `present` stays false here too, so a reader of the record must look at storeError before
        // concluding that no cookie exists.
        record.store_error = kCookieReadFailed;
        return to_json(record);
    }
    for (const fw::Cookie& cookie : *cookies) {
        if (!is_session_cookie(cookie)) continue;
        record.present = true;
        record.secure = cookie.secure;
        // A matching cookie without an expiry leaves expiresAt null although present is true.
        if (cookie.expires) record.expires_at = format_cookie_expiry(*cookie.expires);
        // The first match in store order decides, even if both cookie names are there.
        break;
    }
    return to_json(record);
}

}  // namespace korvane::session
