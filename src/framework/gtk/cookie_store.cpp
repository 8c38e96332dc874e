/*
 * Translates between the framework's cookies and libsoup's, and runs WebKit's asynchronous cookie
 * operations with them. Each operation moves `done` to the heap and passes it as user data; the
 * completion lambda, which captures nothing so that it can serve as a C callback, takes it back
 * into a unique_ptr, finishes the WebKit call and reports a value or an error. to_soup and
 * from_soup must agree on the leading dot of a domain, since that dot alone carries host_only.
 */
#include "framework/gtk/cookie_store.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace korvane::gtk {

namespace {

// The first instant GDateTime holds: 0001-01-01 00:00:00 UTC.
constexpr fw::CookieTime kEarliestStoreTime = std::chrono::sys_days{std::chrono::year{1} / 1 / 1};

// Copies everything into the framework's cookie and leaves `soup` to its owner.
fw::Cookie from_soup(SoupCookie* soup) {
    fw::Cookie cookie;
    cookie.name = soup_cookie_get_name(soup);
    cookie.value = soup_cookie_get_value(soup);
    // For example, ".example.com" becomes "example.com" with host_only false, while "example.com"
    // stays as it is with host_only true. A missing domain is read as an empty, host-only one,
    // which to_soup would refuse.
    std::string domain = soup_cookie_get_domain(soup) != nullptr ? soup_cookie_get_domain(soup) : "";
    // libsoup marks a cookie that also matches subdomains with a leading dot.
    cookie.host_only = domain.empty() || domain.front() != '.';
    if (!cookie.host_only) domain.erase(0, 1);
    cookie.domain = domain;
    cookie.path = soup_cookie_get_path(soup) != nullptr ? soup_cookie_get_path(soup) : "/";
    cookie.secure = soup_cookie_get_secure(soup) != 0;
    cookie.http_only = soup_cookie_get_http_only(soup) != 0;
    switch (soup_cookie_get_same_site_policy(soup)) {
        case SOUP_SAME_SITE_POLICY_NONE:
            cookie.same_site = fw::SameSite::None;
            break;
        case SOUP_SAME_SITE_POLICY_LAX:
            cookie.same_site = fw::SameSite::Lax;
            break;
        case SOUP_SAME_SITE_POLICY_STRICT:
            cookie.same_site = fw::SameSite::Strict;
            break;
    }
    // A session cookie has no expiry in libsoup, so cookie.expires is then left as it was
    // constructed.
    if (GDateTime* expires = soup_cookie_get_expires(soup)) {
        // GDateTime spans the years 1 to 9999, which the cookie time scale holds whole.
        cookie.expires = fw::CookieTime(std::chrono::seconds(g_date_time_to_unix(expires))) +
                         std::chrono::microseconds(g_date_time_get_microsecond(expires));
    }
    return cookie;
}

// On success the caller owns the returned cookie and must release it with soup_cookie_free.
Result<SoupCookie*> to_soup(const fw::Cookie& cookie) {
    if (!cookie.domain || cookie.domain->empty()) return Err("a cookie needs a domain");
    std::string domain = cookie.host_only ? *cookie.domain : "." + *cookie.domain;
    // A max age of -1 makes a session cookie; it stays one unless an expiry is set further down.
    SoupCookie* soup = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), domain.c_str(),
                                       cookie.path.empty() ? "/" : cookie.path.c_str(), -1);
    soup_cookie_set_secure(soup, cookie.secure.value_or(false));
    soup_cookie_set_http_only(soup, cookie.http_only);
    switch (cookie.same_site) {
        case fw::SameSite::Unspecified:
            // libsoup has no value for an unset policy, so the new cookie keeps the library's
            // default.
            break;
        case fw::SameSite::None:
            soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_NONE);
            break;
        case fw::SameSite::Lax:
            soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_LAX);
            break;
        case fw::SameSite::Strict:
            soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_STRICT);
            break;
    }
    if (cookie.expires) {
        // An expiry outside what GDateTime holds is moved to its edge, which keeps the cookie expired
        // or lasting as it was asked to be.
        const fw::CookieTime expiry = std::clamp(*cookie.expires, kEarliestStoreTime, fw::kLatestCookieTime);
        // Rounding down, also before 1970, keeps the remainder between 0 and 999,999 microseconds:
        // 1.25 seconds before the epoch becomes second -2 plus 750,000. The earliest time allowed
        // is a whole second, so rounding cannot fall below it.
        const auto whole = std::chrono::floor<std::chrono::seconds>(expiry);
        GDateTime* second = g_date_time_new_from_unix_utc(whole.time_since_epoch().count());
        if (second == nullptr) {
            // The caller gets only an error here and no pointer to free, so the half-built cookie
            // is released first.
            soup_cookie_free(soup);
            return Err("cookie expiry out of range");
        }
        // A GDateTime is immutable: adding the fraction makes a second object, and both references
        // are dropped below.
        GDateTime* expires = g_date_time_add(second, (expiry - whole).count());
        soup_cookie_set_expires(soup, expires);
        g_date_time_unref(expires);
        g_date_time_unref(second);
    }
    return soup;
}

// Takes ownership of the list and of the cookies in it. A null list is GLib's empty list and gives
// an empty vector.
std::vector<fw::Cookie> take_cookie_list(GList* list) {
    std::vector<fw::Cookie> cookies;
    for (GList* item = list; item != nullptr; item = item->next) {
        cookies.push_back(from_soup(static_cast<SoupCookie*>(item->data)));
    }
    // Frees the links and the cookies together, which is possible only because from_soup has
    // already copied their strings.
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    return cookies;
}

// Takes ownership of `error`; the message is copied before it is freed. A null error gives the
// general text.
std::string take_error(GError* error) {
    std::string text = error != nullptr ? error->message : "cookie store error";
    if (error != nullptr) g_error_free(error);
    return text;
}

}  // namespace

void get_cookies(WebKitCookieManager* manager, const std::optional<Url>& url, fw::Backend::CookiesDone done) {
    // Both branches hand this box to exactly one request, whose lambda deletes it.
    auto* box = new fw::Backend::CookiesDone(std::move(done));
    if (url) {
        webkit_cookie_manager_get_cookies(
            manager, url->href().c_str(), nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Owned from the first statement, so the box is freed on the error return as well
                // as after the normal answer.
                std::unique_ptr<fw::Backend::CookiesDone> callback(
                    static_cast<fw::Backend::CookiesDone*>(data));
                GError* error = nullptr;
                GList* list =
                    webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
                if (error != nullptr) return (*callback)(Err(take_error(error)));
                (*callback)(take_cookie_list(list));
            },
            box);
    } else {
        webkit_cookie_manager_get_all_cookies(
            manager, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<fw::Backend::CookiesDone> callback(
                    static_cast<fw::Backend::CookiesDone*>(data));
                GError* error = nullptr;
                GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                           result, &error);
                if (error != nullptr) return (*callback)(Err(take_error(error)));
                (*callback)(take_cookie_list(list));
            },
            box);
    }
}

void set_cookie(WebKitCookieManager* manager, const fw::Cookie& cookie, fw::Backend::CookieOpDone done) {
    auto soup = to_soup(cookie);
    // A cookie that cannot be converted is answered at once, before this function returns, and no
    // WebKit request is started.
    if (!soup.has_value()) return done(Err(soup.error()));
    webkit_cookie_manager_add_cookie(
        manager, *soup, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<fw::Backend::CookieOpDone> callback(
                static_cast<fw::Backend::CookieOpDone*>(data));
            GError* error = nullptr;
            if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error)) {
                return (*callback)(Err(take_error(error)));
            }
            (*callback)({});
        },
        new fw::Backend::CookieOpDone(std::move(done)));
    // The completion lambda does not use the libsoup cookie, so it is released here, as soon as
    // the request has been started.
    soup_cookie_free(*soup);
}

// Goes through the same conversion as set_cookie, so a cookie without a domain is refused here
// too, and one that covers subdomains is again named with its leading dot.
void delete_cookie(WebKitCookieManager* manager, const fw::Cookie& cookie, fw::Backend::CookieOpDone done) {
    auto soup = to_soup(cookie);
    if (!soup.has_value()) return done(Err(soup.error()));
    webkit_cookie_manager_delete_cookie(
        manager, *soup, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<fw::Backend::CookieOpDone> callback(
                static_cast<fw::Backend::CookieOpDone*>(data));
            GError* error = nullptr;
            if (!webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error)) {
                return (*callback)(Err(take_error(error)));
            }
            (*callback)({});
        },
        new fw::Backend::CookieOpDone(std::move(done)));
    soup_cookie_free(*soup);
}

}  // namespace korvane::gtk
