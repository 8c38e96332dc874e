/*
 * Answers requests to the local scheme from the embedded table. The request path is normalised
 * into a key, the key is widened to four candidates, and the first one the provider can decompress
 * becomes the response, typed by its extension. Registration creates the one provider that the
 * scheme handler shares across requests. No state changes between requests.
 */
#include "assets/local_origin.h"

#include <cctype>

#include "base/url_encoding.h"
#include "framework/app.h"

namespace korvane::assets {

namespace {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

fw::SchemeResponse plain_status(int status) {
    fw::SchemeResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    return response;
}

}  // namespace

// Decoding comes before the split, so an encoded "%2F" separates segments like a plain slash.
// "/docs//./a%20b/" loses its last slash, decodes to "/docs//./a b" and ends as "/docs/a b". A
// ".." segment is kept as ordinary text, because the key is compared with table keys and not
// resolved as a folder path.
std::string asset_key_for_path(std::string_view path) {
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded = url_detail::to_well_formed_utf8(url_detail::percent_decode(path));
    // `rest` views `decoded`, which therefore must stay alive and unchanged until the loop is
    // done.
    std::string_view rest = decoded;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) rest = "index.html";

    std::string key;
    // One extra byte for the leading slash, which `rest` no longer has.
    key.reserve(rest.size() + 1);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        key += '/';
        key += segment;
    }
    // A path of nothing but slashes and dots names no file; the shell answers it like any route.
    if (key.empty()) key = kPageShellKey;
    return key;
}

// "/today" gives "/today", "/today.html", "/today/index.html" and "/index.html". The exact key
// comes first so that a real file wins over the page fallbacks.
std::array<std::string, 4> candidate_keys(std::string_view path) {
    std::string key = asset_key_for_path(path);
    return {key, key + ".html", key + "/index.html", std::string(kPageShellKey)};
}

std::string_view content_type_for_key(std::string_view key) {
    static const struct {
        std::string_view extension;
        std::string_view type;
    } kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".wasm", "application/wasm"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".avif", "image/avif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".wav", "audio/wav"},
        {".mp3", "audio/mpeg"},
        {".txt", "text/plain; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"},
        {".sh", "text/x-shellscript; charset=utf-8"},
        {".ps1", "text/plain; charset=utf-8"},
        {".xml", "application/xml"},
    };
    // The folder part is cut off first, so a dot in a folder name is not taken for an extension:
    // "/v1.2/readme" has none.
    const std::size_t slash = key.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // The last dot counts, so "app.min.JS" is looked up as ".js". A name whose only dot is its
    // first character, such as ".html", has no extension.
    if (dot != std::string_view::npos && dot > 0) {
        const std::string extension = lower_ascii(name.substr(dot));
        for (const auto& entry : kTypes) {
            if (entry.extension == extension) return entry.type;
        }
    }
    return "application/octet-stream";
}

fw::SchemeResponse serve_local_origin(const AssetProvider& provider, const fw::SchemeRequest& request) {
    const bool head = request.method == "HEAD";
    if (request.method != "GET" && !head) {
        fw::SchemeResponse refused = plain_status(405);
        refused.headers.emplace_back("Allow", "GET, HEAD");
        return refused;
    }
    for (const std::string& key : candidate_keys(request.url.pathname())) {
        // An entry that fails to decompress is a miss too, so the search goes on to the next
        // candidate.
        std::optional<std::vector<std::uint8_t>> bytes = provider.get(key);
        if (!bytes) continue;
        fw::SchemeResponse response;
        response.status = 200;
        // The type follows the key that matched, not the requested path: "/list/inbox" answered by
        // the shell is sent as HTML.
        response.headers.emplace_back("Content-Type", std::string(content_type_for_key(key)));
        // The type is decided here from the key; the engine must not guess another from the bytes.
        response.headers.emplace_back("X-Content-Type-Options", "nosniff");
        // HEAD takes the same path as GET, decompression included, so its status and headers
        // match; only the body is left out.
        if (!head) response.body = std::move(*bytes);
        return response;
    }
    return plain_status(404);
}

void register_local_origin(fw::Builder& builder, const std::string& scheme, const EmbeddedAssetTable& table) {
    auto provider = std::make_shared<AssetProvider>(table);
    provider->setup();
    // The handler's copy of the shared pointer keeps the provider alive after this function
    // returns.
    builder.register_scheme(scheme, [provider](const fw::SchemeRequest& request) {
        return serve_local_origin(*provider, request);
    });
}

}  // namespace korvane::assets
