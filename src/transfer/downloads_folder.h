// Putting a finished export into the user's Downloads folder under a name that is free there.
//
// The folder is the one the XDG user-dirs rules give (XDG_DOWNLOAD_DIR of user-dirs.dirs in the
// configuration folder, else ~/Downloads), and it must exist: the program does not make a Downloads
// folder the user does not have.
//
// The final name never holds a partial file: the copy is written into an unnamed file in Downloads
// (O_TMPFILE), or where the file system has none under a hidden temporary name there
// (".korvane-export.<pid>.<n>.tmp"), flushed, and only then given its name. A crash or a power cut
// during the copy therefore leaves no file that looks finished but is cut short. The name is the
// first free candidate at that moment, taken by a link or rename that never replaces: a file that is
// there already, or that someone else creates meanwhile, is never overwritten, and the next candidate
// is tried. The candidates are the name itself and then "stem (n).ext" for n from 1 to 9,999. Nothing
// partial stays behind: a copy that fails removes what it created.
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
#include "framework/fwd.h"

namespace korvane::transfer {

inline constexpr unsigned kDownloadNameCandidates = 10'000;
// The hidden temporary's prefix; the atomic writers' pattern follows it (".<pid>.<n>.tmp").
inline constexpr std::string_view kHiddenCopyPrefix = ".korvane-export";

// The user's Downloads folder, or "DESKTOP_LOCAL_FILE_DOWNLOADS_UNAVAILABLE" when it cannot be
// determined or is not a folder.
Result<std::filesystem::path> find_downloads_folder(const fw::App& app);

// Candidate `n` of `name`: the name itself for 0, else the stem, " (n)" and, when the name has one,
// "." and its extension. The extension follows the last "." unless that dot starts the name
// (".profile" has none); a final "." is an empty extension that stays ("notes." gives "notes (1).").
std::string download_name_candidate(std::string_view name, unsigned n);

// What the finish learns, and may refuse, while the copy goes on. An error from either ends the copy
// and is the answer; a file in Downloads is then no longer the copy's to remove once `created` has
// accepted it (the finish's ticket removes it).
struct CopyWatch {
    // A file of the copy now stands at `created` in Downloads: the hidden temporary (empty) when the
    // file system has no unnamed files, then the final name once the copy is complete and flushed.
    // Each call replaces the one before.
    std::function<Result<void>(const std::filesystem::path& created)> created;
    // `copied` bytes are in the new file so far.
    std::function<Result<void>(std::uint64_t copied)> progress;
    // The copy failed after `created` accepted the file: remove it unless that already happened.
    std::function<void()> discard;
};

// Checks `name` again, copies `staged` into Downloads, flushes it to disk, gives it the first free
// candidate and flushes the folder (the name then survives a power cut). Answers the new file's path,
// or "DESKTOP_LOCAL_FILE_NAME_DENIED", "DESKTOP_LOCAL_FILE_WRITE_FAILED" (creating, copying,
// flushing or naming; nothing is left),
// "DESKTOP_LOCAL_FILE_NAME_EXHAUSTED" (all 10,000 candidates exist, before the copy or after it), or
// an error of the watch.
Result<std::filesystem::path> unique_download_name(const std::filesystem::path& staged,
                                                   const std::filesystem::path& downloads,
                                                   std::string_view name, const FileOps& ops,
                                                   const CopyWatch& watch);

// Removes the hidden temporaries in `downloads` that a run which ended during a copy left (no
// process of their id runs, unchanged for an hour: remove_stale_temp_files); answers how many went.
// Only the holder of the single instance may call it.
std::size_t remove_stale_hidden_copies(const std::filesystem::path& downloads);

}  // namespace korvane::transfer
