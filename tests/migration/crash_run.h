// A whole migration run that can be interrupted at any file operation of the store and taken up
// again on the same folders, as the two pages would take it up after the program came back:
//
// - WatchedStoreFiles is a store file layer that numbers the operations that change the disk
//   (creating open, write, flush, rename, unlink, truncate), can end the process with SIGKILL before
//   a given one, and can keep, after every flush, the image of what a power loss would leave: a
//   folder's entries as they stood at its last flush, a file's bytes as they stood at its last flush.
// - CrashRunTest::drive carries the run from whatever the folders hold to a verified run, checking
//   on the way that every state file is whole, that each phase resumes or refuses as it must, that a
//   resent chunk is accepted or refused exactly as the stored bytes say, and that the staged bytes
//   are the source's.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/strict_json.h"
#include "command_fixture.h"
#include "migration/local_qualification.h"
#include "migration/store_files.h"

namespace korvane::migration::testing {

// What a power loss leaves: for each flushed folder its entries, for each flushed file its bytes.
struct DurableImage {
    struct Entry {
        bool folder = false;
        ino_t inode = 0;
    };
    std::map<std::string, std::map<std::string, Entry>> folders;
    std::map<ino_t, std::shared_ptr<const std::string>> contents;

    // Builds the image's tree of `from` at `to` (which must exist): entries a flush of their folder
    // never saw are gone, files never flushed are empty.
    void materialize(const fs::path& from, const fs::path& to) const {
        auto folder = folders.find(from.lexically_normal().string());
        if (folder == folders.end()) return;
        for (const auto& [name, entry] : folder->second) {
            if (entry.folder) {
                fs::create_directory(to / name);
                materialize(from / name, to / name);
                continue;
            }
            std::ofstream out(to / name, std::ios::binary | std::ios::trunc);
            auto bytes = contents.find(entry.inode);
            if (bytes != contents.end()) out << *bytes->second;
        }
    }
};

class WatchedStoreFiles : public StoreFiles {
public:
    enum class Images { Skip, Keep };

    // `kill_before`: the number of the operation (from 1) before which the process ends; 0 never.
    explicit WatchedStoreFiles(std::uint64_t kill_before = 0, Images images = Images::Skip)
        : m_kill_before(kill_before), m_images(images) {}

    int open(const char* path, int flags, mode_t mode) override {
        std::lock_guard lock(m_mutex);
        if ((flags & O_CREAT) != 0) count();
        int fd = StoreFiles::open(path, flags, mode);
        if (fd >= 0) m_paths[fd] = path;
        return fd;
    }
    ssize_t write(int fd, const void* data, std::size_t size) override {
        std::lock_guard lock(m_mutex);
        count();
        return StoreFiles::write(fd, data, size);
    }
    int fsync(int fd) override {
        std::lock_guard lock(m_mutex);
        count();
        int done = StoreFiles::fsync(fd);
        if (done == 0 && m_images == Images::Keep) keep_flushed(fd);
        return done;
    }
    int rename(const char* from, const char* to) override {
        std::lock_guard lock(m_mutex);
        count();
        return StoreFiles::rename(from, to);
    }
    int unlink(const char* path) override {
        std::lock_guard lock(m_mutex);
        count();
        return StoreFiles::unlink(path);
    }
    int ftruncate(int fd, off_t size) override {
        std::lock_guard lock(m_mutex);
        count();
        return StoreFiles::ftruncate(fd, size);
    }

    std::uint64_t operations() {
        std::lock_guard lock(m_mutex);
        return m_operations;
    }
    // The image after each flush, in order; a power loss between two flushes leaves the earlier one.
    std::vector<DurableImage> images() {
        std::lock_guard lock(m_mutex);
        return m_kept;
    }

private:
    void count() {
        if (++m_operations == m_kill_before) ::raise(SIGKILL);
    }

    // A flushed file keeps its bytes as they are now; a flushed folder keeps its entries.
    void keep_flushed(int fd) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return;
        if (S_ISDIR(info.st_mode)) {
            auto& entries = m_image.folders[fs::path(m_paths[fd]).lexically_normal().string()];
            entries.clear();
            for (const auto& entry : fs::directory_iterator(m_paths[fd])) {
                struct stat entry_info {};
                if (::lstat(entry.path().c_str(), &entry_info) != 0) continue;
                entries[entry.path().filename()] = {S_ISDIR(entry_info.st_mode), entry_info.st_ino};
            }
        } else {
            // The store writes its temporaries through write-only descriptors, which cannot be read
            // back: the bytes are taken through a second descriptor of the same file.
            const int reader = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
            if (reader < 0) {
                ADD_FAILURE() << "cannot read back the flushed bytes of " << m_paths[fd];
                return;
            }
            auto bytes = std::make_shared<std::string>(static_cast<std::size_t>(info.st_size), '\0');
            const bool complete =
                ::pread(reader, bytes->data(), bytes->size(), 0) == static_cast<ssize_t>(bytes->size());
            ::close(reader);
            // A flush whose bytes cannot be seen would make the image claim an empty file.
            if (!complete) {
                ADD_FAILURE() << "the flushed bytes of " << m_paths[fd] << " cannot be read back";
                return;
            }
            m_image.contents[info.st_ino] = std::move(bytes);
        }
        m_kept.push_back(m_image);
    }

    std::mutex m_mutex;
    const std::uint64_t m_kill_before;
    const Images m_images;
    std::uint64_t m_operations = 0;
    std::map<int, std::string> m_paths;
    DurableImage m_image;
    std::vector<DurableImage> m_kept;
};

// What the interruption kept of the written bytes.
enum class Loss {
    Process,   // the process ended: every byte written is still there (page cache)
    PowerLoss  // only what was flushed is there
};

class CrashRunTest : public MigrationCommandTest {
protected:
    // Starts on the given home instead of a fresh one.
    void start_on(const fs::path& home) {
        m_home = home;
        start();
    }

    static const std::vector<Bytes>& source_blobs() {
        static const std::vector<Bytes> blobs = {Bytes{}, pattern_bytes(1, 1),
                                                 pattern_bytes(kChunkLimit + 1, 3)};
        return blobs;
    }
    static const std::string& source_manifest() {
        static const std::string text = manifest_text(kOwner, source_blobs());
        return text;
    }

    // The answer an append of `bytes` at `offset` must get from the file as it stands.
    static std::string expected_append(const fs::path& file, std::uint64_t offset, const Bytes& bytes) {
        const std::string stored = read_text(file).value_or("");
        if (offset > stored.size()) return "MIGRATION_CHUNK_GAP";
        if (offset == stored.size()) return "";
        const std::string_view rest = std::string_view(stored).substr(offset);
        // Compared as bytes: the text's chars are signed, so a plain comparison would make every
        // byte from 0x80 up a mismatch.
        if (rest.size() < bytes.size() ||
            (!bytes.empty() && std::memcmp(bytes.data(), rest.data(), bytes.size()) != 0))
            return "MIGRATION_CHUNK_CONFLICT";
        return "";
    }

    // Sends `bytes` of one staged file from offset 0 in chunks, each answer checked against the file;
    // false at the first refusal.
    static bool send_checked(const fs::path& file, const Bytes& bytes,
                             const std::function<headless::Answer(std::uint64_t, const Bytes&)>& send,
                             Loss loss) {
        std::size_t offset = 0;
        do {
            const std::size_t size = std::min<std::size_t>(kChunkLimit, bytes.size() - offset);
            const Bytes piece(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                              bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
            const std::string expected = expected_append(file, offset, piece);
            // A process that ended keeps every byte it wrote, so nothing it acknowledged is missing.
            if (loss == Loss::Process) {
                EXPECT_EQ(expected, "") << file << " at " << offset;
            }
            const headless::Answer answer = send(offset, piece);
            EXPECT_EQ(answer.error_text(), expected) << file << " at " << offset;
            if (!answer.ok()) return false;
            offset += size;
        } while (offset < bytes.size());
        return true;
    }

    // Every file the page sends, from the start; false when one was refused.
    bool send_everything(const std::string& run, Loss loss) {
        for (std::size_t id = 0; id < source_blobs().size(); ++id) {
            const auto file_id = static_cast<std::uint32_t>(id);
            if (!send_checked(
                    staging(run) / blob_file_name(file_id), source_blobs()[id],
                    [&](std::uint64_t offset, const Bytes& piece) {
                        return append(run, file_id, offset, piece);
                    },
                    loss))
                return false;
        }
        const Bytes manifest(source_manifest().begin(), source_manifest().end());
        return send_checked(
            staging(run) / kManifestPartFile, manifest,
            [&](std::uint64_t offset, const Bytes& piece) { return append_manifest(run, offset, piece); },
            loss);
    }

    // A stored chunk is never rewritten and a skipped one is never filled: a changed resend of bytes
    // already there conflicts, a chunk past the end is a gap.
    void probe_stored_chunks(const std::string& run) {
        const fs::path file = staging(run) / blob_file_name(2);
        const std::uint64_t size = read_text(file).value_or("").size();
        Bytes changed = pattern_bytes(std::min<std::uint64_t>(size, 16), 3);
        if (!changed.empty()) {
            changed[0] ^= 0xff;
            EXPECT_EQ(append(run, 2, 0, changed).error_text(), "MIGRATION_CHUNK_CONFLICT");
        }
        EXPECT_EQ(append(run, 2, size + 1, Bytes{1}).error_text(), "MIGRATION_CHUNK_GAP");
    }

    // Each state file that exists is one whole JSON record.
    void expect_state_files_whole() {
        for (std::string_view name : {kPendingFile, kQualificationFile, kActivatedFile}) {
            const std::optional<std::string> text = read_text(m_root / name);
            if (text) {
                EXPECT_TRUE(parse_strict_json(*text, RepeatedKeys::RefusedAtTop).has_value())
                    << name << ": " << *text;
            }
        }
        std::error_code error;
        for (fs::directory_iterator run(m_root / kStagingFolder, error), end; !error && run != end;
             run.increment(error)) {
            const std::optional<std::string> text = read_text(run->path() / kManifestDescriptorFile);
            if (text) {
                EXPECT_EQ(parse_strict_json(*text, RepeatedKeys::LastWins).value_or(Json()),
                          descriptor_of(source_manifest()))
                    << run->path();
            }
        }
    }

    // The staged files hold exactly the source's bytes.
    void expect_staged_as_sent(const std::string& run) {
        for (std::size_t id = 0; id < source_blobs().size(); ++id) {
            const std::optional<std::string> text =
                read_text(staging(run) / blob_file_name(static_cast<std::uint32_t>(id)));
            ASSERT_TRUE(text) << "blob " << id;
            EXPECT_EQ(sha256_hex(*text), hex_of(source_blobs()[id])) << "blob " << id;
        }
        EXPECT_EQ(sha256_hex(read_text(staging(run) / kManifestFile).value_or("")),
                  sha256_hex(source_manifest()));
    }

    void restart_through(const char* label, const char* command, const std::string& run) {
        auto answer = m_harness->invoke(label, std::nullopt, command, Json{{"runId", run}}.dump());
        ASSERT_TRUE(m_harness->wait_for_exit().has_value());
        EXPECT_EQ(headless::wait_for(answer)->kind, headless::Answer::Kind::Unanswered);
        start();
    }

    // The target page's read-back: every staged byte through the read commands, against the source.
    void read_back(const std::string& run) {
        EXPECT_EQ(target("desktop_migration_read_manifest", Json{{"runId", run}}).value(),
                  descriptor_of(source_manifest()));
        for (std::size_t id = 0; id < source_blobs().size(); ++id) {
            const Json chunks = blob_entry(id, source_blobs()[id])["chunks"];
            Bytes restored;
            for (const Json& piece : chunks) {
                const headless::Answer chunk =
                    target("desktop_migration_read_chunk", Json{{"runId", run},
                                                                {"fileId", id},
                                                                {"offset", piece["offset"]},
                                                                {"length", piece["size"]}});
                ASSERT_TRUE(chunk.ok()) << id << ": " << chunk.error_text();
                const Bytes bytes = chunk.value().get<Bytes>();
                restored.insert(restored.end(), bytes.begin(), bytes.end());
            }
            EXPECT_EQ(hex_of(restored), hex_of(source_blobs()[id])) << id;
        }
    }

    // Carries the run from what the folders hold to its verified end, as the pages would after a
    // start; answers the run's id.
    std::string drive(Loss loss) {
        expect_state_files_whole();
        std::optional<Json> pending = pending_file();
        std::string phase = pending ? (*pending)["phase"].get<std::string>() : "";
        std::string run = pending ? (*pending)["runId"].get<std::string>() : "";

        if (phase.empty() || phase == "exporting") {
            allow_fallback();
            open_source();
            bool sent = false;
            if (phase == "exporting") {
                probe_stored_chunks(run);
                sent = send_everything(run, loss);
            }
            if (!sent) {
                // Nothing begun, or a run whose stored bytes refuse the resend: the page begins anew.
                run = begin();
                EXPECT_TRUE(send_everything(run, loss));
            }
            const headless::Answer staged = stage(run, descriptor_of(source_manifest()));
            EXPECT_TRUE(staged.ok()) << staged.error_text();
            restart_through(kSource, "desktop_migration_source_restart", run);
            phase = "staged";
        } else if (phase == "staged") {
            // The source page may stage again; nothing changes.
            allow_fallback();
            open_source();
            EXPECT_TRUE(stage(run, descriptor_of(source_manifest())).ok());
        }
        if (phase != "exporting") expect_staged_as_sent(run);

        if (phase == "staged") {
            open_target();
            read_back(run);
            const headless::Answer imported = target("desktop_migration_imported", Json{{"runId", run}});
            EXPECT_TRUE(imported.ok()) << imported.error_text();
            restart_through(kTarget, "desktop_migration_restart", run);
            phase = "imported";
        } else {
            open_target();
            // An import is marked once; after it the run only goes forward.
            EXPECT_EQ(target("desktop_migration_imported", Json{{"runId", run}}).error_text(),
                      "MIGRATION_PHASE_INVALID");
        }

        // A run found imported already has its target window open from the check above.
        if (!app().get_webview_window(kTarget)) open_target();
        const headless::Answer verified = target("desktop_migration_verified", Json{{"runId", run}});
        EXPECT_TRUE(verified.ok()) << verified.error_text();
        expect_verified(run);
        return run;
    }

    void expect_verified(const std::string& run) {
        expect_state_files_whole();
        const std::optional<Json> pending = pending_file();
        ASSERT_TRUE(pending);
        EXPECT_EQ((*pending)["phase"], "verified");
        EXPECT_EQ((*pending)["runId"], run);
        EXPECT_EQ(read_text(m_root / kActivatedFile), R"({"schemaVersion":1,"runId":")" + run + R"("})");
        EXPECT_EQ(
            read_text(m_root / kQualificationFile),
            valid_qualification(kOwner, desktop::service_origin(app()), session_of(kOwner), run).dump());
        expect_staged_as_sent(run);
    }
};

}  // namespace korvane::migration::testing
