/*
 * Assembles the migration source page around a JSON fixture and reads the two scripts that page
 * loads from the built front end. The page refers to the scripts by the same paths that
 * migration_page_script matches, so a renamed path has to change in both functions.
 */
#include "dev_migration.h"

#include <filesystem>

#include "base/atomic_file.h"

namespace korvane::devservice {

std::string migration_source_page(const std::string& fixture_json) {
    // The library is the page's first script: it takes the page's clock before anything else runs.
    // The fixture is data, not a script ("</" cannot end its element early: JSON escapes "/" as "\/").
    std::string fixture =
        fixture_json.empty() ? std::string(R"({"owner":")") + kMigrationFixtureOwner + "\"}" : fixture_json;
    // After a replacement the search resumes at the same spot, where "<\/" no longer matches, so
    // the loop moves on. A fixture string "a</b>" becomes "a<\/b>", which JSON reads back
    // unchanged.
    for (std::size_t at = fixture.find("</"); at != std::string::npos; at = fixture.find("</", at))
        fixture.replace(at, 2, "<\\/");
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Migration source</title>"
           "<script src=\"/migration-database.js\"></script>"
           "<style>body{font-family:sans-serif;margin:2em}</style></head><body><h1>Migration source</h1>"
           "<p id=\"status\">exporting</p><script id=\"fixture\" type=\"application/json\">" +
           fixture + "</script><script src=\"/migration-dev-source.js\"></script></body></html>";
}

std::optional<std::string> migration_page_script(const std::string& frontend_dir_option,
                                                 const std::string& path) {
    const std::string frontend_dir =
        frontend_dir_option.empty() ? KORVANE_DEV_FRONTEND_DIR : frontend_dir_option;
    // The request path is only compared with two fixed names and never joined to a folder. The dev
    // folder is the bundle path plus "-dev", so the option must come without a trailing slash.
    std::filesystem::path file;
    if (path == "/migration-database.js")
        file = std::filesystem::path(frontend_dir) / "migration-database.js";
    else if (path == "/migration-dev-source.js")
        file = std::filesystem::path(frontend_dir + "-dev") / "migration-dev-source.js";
    else
        return std::nullopt;
    auto body = read_file(file, 1024 * 1024);
    if (!body) return std::nullopt;
    return std::move(*body);
}

}  // namespace korvane::devservice
