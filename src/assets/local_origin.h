// The app's own local origin "<local scheme>://localhost": every request is answered from the
// embedded asset table. A request path names a key; a path that names no file falls back to the
// same path as a page (".html"), as a folder ("/index.html"), and finally to the page shell
// "/index.html", so every client-side route of the front end ("/today", "/list/inbox") and every
// script the shell does not have gets the shell, which routes on the client.
//
// Pure functions except the registration; the handler runs where the framework calls schemes (the
// main thread) and only reads the constant table.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "assets/asset_provider.h"
#include "framework/fwd.h"
#include "framework/scheme.h"

namespace korvane::assets {

inline constexpr std::string_view kPageShellKey = "/index.html";

// The key a request path names: one trailing "/" dropped, percent-decoded (ill-formed UTF-8 replaced
// with U+FFFD), one leading "/" dropped, empty segments and "." segments dropped, an empty path taken
// as "index.html", then "/" before the segments joined by "/".
std::string asset_key_for_path(std::string_view path);

// The keys tried for a request path, in order: the key, the key + ".html", the key + "/index.html",
// and the page shell.
std::array<std::string, 4> candidate_keys(std::string_view path);

// The Content-Type of a served key, from its extension (ASCII letters compared without case);
// "application/octet-stream" for an unknown one.
std::string_view content_type_for_key(std::string_view key);

// The answer to one request: GET or HEAD of the first candidate the provider has (200, its content
// type, no content-security policy); 404 when all four miss; 405 for every other method.
fw::SchemeResponse serve_local_origin(const AssetProvider& provider, const fw::SchemeRequest& request);

// Serves the local origin on `scheme` from `table` (a table that lives as long as the program).
void register_local_origin(fw::Builder& builder, const std::string& scheme, const EmbeddedAssetTable& table);

}  // namespace korvane::assets
