// Fuzzes the URL parser: any input, alone and against fixed bases, must parse or fail without a
// crash, and a parsed URL's href must parse again to itself. The form-urlencoded codec must
// round-trip whatever it parsed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

void check_url(const korvane::Result<korvane::Url>& url) {
    if (!url) return;
    // Touch every getter so that sanitizers see them run on odd values.
    std::string all = url->protocol() + url->username() + url->password() + url->host() + url->hostname() +
                      url->port() + url->pathname() + url->search() + url->hash() + url->origin() +
                      url->without_fragment();
    require(!all.empty());
    korvane::Result<korvane::Url> again = korvane::Url::parse(url->href());
    require(again.has_value());
    require(again->href() == url->href());
    require(again->origin() == url->origin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const korvane::Url* const kBases[] = {
        new korvane::Url(*korvane::Url::parse("https://user:pw@example.com:8080/a/b/c?q#f")),
        new korvane::Url(*korvane::Url::parse("korvane://localhost/dir/page.html")),
        new korvane::Url(*korvane::Url::parse("file:///C:/dir/file")),
        new korvane::Url(*korvane::Url::parse("mailto:someone@example.com")),
    };
    std::string_view input(reinterpret_cast<const char*>(data), size);
    check_url(korvane::Url::parse(input));
    for (const korvane::Url* base : kBases)
        check_url(korvane::Url::parse(input, base));

    auto pairs = korvane::parse_form_urlencoded(input);
    require(korvane::parse_form_urlencoded(korvane::serialize_form_urlencoded(pairs)) == pairs);
    return 0;
}
