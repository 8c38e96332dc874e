// The application's folders, by the XDG base-directory rules. Any thread.
//   config:     $XDG_CONFIG_HOME/<identifier>, else $HOME/.config/<identifier>
//   data:       $XDG_DATA_HOME/<identifier>, else $HOME/.local/share/<identifier>
//   local data: the data folder (XDG has no roaming/local split)
//   cache:      $XDG_CACHE_HOME/<identifier>, else $HOME/.cache/<identifier>
//   downloads:  XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (or ~/.config/user-dirs.dirs), else
//               $HOME/Downloads when it exists
// Relative XDG values are ignored, as the XDG rules say. A folder that cannot be determined (no HOME,
// no Downloads) is an error; the folders are not created here.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane::fw {

// Reads one environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup process_environment();

class PathResolver {
public:
    PathResolver(std::string identifier, EnvLookup env);

    Result<std::filesystem::path> app_config_dir() const;
    Result<std::filesystem::path> app_data_dir() const;
    Result<std::filesystem::path> app_local_data_dir() const;
    Result<std::filesystem::path> app_cache_dir() const;
    Result<std::filesystem::path> download_dir() const;
    Result<std::filesystem::path> home_dir() const;

private:
    Result<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) const;
    std::string m_identifier;
    EnvLookup m_env;
};

// The folder that a user-dirs.dirs text names as XDG_DOWNLOAD_DIR: the value of its last line
// `XDG_DOWNLOAD_DIR="..."` (blanks before the name allowed), absolute or "$HOME/..." (`home` stands in),
// with backslash escapes undone; none when no such line names one. One pass over the text.
std::optional<std::filesystem::path> user_dirs_download_folder(std::string_view text,
                                                               const std::filesystem::path& home);

}  // namespace korvane::fw
