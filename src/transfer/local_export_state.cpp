/*
 * Holds the rules for what an export owns on disk and when that goes. A `LocalExport` carries its
 * folder as a path that is emptied whenever ownership moves on, so one object at a time removes
 * it. The sweep and the start-up clean-up work on the shared data under its lock: the first clears
 * live exports and retained folders and marks running finishes, the second deletes entries that
 * neither list names. The helpers check file names and write whole chunks.
 */
#include "transfer/local_export_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/utf8.h"
#include "desktop/missing_state.h"
#include "framework/app.h"
#include "transfer/downloads_folder.h"

namespace korvane::transfer {

namespace fs = std::filesystem;

namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The scalar value of the well-formed sequence of `length` bytes at text[i].
char32_t decode(std::string_view text, std::size_t i, std::size_t length) {
    // `char` may be signed; without the cast a byte from 0x80 up would turn negative and spoil the
    // value.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (length == 1) return byte(0);
    // The mask drops the length marker of the first byte: for C3 A9 it is 0x1F, leaving 3, and 3 *
    // 64 + 0x29 gives U+00E9. A single byte returns earlier because this mask would cut 0x41 to
    // 0x01.
    char32_t value = byte(0) & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k)
        value = (value << 6) | (byte(k) & 0x3F);
    return value;
}

void remove_folder(const fs::path& folder) {
    // An empty path is the mark of a folder released, moved on or already removed.
    if (folder.empty()) return;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace

bool write_fully(const FileOps& ops, int fd, const void* data, std::size_t size) {
    const auto* next = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t written = ops.write(fd, next, size);
        if (written < 0 && errno == EINTR) continue;
        // Zero bytes written counts as a failure too, since retrying could loop for ever. What
        // earlier rounds wrote stays in the file.
        if (written <= 0) return false;
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
    (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                            SYNC_FILE_RANGE_WRITE);
}

Result<std::string> sanitize_file_name(std::string_view name) {
    if (name.size() > kMaxLocalFileNameBytes) return Err(kLocalFileNameDenied);
    // Only these two exact names are refused; "..." and ".notes" pass.
    if (name == "." || name == "..") return Err(kLocalFileNameDenied);
    bool only_white_space = true;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t length = utf8_sequence_length(name, i);
        // A page's string is well-formed UTF-8; a byte that is not counts as an ordinary character.
        const char32_t c = length == 0 ? U'\uFFFD' : decode(name, i, length);
        // Tab and U+0085 are both control and white space, so they are refused anywhere in a name,
        // while an ordinary space is refused only when nothing else is there.
        if (is_control(c) || c == U'/' || c == U':' || c == U'\\') return Err(kLocalFileNameDenied);
        if (!is_white_space(c)) only_white_space = false;
        i += length == 0 ? 1 : length;
    }
    if (only_white_space) return Err(kLocalFileNameDenied);  // the empty name too
    return std::string(name);
}

LocalExport::~LocalExport() {
    dispose();
}

// The members start from their defaults, so the assignment's `dispose` finds no file and no
// folder.
LocalExport::LocalExport(LocalExport&& other) noexcept {
    *this = std::move(other);
}

LocalExport& LocalExport::operator=(LocalExport&& other) noexcept {
    // Without this test, a self-move would delete the export's own folder.
    if (this == &other) return *this;
    dispose();
    owner_id = std::move(other.owner_id);
    owner_label = std::move(other.owner_label);
    // The source is emptied explicitly because a moved-from path has no guaranteed value; a path
    // left there would make the source's destructor delete the folder just taken over.
    staging_folder = std::exchange(other.staging_folder, fs::path());
    name = std::move(other.name);
    started_at = other.started_at;
    generation = other.generation;
    payload_fd = std::move(other.payload_fd);
    declared_size = other.declared_size;
    bytes_written = other.bytes_written;
    download = other.download;
    return *this;
}

fs::path LocalExport::release_folder() {
    return std::exchange(staging_folder, fs::path());
}

void LocalExport::dispose() noexcept {
    // Closed before the folder goes. A second call finds an empty path and does nothing.
    payload_fd = UniqueFd(-1);
    remove_folder(std::exchange(staging_folder, fs::path()));
}

DesktopLocalAttachmentState::DesktopLocalAttachmentState(LocalExportOptions options)
    : m_options(std::move(options)) {}

DesktopLocalAttachmentState::~DesktopLocalAttachmentState() {
    cancel_all();
}

void DesktopLocalAttachmentState::cancel_all() {
    const FileOps& ops = file_ops();
    (void)m_data.with_lock([&](LocalExportData& data) {
        data.exports.clear();  // each export is disposed of as it goes
        for (const fs::path& folder : data.retained_folders)
            remove_folder(folder);
        data.retained_folders.clear();
        // A finish under way owns its export and disposes of it when it ends; what it may already
        // have put in Downloads goes now, and it can keep nothing more.
        for (auto& [_, ticket] : data.finishing) {
            // The ticket itself stays in the map: the job still looks it up and erases it when it
            // ends.
            ticket.swept->store(true);
            if (ticket.download_copy) ops.unlink(ticket.download_copy->c_str());
            // Cleared so that neither the job nor another sweep unlinks this name again.
            ticket.download_copy.reset();
        }
    });
}

void cancel_all_local_exports(const fw::App& app) {
    if (auto* state = desktop::state_if_registered<DesktopLocalAttachmentState>(app)) state->cancel_all();
}

Result<fs::path> local_exports_root(const fw::App& app) {
    Result<fs::path> local_data = app.path().app_local_data_dir();
    if (!local_data) return Err(local_data.error());
    return *local_data / kLocalExportsFolderName;
}

std::size_t remove_local_export_leftovers(const fw::App& app) {
    auto* state = desktop::state_if_registered<DesktopLocalAttachmentState>(app);
    Result<fs::path> root = local_exports_root(app);
    // Without the state, folders in use could not be told from leftovers, so nothing is touched.
    if (state == nullptr || !root) return 0;
    std::size_t removed = 0;
    if (Result<fs::path> downloads = find_downloads_folder(app))
        removed += remove_stale_hidden_copies(*downloads);
    (void)state->data().with_lock([&](LocalExportData& data) {
        // The listing is finished before anything is deleted, because changing a directory during
        // iteration leaves it unspecified what the iterator sees. A root that does not exist sets
        // `error` and gives an empty list.
        std::vector<fs::path> entries;
        std::error_code error;
        for (fs::directory_iterator entry(*root, error), end; !error && entry != end; entry.increment(error))
            entries.push_back(entry->path());
        for (const fs::path& path : entries) {
            bool in_use = false;
            // Paths are compared as written, not resolved on disk, so a staging folder must be
            // spelled from the same root as the listing.
            for (const auto& [_, live] : data.exports)
                in_use = in_use || live.staging_folder == path;
            for (const fs::path& retained : data.retained_folders)
                in_use = in_use || retained == path;
            std::error_code ignored;
            if (!in_use && fs::remove_all(path, ignored) > 0) ++removed;
        }
    });
    return removed;
}

}  // namespace korvane::transfer
