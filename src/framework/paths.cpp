#include "framework/paths.h"
#include "base/atomic_file.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace korvane::fw {

namespace fs = std::filesystem;

EnvLookup process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

PathResolver::PathResolver(std::string identifier, EnvLookup env)
    : m_identifier(std::move(identifier)), m_env(env ? std::move(env) : process_environment()) {}

Result<fs::path> PathResolver::home_dir() const {
    auto home = m_env("HOME");
    if (!home || home->empty() || !fs::path(*home).is_absolute()) return Err("the home folder is unknown");
    return fs::path(*home);
}

Result<fs::path> PathResolver::xdg_dir(const char* variable, const char* fallback) const {
    // Relative values are invalid under the XDG rules and are ignored.
    auto value = m_env(variable);
    if (value && !value->empty() && fs::path(*value).is_absolute()) return fs::path(*value);
    auto home = home_dir();
    if (!home) return Err(home.error());
    return *home / fallback;
}

Result<fs::path> PathResolver::app_config_dir() const {
    auto base = xdg_dir("XDG_CONFIG_HOME", ".config");
    if (!base) return Err(base.error());
    return *base / m_identifier;
}

Result<fs::path> PathResolver::app_data_dir() const {
    auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
    if (!base) return Err(base.error());
    return *base / m_identifier;
}

Result<fs::path> PathResolver::app_local_data_dir() const {
    return app_data_dir();
}

Result<fs::path> PathResolver::app_cache_dir() const {
    auto base = xdg_dir("XDG_CACHE_HOME", ".cache");
    if (!base) return Err(base.error());
    return *base / m_identifier;
}

namespace {

// The folder one XDG_DOWNLOAD_DIR="..." value names: absolute, or starting with "$HOME/".
std::optional<fs::path> download_value(std::string value, const fs::path& home) {
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.pop_back();
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        unescaped += value[i];
    }
    if (unescaped.rfind("$HOME", 0) == 0) {
        std::string rest = unescaped.substr(5);
        if (rest.empty()) return home;  // "$HOME" alone means the downloads folder is disabled
        if (rest[0] != '/') return std::nullopt;
        return home / rest.substr(1);
    }
    if (!fs::path(unescaped).is_absolute()) return std::nullopt;
    return fs::path(unescaped);
}

// The file is the user's own and a few lines long; a FIFO or a huge file planted at its path is not
// it, and is treated as no configuration instead of being waited on or read into memory.
constexpr std::size_t kMaxUserDirsBytes = 64 * 1024;

std::optional<fs::path> user_dirs_download(const fs::path& file, const fs::path& home) {
    auto text = read_file(file, kMaxUserDirsBytes);
    if (!text) return std::nullopt;
    return user_dirs_download_folder(*text, home);
}

}  // namespace

// The file is a shell fragment that its readers source, so of several lines the last one counts.
std::optional<fs::path> user_dirs_download_folder(std::string_view text, const fs::path& home) {
    static constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    std::optional<fs::path> found;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos || line.substr(start, kKey.size()) != kKey) continue;
        found = download_value(std::string(line.substr(start + kKey.size())), home);
    }
    return found;
}

Result<fs::path> PathResolver::download_dir() const {
    auto home = home_dir();
    if (!home) return Err(home.error());
    auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
    if (config) {
        auto configured = user_dirs_download(*config / "user-dirs.dirs", *home);
        // The XDG rule: a download folder equal to the home folder means "not configured".
        if (configured && *configured != *home) return *configured;
    }
    std::error_code ec;
    fs::path fallback = *home / "Downloads";
    if (fs::is_directory(fallback, ec)) return fallback;
    return Err("the downloads folder is unknown");
}

}  // namespace korvane::fw
