// DesktopLocalAttachmentState: the local exports that pages of the app's own origin stage in chunks
// before a finish copies them into the Downloads folder or opens them in place. Each live export has
// its own staging folder "<app-local-data>/local-attachment-exports/<id>" holding "payload.part" while
// chunks arrive; disposing of an export removes that folder. Folders of exports opened in place are
// retained, because the opened application still reads the file, until the next cancel-all sweep or
// the next start.
//
// One lock guards the live exports, the retained folders and the finishes under way. Begin, write and
// cancel hold it for their whole step (their file work is bounded: one chunk). A finish takes its
// export out under the lock and then copies, flushes and opens without it, so the thread that
// delivers IPC never waits for a copy of up to 1 GiB, its flush or the opener. What holding the lock
// for the whole finish used to guarantee is kept by the finish's ticket: a cancel-all sweep marks
// every finish under way as swept and removes a copy one of them has made in Downloads; the finish
// then can no longer keep a copy or retain a folder, and answers "DESKTOP_LOCAL_FILE_IDENTITY_CHANGED".
// Finishes are serialised among themselves by a mutex that only their jobs take.
//
// A holder that fails leaves the lock poisoned: the commands answer "DESKTOP_LOCAL_FILE_STATE_FAILED"
// and the sweep does nothing.
//
// Threads: any. Lifetime: registered once by the application; its destruction runs the sweep.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "framework/clock.h"
#include "framework/fwd.h"

namespace korvane::transfer {

inline constexpr const char* kLocalFileNameDenied = "DESKTOP_LOCAL_FILE_NAME_DENIED";
inline constexpr const char* kLocalFileTooLarge = "DESKTOP_LOCAL_FILE_TOO_LARGE";
inline constexpr const char* kLocalFileStateFailed = "DESKTOP_LOCAL_FILE_STATE_FAILED";
inline constexpr const char* kLocalFileBusy = "DESKTOP_LOCAL_FILE_BUSY";
inline constexpr const char* kLocalFileRandomFailed = "DESKTOP_LOCAL_FILE_RANDOM_FAILED";
inline constexpr const char* kLocalFileStorageFailed = "DESKTOP_LOCAL_FILE_STORAGE_FAILED";
inline constexpr const char* kLocalFileWriteFailed = "DESKTOP_LOCAL_FILE_WRITE_FAILED";
inline constexpr const char* kLocalFileMissing = "DESKTOP_LOCAL_FILE_MISSING";
inline constexpr const char* kLocalFileIdentityChanged = "DESKTOP_LOCAL_FILE_IDENTITY_CHANGED";
inline constexpr const char* kLocalFileChunkInvalid = "DESKTOP_LOCAL_FILE_CHUNK_INVALID";
inline constexpr const char* kLocalFileIncomplete = "DESKTOP_LOCAL_FILE_INCOMPLETE";
inline constexpr const char* kLocalFileReadFailed = "DESKTOP_LOCAL_FILE_READ_FAILED";
inline constexpr const char* kLocalFileDownloadsUnavailable = "DESKTOP_LOCAL_FILE_DOWNLOADS_UNAVAILABLE";
inline constexpr const char* kLocalFileNameExhausted = "DESKTOP_LOCAL_FILE_NAME_EXHAUSTED";
inline constexpr const char* kLocalFileOpenFailed = "DESKTOP_LOCAL_FILE_OPEN_FAILED";
inline constexpr const char* kLocalFileWorkerFailed = "DESKTOP_LOCAL_FILE_WORKER_FAILED";

inline constexpr const char* kLocalExportsFolderName = "local-attachment-exports";
inline constexpr const char* kPayloadFileName = "payload.part";
inline constexpr std::uint64_t kMaxLocalExportBytes = 1'073'741'824;
inline constexpr std::size_t kMaxLocalExportChunkBytes = 262'144;
inline constexpr std::size_t kMaxLocalExports = 4;
inline constexpr std::size_t kMaxLocalFileNameBytes = 240;
inline constexpr std::chrono::seconds kLocalExportLifetime{300};

// The name unchanged, or "DESKTOP_LOCAL_FILE_NAME_DENIED" for a name of more than 240 bytes, one that
// is empty or only Unicode white space, "." or "..", or one with a control character (below U+0020,
// U+007F to U+009F), "/", ":" or "\". `name` is UTF-8 (a page's JSON string). Pure.
Result<std::string> sanitize_file_name(std::string_view name);

// Writes all `size` bytes at the file's position, going on after short writes and interruptions;
// false when a write fails.
bool write_fully(const FileOps& ops, int fd, const void* data, std::size_t size);

// Starts the writeback of `length` bytes at `offset` of the file and returns without waiting for it
// (sync_file_range): a flush that comes later then finds them written or on their way. Only a hint:
// nothing is promised until that flush, so a failure here is left for it to answer.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

// One live export. Move-only; destroying it disposes of it: the payload file is closed and the
// staging folder removed with everything in it (a failure is ignored), unless the folder was
// released to the retained folders first.
class LocalExport {
public:
    LocalExport() = default;
    ~LocalExport();
    LocalExport(LocalExport&& other) noexcept;
    LocalExport& operator=(LocalExport&& other) noexcept;
    LocalExport(const LocalExport&) = delete;
    LocalExport& operator=(const LocalExport&) = delete;

    std::string owner_id;
    std::string owner_label;
    std::filesystem::path staging_folder;  // empty once released or disposed of
    std::string name;
    fw::MonoTime started_at{};
    std::uint64_t generation = 0;
    UniqueFd payload_fd{-1};  // "payload.part", opened for writing
    std::uint64_t declared_size = 0;
    std::uint64_t bytes_written = 0;
    bool download = false;

    // Whether a later command is the export's own: the bridge is qualified for the same owner and the
    // call comes from the window and generation that began it.
    bool belongs_to(std::string_view owner, std::string_view label, std::uint64_t caller_generation) const {
        return owner == owner_id && label == owner_label && caller_generation == generation;
    }
    // Hands the staging folder over to the caller (it then survives this export's disposal).
    std::filesystem::path release_folder();

private:
    void dispose() noexcept;
};

// A finish under way, between taking its export out and its end.
struct FinishTicket {
    // Set by a cancel-all sweep; the job reads it between blocks of its copy without the lock.
    std::shared_ptr<std::atomic<bool>> swept = std::make_shared<std::atomic<bool>>(false);
    // The file the job has made in Downloads and not yet kept: a sweep removes it.
    std::optional<std::filesystem::path> download_copy;
};

struct LocalExportData {
    std::map<std::string, LocalExport> exports;
    std::vector<std::filesystem::path> retained_folders;
    std::map<std::uint64_t, FinishTicket> finishing;
    std::uint64_t next_ticket = 0;
};

// What the state works with besides the application's folders.
struct LocalExportOptions {
    // Where the export ids' 16 random bytes are read from; tests name a file that cannot be read.
    std::filesystem::path random_source = "/dev/urandom";
    // The system calls on the payload file and the copy in Downloads (create, write, flush, rename,
    // close, unlink); tests replace one to make that step fail. Null means system_file_ops().
    const FileOps* file_ops = nullptr;
    // Told the bytes copied so far after each block of a finish's copy into Downloads, on the job's
    // thread without any lock: tests act there while a copy is under way.
    std::function<void(std::uint64_t copied)> on_copy_progress;
    // Called on the job's thread without any lock when a finish that opens in place is about to check
    // the identity and hand the file to the opener: tests sweep there.
    std::function<void()> before_open;
};

class DesktopLocalAttachmentState {
public:
    explicit DesktopLocalAttachmentState(LocalExportOptions options = {});
    ~DesktopLocalAttachmentState();
    DesktopLocalAttachmentState(const DesktopLocalAttachmentState&) = delete;
    DesktopLocalAttachmentState& operator=(const DesktopLocalAttachmentState&) = delete;

    Guarded<LocalExportData>& data() { return m_data; }
    const LocalExportOptions& options() const { return m_options; }
    const FileOps& file_ops() const { return m_options.file_ops ? *m_options.file_ops : system_file_ops(); }
    // Held by a finish job for its whole run (never by the thread that delivers IPC, nor by a sweep).
    std::mutex& finish_mutex() { return m_finish_mutex; }

    // The sweep: disposes of every live export, removes every retained folder, marks every finish
    // under way as swept and removes the copies they have made in Downloads. A poisoned lock does
    // nothing.
    void cancel_all();

private:
    Guarded<LocalExportData> m_data;
    LocalExportOptions m_options;
    std::mutex m_finish_mutex;
};

// `cancel_all` of the application's state; nothing when it is not registered. Any thread; never
// waits for the main thread or for a finish.
void cancel_all_local_exports(const fw::App& app);

// "<app-local-data>/local-attachment-exports"; an error when the app-local-data folder is unknown.
Result<std::filesystem::path> local_exports_root(const fw::App& app);

// Removes what an earlier run left in "local-attachment-exports": the folders of exports opened in
// place and of exports a crash interrupted. Every entry that is neither a live export's nor a
// retained folder goes. The hidden temporaries of copies into Downloads that a crash interrupted go
// too (downloads_folder.h). Only the process that holds the single instance may call it (set-up does), so
// that the folders of another running launch are never touched. Answers how many entries went.
std::size_t remove_local_export_leftovers(const fw::App& app);

}  // namespace korvane::transfer
