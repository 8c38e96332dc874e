// The self-updater's network side: the check against the configured endpoint and the download of the
// offered package, verified against the configured key before it is unpacked and installed.
// Blocking: call on a worker thread; a stop token ends a transfer promptly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "net/http_message.h"
#include "net/net_config.h"
#include "updater/update_manifest.h"

namespace korvane::updater {

struct UpdaterSettings {
    std::string endpoint;    // https URL of the manifest
    std::string public_key;  // Base64 of the whole minisign .pub file
    net::NetConfig net;      // system trust store in the product; the test CA in tests
    std::uint64_t max_package_bytes = 256ull * 1024 * 1024;
    int max_redirects = 5;
};

// Progress as the page's channel receives it: {"event":"Started","data":{"contentLength":n|null}},
// {"event":"Progress","data":{"chunkLength":n}}, {"event":"Finished"}.
using ProgressSink = std::function<void(const Json& message)>;

// The manifest when it offers a newer version than `current`, nullopt when not. Fails with a text
// containing "updater" and "not allowed" when `executable`'s folder is not writable, since the
// update could never be installed there.
Result<std::optional<UpdateManifest>> check_for_update(const UpdaterSettings& settings, const SemVer& current,
                                                       const std::filesystem::path& executable,
                                                       std::stop_token stop = {});

// Downloads the package of `manifest` (https only, capped) and verifies its signature.
Result<net::Bytes> download_update(const UpdaterSettings& settings, const UpdateManifest& manifest,
                                   const ProgressSink& progress, std::stop_token stop = {});

// Unpacks a verified package beside `executable` and installs the entry named as the executable.
Result<void> install_update(const net::Bytes& package, const std::filesystem::path& executable);

}  // namespace korvane::updater
