// The migration store: the folder "desktop-offline" through which a migration run passes, and the
// file primitives every migration command is built from.
//
// Layout below the root: "pending.json", "qualification.json", "activated.json" and
// "staging/<run id>/" holding "blob-<n>.bin", "manifest.part", "manifest.json" and
// "manifest-descriptor.json". Nothing creates the root on its own; it appears with the first file.
//
// Thread: any. The primitives take no locks; the commands that touch a staging folder or
// "pending.json" serialise through the migration run lock. The only shared value here is the
// process-wide counter that names the temporary files of atomic writes. Every create, write, flush,
// rename and unlink of the primitives goes through the installed file layer (store_files.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/result.h"
#include "framework/answer_bytes.h"

namespace korvane::migration {

namespace fs = std::filesystem;

// Chunks stay this small in both directions so that no IPC message or buffer grows with the size of
// the account's data.
inline constexpr std::uint64_t kChunkLimit = 262'144;

inline constexpr std::string_view kStoreFolder = "desktop-offline";
inline constexpr std::string_view kStagingFolder = "staging";
inline constexpr std::string_view kPendingFile = "pending.json";
inline constexpr std::string_view kQualificationFile = "qualification.json";
inline constexpr std::string_view kActivatedFile = "activated.json";
inline constexpr std::string_view kManifestPartFile = "manifest.part";
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kManifestDescriptorFile = "manifest-descriptor.json";

// "blob-" + decimal file id + ".bin".
std::string blob_file_name(std::uint32_t file_id);

// The store's root below the framework's per-user data folder. `app_data_dir` is what the framework
// answered; its failure becomes "MIGRATION_STORAGE_UNAVAILABLE". Creates nothing.
Result<fs::path> migration_storage_root(const Result<fs::path>& app_data_dir);

// Exactly 32 ASCII hexadecimal digits, either case.
bool is_run_id(std::string_view text);

// root / "staging" / run id, or "MIGRATION_INVALID_RUN". Creates nothing.
Result<fs::path> migration_staging_dir(const fs::path& root, std::string_view run_id);

// Creates `folder` with every missing ancestor and flushes the parent of each folder it created, so
// that a folder the store goes on to fill survives a power loss. False when a folder cannot be
// created or a parent cannot be flushed.
bool create_folders_durably(const fs::path& folder);

// Replaces `target` with the compact serialization of `value` so that a reader sees either the old
// or the new content, then flushes the parent folder so the rename survives a power loss (a parent
// it has to create is made durable first, see create_folders_durably). Errors:
// "MIGRATION_INVALID_PATH", "MIGRATION_STORAGE_UNAVAILABLE", "MIGRATION_SERIALIZE_FAILED",
// "MIGRATION_WRITE_FAILED" (the last also when only the folder flush failed; the new content is then
// already in place).
Result<void> write_json_atomic(const fs::path& target, const Json& value);
// The same through the given system calls; tests replace one of them to make that step fail.
Result<void> write_json_atomic(const fs::path& target, const Json& value, const FileOps& ops);

// The temporary sibling the next atomic write of `target` would use with counter value `counter`:
// the target's name with its extension replaced by ".<pid>.<counter>.tmp".
fs::path atomic_temp_path(const fs::path& target, std::uint64_t counter);

// The counter value the next atomic write will draw (the process's first write draws 0).
std::uint64_t next_atomic_write_counter();

// Removes the stale temporaries of atomic writes below `root` (no process of their id runs, unchanged
// for an hour: remove_stale_temp_files): those of "pending.json", "qualification.json" and
// "activated.json" in the root, and of the two manifest files in each run's staging folder. Staged
// chunks and every other name stay. For the holder of the single instance only. Answers how many
// files went.
std::size_t remove_stale_temp_files(const fs::path& root);

// Appends one checksummed chunk at `offset`. A chunk resent with the same bytes at the same offset
// succeeds without writing; stored bytes are never rewritten or truncated. An append whose write or
// flush fails cuts the file back to the size it had before, so a resend of the same chunk after a
// full disk goes through; only a crash in the middle of the write leaves a partial tail. Errors:
// "MIGRATION_CHUNK_INVALID", "MIGRATION_WRITE_FAILED", "MIGRATION_READ_FAILED",
// "MIGRATION_CHUNK_GAP", "MIGRATION_CHUNK_CONFLICT".
Result<void> append_staged_chunk(const fs::path& file, std::uint64_t offset,
                                 std::span<const std::uint8_t> bytes, std::string_view checksum);
// The same with the given write and flush calls; tests replace one of them to make that step fail.
Result<void> append_staged_chunk(const fs::path& file, std::uint64_t offset,
                                 std::span<const std::uint8_t> bytes, std::string_view checksum,
                                 const FileOps& ops);

// Exactly `length` bytes from `offset`, written straight into the answer's memory. Errors:
// "MIGRATION_CHUNK_INVALID", "MIGRATION_READ_FAILED".
Result<fw::AnswerBytes> read_staged_chunk(const fs::path& file, std::uint64_t offset, std::uint64_t length);

// The whole text of a staged manifest once it is shown to be what its descriptor says: exactly `size`
// bytes ("MIGRATION_MANIFEST_SIZE" otherwise, before anything is read) whose SHA-256 is `sha256`
// ("MIGRATION_MANIFEST_HASH_MISMATCH"). Read front to back in pieces of kChunkLimit bytes, hashed as
// it is read. A file that cannot be opened, sized or read, or that is too large to be held in memory:
// "MIGRATION_READ_FAILED".
Result<std::string> read_staged_manifest(const fs::path& file, std::uint64_t size, std::string_view sha256);

enum class FlushOutcome { Flushed, Failed };

// Opens a folder for reading and flushes it, so renames and deletions inside it are durable.
FlushOutcome flush_folder(const fs::path& folder);

// A file "exists" for the store when its metadata can be read.
bool file_exists(const fs::path& path);

enum class RemoveOutcome { Removed, Failed };

// Deletes a file when it exists; a missing file counts as removed. Never removes a folder.
RemoveOutcome remove_file_if_present(const fs::path& path);

}  // namespace korvane::migration
