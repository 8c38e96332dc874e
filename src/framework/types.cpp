#include "framework/types.h"

#include <utility>

namespace korvane::fw {

WebviewUrl WebviewUrl::external(Url url) {
    WebviewUrl out;
    out.m_kind = Kind::External;
    out.m_url = std::move(url);
    return out;
}

WebviewUrl WebviewUrl::app(std::string path) {
    WebviewUrl out;
    out.m_kind = Kind::App;
    out.m_path = std::move(path);
    return out;
}

Result<Url> WebviewUrl::resolve(const std::string& local_scheme) const {
    if (m_kind == Kind::External) return *m_url;
    auto base = Url::parse(local_scheme + "://localhost/");
    if (!base) return Err(base.error());
    // An app path names a file of the app's own origin, never another origin: a path that would
    // resolve elsewhere ("//host/x", "https://...") is refused.
    auto url = Url::parse(m_path, &*base);
    if (!url) return Err(url.error());
    if (url->scheme() != base->scheme() || url->host_serialized() != base->host_serialized()) {
        return Err("app path leaves the app's origin: " + m_path);
    }
    return url;
}

}  // namespace korvane::fw
