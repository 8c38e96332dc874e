/*
 * Turns a fully staged export into a file in Downloads or a file opened in place. The command
 * wraps the job so that exceptions become an answer; the job checks the caller, waits for its
 * turn, moves the export out of the shared state under a numbered ticket, checks and renames the
 * payload, then follows the export's `download` flag. The ticket is where job and sweep meet: its
 * copy path is read and changed only under the state's lock, so a file in Downloads is settled by
 * whichever of the two comes first.
 */
#include "transfer/local_export_finish.h"

#include <sys/stat.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "base/diagnostics.h"
#include "desktop/http_context.h"
#include "desktop/missing_state.h"
#include "transfer/downloads_folder.h"

namespace korvane::transfer {

namespace fs = std::filesystem;

namespace {

// The export a finish has taken out, with its ticket. When it goes, the ticket is handed back: a copy
// in Downloads that the finish did not keep is removed, and the export is disposed of unless its
// folder was retained.
class TakenExport {
public:
    TakenExport(DesktopLocalAttachmentState& state, LocalExport taken, std::uint64_t ticket,
                std::shared_ptr<std::atomic<bool>> swept)
        : m_state(state), m_export(std::move(taken)), m_ticket(ticket), m_swept(std::move(swept)) {}
    TakenExport(const TakenExport&) = delete;
    TakenExport& operator=(const TakenExport&) = delete;
    // The body gives the ticket back under the lock; `m_export` is destroyed after the body, so
    // the staging folder is removed without the lock.
    ~TakenExport() {
        const FileOps& ops = m_state.file_ops();
        (void)m_state.data().with_lock([&](LocalExportData& data) {
            auto ticket = data.finishing.find(m_ticket);
            if (ticket == data.finishing.end()) return;
            // A path still recorded here was settled by neither `keep_copy` nor `discard_copy`,
            // for instance because an exception ended the job in between.
            if (ticket->second.download_copy) ops.unlink(ticket->second.download_copy->c_str());
            data.finishing.erase(ticket);
        });
    }

    LocalExport& get() { return m_export; }
    // Reads the shared flag without the lock, cheap enough for every block of a copy. A false
    // answer may be out of date at once, so `record_copy` and `keep_copy` look again under the
    // lock.
    bool swept() const { return m_swept->load(); }

    // The copy exists in Downloads: from now on a sweep removes it. Refused, and the file removed
    // at once, when a sweep has come first.
    Result<void> record_copy(const fs::path& created) {
        // Testing the flag and recording the path happen under one lock: a sweep either came
        // before and is seen here, or comes later and finds the path. Between two separate locks
        // it could miss the file.
        return with_ticket([&](FinishTicket& ticket, LocalExportData&) -> Result<void> {
            if (ticket.swept->load()) {
                m_state.file_ops().unlink(created.c_str());
                return Err(kLocalFileIdentityChanged);
            }
            ticket.download_copy = created;
            return {};
        });
    }
    // The copy failed: removes it unless a sweep already has.
    void discard_copy() {
        (void)with_ticket([&](FinishTicket& ticket, LocalExportData&) -> Result<void> {
            if (ticket.download_copy) m_state.file_ops().unlink(ticket.download_copy->c_str());
            // Forgetting the path keeps the destructor or a later sweep from unlinking the same
            // name again, when another file may bear it.
            ticket.download_copy.reset();
            return {};
        });
    }
    // Keeps the copy for the user when `identity_holds` and no sweep came first; else removes it.
    Result<void> keep_copy(bool identity_holds) {
        return with_ticket([&](FinishTicket& ticket, LocalExportData&) -> Result<void> {
            if (ticket.swept->load()) return Err(kLocalFileIdentityChanged);  // the sweep removed it
            if (!identity_holds) {
                if (ticket.download_copy) m_state.file_ops().unlink(ticket.download_copy->c_str());
                ticket.download_copy.reset();
                return Err(kLocalFileIdentityChanged);
            }
            // Clearing the path is what keeps the file: neither a sweep nor the destructor then
            // has anything to unlink.
            ticket.download_copy.reset();
            return {};
        });
    }
    // Moves the staging folder to the retained folders, unless a sweep came first (the export is then
    // disposed of like any other: the sweep removes what it retains).
    void retain_folder() {
        (void)with_ticket([&](FinishTicket& ticket, LocalExportData& data) -> Result<void> {
            // Releasing empties the export's own folder path, so its disposal removes nothing.
            // After a sweep the path stays where it is and the folder goes with this object.
            if (!ticket.swept->load()) data.retained_folders.push_back(m_export.release_folder());
            return {};
        });
    }

private:
    // Looks the ticket up by number on each call and runs `fn` under the lock; a poisoned lock or
    // an unknown ticket answers the state error without running it. `fn` must not keep the
    // references it is given.
    template <typename Fn>
    Result<void> with_ticket(Fn&& fn) {
        return m_state.data().with_lock_or(kLocalFileStateFailed, [&](LocalExportData& data) -> Result<void> {
            auto ticket = data.finishing.find(m_ticket);
            if (ticket == data.finishing.end()) return Err(kLocalFileStateFailed);
            return fn(ticket->second, data);
        });
    }

    // A reference, used again by the destructor: the state must outlive each finish.
    DesktopLocalAttachmentState& m_state;
    LocalExport m_export;
    std::uint64_t m_ticket;
    std::shared_ptr<std::atomic<bool>> m_swept;
};

// Steps 2 to 4: under the lock, find the export, check that it is the caller's and take it out.
Result<std::unique_ptr<TakenExport>> take_export(DesktopLocalAttachmentState& state, const std::string& id,
                                                 const std::string& owner_id, const std::string& label,
                                                 std::uint64_t generation) {
    return state.data().with_lock_or(
        kLocalFileStateFailed, [&](LocalExportData& data) -> Result<std::unique_ptr<TakenExport>> {
            auto found = data.exports.find(id);
            if (found == data.exports.end()) return Err(kLocalFileMissing);
            // Checked before anything is moved, so a call from another owner, window or generation
            // leaves the export live and untouched.
            if (!found->second.belongs_to(owner_id, label, generation)) return Err(kLocalFileIdentityChanged);
            const std::uint64_t ticket = data.next_ticket++;
            // `operator[]` creates the ticket with a fresh flag set to false; the job gets a
            // second pointer to that same flag, which is how a sweep's mark reaches it.
            FinishTicket& issued = data.finishing[ticket];
            auto taken = std::make_unique<TakenExport>(state, std::move(found->second), ticket, issued.swept);
            // The moved-from export has an empty folder path, so erasing it deletes nothing on
            // disk.
            data.exports.erase(found);
            return taken;
        });
}

// Asks the bridge afresh instead of relying on the check made at the start; an error counts the
// same as a different owner.
bool identity_holds(const fw::App& app, const fw::WindowHandle& window, std::uint64_t generation,
                    const std::string& owner_id) {
    Result<std::string> current = desktop::require_http_context(app, window, generation);
    return current && *current == owner_id;
}

Result<void> finish_download(const fw::App& app, const fw::WindowHandle& window, std::uint64_t generation,
                             DesktopLocalAttachmentState& state, TakenExport& taken, const fs::path& staged,
                             fw::TaskContext& task) {
    const fs::path downloads = TRY(find_downloads_folder(app));
    CopyWatch watch;
    watch.created = [&](const fs::path& created) { return taken.record_copy(created); };
    watch.progress = [&](std::uint64_t copied) -> Result<void> {
        // The abort is tested first and has its own code. The sweep flag is read after the
        // callback, so a sweep made inside the callback stops the copy in this same call.
        if (task.is_aborted()) return Err(kLocalFileWorkerFailed);
        if (state.options().on_copy_progress) state.options().on_copy_progress(copied);
        if (taken.swept()) return Err(kLocalFileIdentityChanged);
        return {};
    };
    watch.discard = [&] { taken.discard_copy(); };
    const fs::path copy =
        TRY(unique_download_name(staged, downloads, taken.get().name, state.file_ops(), watch));

    // The identity is worked out as an argument, before `keep_copy` takes the lock; the sweep flag
    // is then read under it. Past this line the file belongs to the user.
    TRY(taken.keep_copy(identity_holds(app, window, generation, taken.get().owner_id)));

    // The copy is already kept, so a path that cannot be resolved or shown is only logged and the
    // finish still succeeds.
    std::error_code error;
    const fs::path canonical = fs::canonical(copy, error);
    Result<void> revealed =
        error ? Result<void>(Err(error.message())) : app.reveal_item_in_dir(canonical, window);
    if (!revealed) diag_line("[desktop-local-file] reveal failed: ", revealed.error());
    return {};
}

Result<void> finish_in_place(const fw::App& app, const fw::WindowHandle& window, std::uint64_t generation,
                             DesktopLocalAttachmentState& state, TakenExport& taken, const fs::path& staged) {
    // Comes before the checks, so that a sweep made in the callback is noticed by them.
    if (state.options().before_open) state.options().before_open();
    if (!identity_holds(app, window, generation, taken.get().owner_id) || taken.swept())
        return Err(kLocalFileIdentityChanged);
    // Opening comes before retaining: when the opener fails, the folder still belongs to `taken`
    // and is removed with it.
    if (!app.open_path(staged, window)) return Err(kLocalFileOpenFailed);
    taken.retain_folder();
    return {};
}

}  // namespace

Result<fs::path> check_export_complete(const LocalExport& staged, const FileOps& ops) {
    // With 600,000 bytes declared and two chunks of 262,144 written, the count is 524,288 and the
    // export is refused; a third chunk of 75,712 completes it.
    if (staged.bytes_written != staged.declared_size) return Err(kLocalFileIncomplete);
    const fs::path payload = staged.staging_folder / kPayloadFileName;
    struct stat metadata {};
    if (::stat(payload.c_str(), &metadata) != 0) return Err(kLocalFileReadFailed);
    // The count only tells what was recorded as written; this compares it with the size the file
    // really has under its path.
    if (static_cast<std::uint64_t>(metadata.st_size) != staged.bytes_written)
        return Err(kLocalFileIncomplete);
    // Flushed before the rename, so the export's name is not given to a payload whose flush
    // failed.
    if (ops.fsync(staged.payload_fd.get()) != 0) return Err(kLocalFileWriteFailed);
    // `name` must be a single path component, as `sanitize_file_name` grants: joining an absolute
    // path would replace the folder altogether.
    const fs::path named = staged.staging_folder / staged.name;
    if (ops.rename(payload.c_str(), named.c_str()) != 0) return Err(kLocalFileWriteFailed);
    return named;
}

Result<void> finish_local_export(const fw::App& app, const fw::WindowHandle& window, std::uint64_t generation,
                                 const std::string& id, fw::TaskContext& task) {
    const std::string owner_id = TRY(desktop::require_http_context(app, window, generation));
    auto* state = desktop::state_if_registered<DesktopLocalAttachmentState>(app);
    if (state == nullptr) return Err(kLocalFileStateFailed);
    // One finish at a time; only finish jobs take this mutex, so nothing on the IPC thread waits here.
    std::lock_guard one_finish(state->finish_mutex());
    // Taken out only once the mutex is held, so an export whose finish is still queued stays live
    // and can be cancelled or swept; this call then answers that it is missing. Declared after the
    // guard, `taken` is destroyed first, and its clean-up ends before the next finish starts.
    std::unique_ptr<TakenExport> taken = TRY(take_export(*state, id, owner_id, window.label(), generation));

    const fs::path staged = TRY(check_export_complete(taken->get(), state->file_ops()));
    if (taken->get().download) return finish_download(app, window, generation, *state, *taken, staged, task);
    return finish_in_place(app, window, generation, *state, *taken, staged);
}

Result<void> desktop_local_attachment_finish(const fw::App& app, const fw::WindowHandle& window,
                                             std::uint64_t generation, const std::string& id,
                                             fw::TaskContext& task) {
    // Unwinding destroys the `TakenExport` before a handler runs, so its clean-up has already been
    // done when the error is answered.
    try {
        return finish_local_export(app, window, generation, id, task);
    } catch (const std::exception&) {
        return Err(kLocalFileWorkerFailed);
    } catch (...) {
        return Err(kLocalFileWorkerFailed);
    }
}

}  // namespace korvane::transfer
