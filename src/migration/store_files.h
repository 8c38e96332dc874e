// The file operations under the migration store: every create, write, flush, rename, folder flush
// and unlink the store's primitives make goes through the installed StoreFiles, so that a test can
// watch them in order (which writes a power loss would keep) or end the process at one of them.
//
// Owner: the process. The real layer is installed by default; ScopedStoreFiles replaces it for its
// lifetime and must be made before the store is first used on another thread and outlive every
// such use. Thread: any; a layer that is installed must itself be safe on any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "base/atomic_file.h"

namespace korvane::migration {

// The system's calls by default; a test overrides the ones it watches. The calls keep their
// system meaning: -1 and errno on failure.
class StoreFiles {
public:
    virtual ~StoreFiles() = default;
    virtual int open(const char* path, int flags, mode_t mode);
    virtual ssize_t write(int fd, const void* data, std::size_t size);
    // Flushes a file's bytes, or a folder's entries when `fd` is a folder.
    virtual int fsync(int fd);
    virtual int rename(const char* from, const char* to);
    virtual int close(int fd);
    virtual int unlink(const char* path);
    virtual int ftruncate(int fd, off_t size);
};

// The installed layer.
StoreFiles& store_files();

// The installed layer as the system-call table the store's primitives take; each entry forwards to
// whatever layer is installed when it is called.
const FileOps& store_file_ops();

// Installs `files` until it goes out of scope, then the previous layer again.
class ScopedStoreFiles {
public:
    explicit ScopedStoreFiles(StoreFiles& files);
    ~ScopedStoreFiles();
    ScopedStoreFiles(const ScopedStoreFiles&) = delete;
    ScopedStoreFiles& operator=(const ScopedStoreFiles&) = delete;

private:
    StoreFiles* m_previous;
};

}  // namespace korvane::migration
