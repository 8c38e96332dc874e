// Fuzzes the Set-Cookie parser and the cookie-date algorithm with arbitrary header values, checking
// the invariants the session layer relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/set_cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto cookie = korvane::net::parse_set_cookie(input);
    if (cookie) {
        // A parsed cookie always has a name, and nothing it carries can break a header line.
        if (cookie->name.empty()) std::abort();
        for (std::string_view text : {std::string_view(cookie->name), std::string_view(cookie->value)}) {
            for (char c : text) {
                if (c == '\r' || c == '\n' || c == ';') std::abort();
            }
        }
        if (cookie->domain && cookie->domain->empty()) std::abort();
        if (cookie->path && (cookie->path->empty() || cookie->path->front() != '/')) std::abort();
        if (cookie->deletes() != (cookie->max_age && *cookie->max_age <= 0)) std::abort();
    }
    if (auto date = korvane::net::parse_cookie_date(input)) {
        using namespace std::chrono;
        const year_month_day day{floor<days>(*date)};
        if (!day.ok() || day.year() < year(1601) || day.year() > year(9999)) std::abort();
    }
    return 0;
}
