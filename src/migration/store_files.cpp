/*
 * Routes the store's system calls through one replaceable object. Callers reach it directly by
 * store_files() or through the function table, and both look up the atomic pointer at each call,
 * falling back to the plain system calls when it is null.
 */
#include "migration/store_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace korvane::migration {

namespace {

StoreFiles& real_files() {
    // Built on first use; C++ makes that initialization thread-safe.
    static StoreFiles files;
    return files;
}

std::atomic<StoreFiles*> g_installed{nullptr};

}  // namespace

int StoreFiles::open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

ssize_t StoreFiles::write(int fd, const void* data, std::size_t size) {
    return ::write(fd, data, size);
}

int StoreFiles::fsync(int fd) {
    return ::fsync(fd);
}

int StoreFiles::rename(const char* from, const char* to) {
    return ::rename(from, to);
}

int StoreFiles::close(int fd) {
    return ::close(fd);
}

int StoreFiles::unlink(const char* path) {
    return ::unlink(path);
}

int StoreFiles::ftruncate(int fd, off_t size) {
    return ::ftruncate(fd, size);
}

StoreFiles& store_files() {
    // The acquire load pairs with the release on installing, so a thread that sees the pointer
    // also sees the finished object behind it.
    StoreFiles* installed = g_installed.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : real_files();
}

const FileOps& store_file_ops() {
    // The lambdas capture nothing and ask for the layer when called, so this one table stays valid
    // across installs. Truncation has no entry and needs store_files().
    static const FileOps ops{
        [](const char* path, int flags, mode_t mode) { return store_files().open(path, flags, mode); },
        [](int fd, const void* data, std::size_t size) { return store_files().write(fd, data, size); },
        [](int fd) { return store_files().fsync(fd); },
        [](const char* from, const char* to) { return store_files().rename(from, to); },
        [](int fd) { return store_files().close(fd); },
        [](const char* path) { return store_files().unlink(path); },
    };
    return ops;
}

ScopedStoreFiles::ScopedStoreFiles(StoreFiles& files)
    : m_previous(g_installed.exchange(&files, std::memory_order_acq_rel)) {}

ScopedStoreFiles::~ScopedStoreFiles() {
    // Nested scopes must end in reverse order, or an older pointer is put back.
    g_installed.store(m_previous, std::memory_order_release);
}

}  // namespace korvane::migration
