// A fresh application data folder per test, and a MigrationHost that points the migration store
// into it, answers a settable service origin and counts identity-revoked broadcasts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "folder_reading.h"
#include "migration/migration_host.h"
#include "migration/migration_store.h"
#include "support/temp_folder.h"

namespace korvane::migration::testing {

namespace fs = std::filesystem;

inline constexpr const char* kOrigin = "https://app.korvane.example";

class StoreTest : public ::testing::Test, protected FolderReading {
protected:
    void SetUp() override {
        m_data_dir = m_folder.emplace("korvane-migration").path();
        m_root = m_data_dir / "desktop-offline";
        m_host.app_data_dir = [this]() -> Result<fs::path> {
            if (!m_data_dir_available) return Err("no data folder");
            return m_data_dir;
        };
        m_host.service_origin = [this] { return m_origin; };
        m_host.broadcast_identity_revoked = [this] { ++m_broadcasts; };
    }
    void TearDown() override { m_folder.reset(); }

    static void write_text(const fs::path& path, std::string_view text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    // Makes the next atomic write of `target` fail at the exclusive creation of its temporary file.
    static void block_next_atomic_write(const fs::path& target) {
        write_text(atomic_temp_path(target, next_atomic_write_counter()), "");
    }

    std::optional<test::TempFolder> m_folder;
    fs::path m_data_dir;
    fs::path m_root;
    bool m_data_dir_available = true;
    std::string m_origin = kOrigin;
    int m_broadcasts = 0;
    MigrationHost m_host;
};

}  // namespace korvane::migration::testing
