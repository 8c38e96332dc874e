// Key pairs and signatures made by the minisign tool itself (scripts/setup installs it), so the tests
// check the real file format rather than our own reading of it. Files live in a private folder.
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/files.h"
#include "support/temp_folder.h"

namespace korvane::updater::test {

using korvane::test::read_file;
using korvane::test::write_file;

// The installed "program" of the update tests: a script that prints its version, so running the
// installed path shows which version is there.
inline std::string program(std::string_view version) {
    return "#!/bin/sh\necho " + std::string(version) + "\n";
}

inline std::string base64(std::string_view bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating zero
    return text;
}

inline int run_quietly(const std::string& command) {
    return std::system((command + " </dev/null >/dev/null 2>&1").c_str());
}

inline bool minisign_installed() {
    return run_quietly("command -v minisign") == 0;
}

class MinisignTool {
public:
    // Makes a key pair without a password.
    bool make_key(const std::string& name) {
        return run_quietly("minisign -G -W -p '" + path(name + ".pub") + "' -s '" + path(name + ".key") +
                           "'") == 0;
    }
    // The .pub file's text.
    std::string public_key(const std::string& name) const { return read_file(path(name + ".pub")); }
    // The .minisig file's text of a release of `version`: `bytes` signed by key `name` with a trusted
    // comment that names the version, as the publishing side signs.
    std::string sign_release(const std::string& name, std::string_view bytes, std::string_view version,
                             bool legacy = false) {
        return sign(name, bytes, legacy, release_comment(version));
    }
    static std::string release_comment(std::string_view version) {
        return "timestamp:1 file:korvane.zip version:" + std::string(version);
    }
    // The .minisig file's text for `bytes`, signed by key `name`, prehashed unless `legacy`.
    std::string sign(const std::string& name, std::string_view bytes, bool legacy = false,
                     const std::string& trusted = "timestamp:1 file:package.zip") {
        write_file(path("message"), bytes);
        const std::string signature = path("message.minisig");
        std::filesystem::remove(signature);
        run_quietly("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + path(name + ".key") +
                    "' -x '" + signature + "' -t '" + trusted + "' -m '" + path("message") + "'");
        return read_file(signature);
    }
    std::string path(const std::string& name) const { return (m_folder.path() / name).string(); }

private:
    korvane::test::TempFolder m_folder{"korvane-minisign"};
};

}  // namespace korvane::updater::test
