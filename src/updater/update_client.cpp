/*
 * Carries an update from the manifest request to the replaced executable, in three steps run in
 * order. The check fetches and parses the manifest and answers only a newer version; the download
 * takes that manifest, tests its signature's shape and named version, fetches the package into
 * memory and verifies it; the install unpacks it in a staging folder beside the program and swaps
 * the executable. Both transfers go through one GET helper. No state is kept between steps, and
 * the install does not verify the bytes again, so it must be given only what the download
 * returned.
 */
#include "updater/update_client.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "base/input_limits.h"
#include "net/http_client.h"
#include "updater/minisign.h"
#include "updater/package.h"

namespace korvane::updater {
namespace {

bool is_https(std::string_view url) {
    if (url.size() < 8) return false;
    std::string scheme(url.substr(0, 8));
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "https://";
}

// GET with redirects followed only to https URLs, at most settings.max_redirects of them.
Result<net::Response> get(const UpdaterSettings& settings, std::string url, std::uint64_t cap,
                          net::OperationTimeouts timeouts, std::stop_token stop) {
    auto client = net::HttpClient::create(settings.net, timeouts);
    if (!client) return Err("updater: the network client cannot start: " + client.error().detail);
    for (int redirects = 0;; ++redirects) {
        // Checked on each round, not just the first, so a redirect target passes the same test as
        // the configured URL.
        if (!is_https(url)) return Err("updater: only https URLs are allowed: " + clip_quoted_input(url));
        net::Request request;
        request.url = url;
        request.response_body_cap = cap;
        auto response = client->send(std::move(request), stop);
        if (!response) return Err("updater: the request failed: " + response.error().detail);
        int status = response->status();
        // 304 is no redirect to another URL, so it falls through to the refusal of whatever is not
        // 200.
        if (status >= 300 && status < 400 && status != 304) {
            auto location = net::first_header(response->headers(), "location");
            if (!location) return Err("updater: a redirect without a location");
            // With max_redirects at 5, the redirects answered in rounds 0 to 4 are followed and a
            // sixth is refused, so at most six requests are sent.
            if (redirects >= settings.max_redirects) return Err("updater: too many redirects");
            // Only absolute https targets: a relative or plain-http one is refused by the check above.
            url = std::string(*location);
            continue;
        }
        if (status != 200) return Err("updater: the server answered " + std::to_string(status));
        return std::move(*response);
    }
}

}  // namespace

Result<std::optional<UpdateManifest>> check_for_update(const UpdaterSettings& settings, const SemVer& current,
                                                       const std::filesystem::path& executable,
                                                       std::stop_token stop) {
    if (::access(executable.parent_path().c_str(), W_OK) != 0)
        return Err("updater: updating is not allowed: the program's folder is not writable");
    auto response = get(settings, settings.endpoint, kMaxManifestBytes, settings.net.timeouts.bridge, stop);
    if (!response) return Err(response.error());
    auto body = response->read_to_end(stop);
    if (!body) return Err("updater: the manifest could not be read");
    auto manifest =
        parse_update_manifest(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (!manifest) return Err("updater: " + manifest.error());
    // An empty optional is a success that means "nothing newer"; errors stay reserved for a check
    // that could not be made.
    if (!offers_newer(*manifest, current)) return std::optional<UpdateManifest>();
    return std::optional<UpdateManifest>(std::move(*manifest));
}

Result<net::Bytes> download_update(const UpdaterSettings& settings, const UpdateManifest& manifest,
                                   const ProgressSink& progress, std::stop_token stop) {
    // The signature and key are checked for shape before a byte is downloaded.
    auto key = decode_minisign_public_key(settings.public_key);
    if (!key) return Err(key.error());
    auto signature = decode_minisign_signature(manifest.signature);
    if (!signature) return Err(signature.error());
    // The signature must be made for the offered version. Its trusted comment is taken as it stands
    // here, before any byte is downloaded; the verification after the download proves it unaltered.
    if (auto version = check_signed_version(manifest, signature->trusted_comment); !version)
        return Err(version.error());
    auto response =
        get(settings, manifest.url, settings.max_package_bytes, settings.net.timeouts.download, stop);
    if (!response) return Err(response.error());
    auto length = response->content_length();
    // An early refusal by the declared length. The length may be absent, so the cap given to the
    // request still bounds what is really read.
    if (length && *length > settings.max_package_bytes) return Err("updater: the package is too large");
    if (progress)
        progress(Json{{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json()}}}});
    net::Bytes package;
    while (true) {
        // read_into appends to the package, so the chunk is the growth: 1000 bytes before and 5000
        // after report a chunkLength of 4000.
        std::size_t before = package.size();
        auto more = response->read_into(package, stop);
        if (!more) {
            if (more.error().kind == net::NetErrorKind::CapExceeded)
                return Err("updater: the package is too large");
            return Err("updater: the download failed: " + more.error().detail);
        }
        if (package.size() > before && progress)
            progress(Json{{"event", "Progress"}, {"data", {{"chunkLength", package.size() - before}}}});
        if (!*more) break;
    }
    // Sent once the last byte is in but before the signature is verified, so a listener may see
    // "Finished" and still get an error.
    if (progress) progress(Json{{"event", "Finished"}});
    auto verdict = verify_minisign(*key, *signature, package);
    if (!verdict) return Err(verdict.error());
    return package;
}

Result<void> install_update(const net::Bytes& package, const std::filesystem::path& executable) {
    const std::filesystem::path folder = executable.parent_path();
    std::string pattern = (folder / (std::string(kStagingFolderPrefix) + "XXXXXX")).string();
    // mkdtemp writes the chosen characters over XXXXXX in place, so the pattern holds the real
    // folder name only after this call.
    if (::mkdtemp(pattern.data()) == nullptr)
        return Err("updater: installing is not allowed: the program's folder is not writable");
    const std::filesystem::path staging = pattern;
    // Run at once as a lambda so that each early return inside still reaches the removal of the
    // staging folder below.
    auto result = [&]() -> Result<void> {
        auto unpacked = unpack_package(package, staging);
        if (!unpacked) return unpacked;
        // The executable must lie at the top level of the archive under the installed file's own
        // name: for /opt/app/tool the entry is "tool".
        const auto replacement = staging / executable.filename();
        if (!std::filesystem::is_regular_file(replacement))
            return Err("updater: the package holds no " + executable.filename().string());
        return install_executable(replacement, executable);
    }();
    std::error_code ignored;
    // A failed cleanup does not change the outcome; a folder left behind keeps the prefix that
    // remove_update_leftovers looks for.
    std::filesystem::remove_all(staging, ignored);
    return result;
}

}  // namespace korvane::updater
