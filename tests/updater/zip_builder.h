// ZIP archives built in memory with libzip for the package tests; names are stored exactly as given,
// hostile ones included.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::updater::test {

struct Entry {
    // Passed on as a C string, so a name with an embedded NUL ends there.
    std::string name;
    std::string content;
    // When set, `content` is the path the link points to.
    bool symlink = false;
};

inline std::vector<std::uint8_t> make_zip(const std::vector<Entry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    // Closing the archive releases its own reference to the target; this extra one keeps the
    // buffer readable afterwards, until `zip_source_free` below.
    zip_source_keep(target);
    zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const auto& entry : entries) {
        // The final 0 leaves the bytes with the caller: libzip reads them at `zip_close`, so
        // `entries` must stay unchanged until then.
        zip_source_t* data = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
        zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_RAW);
        // A repeated name fails here, since no overwrite flag is given.
        EXPECT_GE(index, 0) << entry.name;
        // The Unix mode sits in the upper 16 bits: 0120777 becomes 0xA1FF0000.
        if (entry.symlink)
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
    EXPECT_EQ(zip_close(archive), 0);
    zip_source_open(target);
    zip_source_seek(target, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(target);
    zip_source_seek(target, 0, SEEK_SET);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    zip_source_read(target, bytes.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(target);
    zip_source_free(target);
    zip_error_fini(&error);
    return bytes;
}

}  // namespace korvane::updater::test
