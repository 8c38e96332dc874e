// Putting a finished export into the user's Downloads folder under a name that is free there.
//
// The folder is the one the XDG user-dirs rules give (XDG_DOWNLOAD_DIR of user-dirs.dirs in the
// configuration folder, else ~/Downloads), and it must exist: the program does not make a Downloads
// folder the user does not have. A name is taken by creating the file exclusively, so a file that is
// there already, or that someone else creates between two attempts, is never overwritten; the
// candidates are the name itself and then "stem (n).ext" for n from 1 to 9,999. Nothing partial stays
// behind: a copy that fails removes the file it created.
//
// Threads: any but the main thread (blocking file I/O of up to 1 GiB).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/result.h"

namespace korvane::fw {
class App;
}

namespace korvane::transfer {

inline constexpr unsigned kDownloadNameCandidates = 10'000;

// The user's Downloads folder, or "DESKTOP_LOCAL_FILE_DOWNLOADS_UNAVAILABLE" when it cannot be
// determined or is not a folder.
Result<std::filesystem::path> find_downloads_folder(const fw::App& app);

// Candidate `n` of `name`: the name itself for 0, else the stem, " (n)" and, when the name has one,
// "." and its extension. The extension follows the last "." unless that dot starts the name
// (".profile" has none); a final "." is an empty extension that stays ("notes." gives "notes (1).").
std::string download_name_candidate(std::string_view name, unsigned n);

// What the finish learns, and may refuse, while the copy goes on. An error from either ends the copy
// and is the answer; the file created in Downloads is then no longer the copy's to remove once
// `created` has accepted it (the finish's ticket removes it).
struct CopyWatch {
    // The new file exists (empty) in Downloads.
    std::function<Result<void>(const std::filesystem::path& created)> created;
    // `copied` bytes are in the new file so far.
    std::function<Result<void>(std::uint64_t copied)> progress;
    // The copy failed after `created` accepted the file: remove it unless that already happened.
    std::function<void()> discard;
};

// Checks `name` again, takes the first free candidate in `downloads` by exclusive creation, copies
// `staged` into it and flushes it to disk. Answers the new file's path, or
// "DESKTOP_LOCAL_FILE_NAME_DENIED", "DESKTOP_LOCAL_FILE_WRITE_FAILED" (creating, copying or flushing;
// the new file is removed), "DESKTOP_LOCAL_FILE_NAME_EXHAUSTED" (all 10,000 candidates exist), or an
// error of the watch.
Result<std::filesystem::path> unique_download_name(const std::filesystem::path& staged,
                                                   const std::filesystem::path& downloads,
                                                   std::string_view name, const FileOps& ops,
                                                   const CopyWatch& watch);

}  // namespace korvane::transfer
