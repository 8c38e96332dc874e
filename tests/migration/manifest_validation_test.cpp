/*
 * Runs the manifest check over a staging folder that really holds the blob files. A valid manifest
 * is built once as text, and nearly all tests then make one small textual edit and compare the
 * resulting code, since details such as 1 against 1.0 or a repeated member would be lost in a
 * parsed value. The fixture lays out the files again for the cases that need them missing, longer
 * or of another kind. Together the cases fix the order of the check: the whole text as JSON, then
 * versions and owner, then tables, then the blobs against their files.
 */
#include "migration/manifest_validation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/sha256.h"
#include "support/temp_folder.h"

namespace korvane::migration {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOwner = "user-7";
// The SHA-256 of no bytes at all, which the single zero-length chunk of blob 1 has to carry.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The largest chunk the check accepts: a case with 262,145 is refused.
constexpr std::size_t kChunk = 262'144;

// Written out here rather than taken from the code, so that a misspelt name there fails.
const char* const kTables[] = {
    "agentCreateApplied",
    "calendars",
    "events",
    "localAccountSwitchStash",
    "localAttachmentDeletions",
    "localSyncAccountMeta",
    "localThingArchives",
    "localThingAttachmentBlobs",
    "localThingLifecycleOps",
    "localThings",
    "localThingsSyncBase",
    "localThingsSyncMeta",
    "messages",
    "noteConflictCopies",
    "sessions",
};

// Blob 0 holds "abc", blob 1 nothing, blob 2 600,000 bytes (three chunks, the last of 75,712).
const std::string kBlob0 = "abc";
const std::string kBlob1;
// The term i * 7 alone repeats after 256 bytes, and 262,144 is a multiple of 256, so the two full
// chunks would be identical and swapping them would go unnoticed. The i / 251 term shifts the
// pattern: byte 0 is 0, while byte 262,144 is 1,044 & 0xFF = 20.
std::string blob2_bytes() {
    std::string bytes(600'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// A blob entry as the source page writes it, with `type` after `chunks` so that a test can repeat
// a member behind them.
Json blob_entry(std::uint64_t id, const std::string& bytes) {
    Json chunks = Json::array();
    std::size_t offset = 0;
    // The body runs at least once, so an empty blob still gets one chunk of offset 0 and size 0,
    // as the check refuses an empty chunk list. For 600,000 bytes the offsets are 0, 262,144 and
    // 524,288; the next, 786,432, ends the loop.
    do {
        const std::string piece = bytes.substr(offset, kChunk);
        chunks.push_back({{"offset", offset}, {"size", piece.size()}, {"sha256", sha256_hex(piece)}});
        offset += kChunk;
    } while (offset < bytes.size());
    return {{"id", id}, {"size", bytes.size()}, {"chunks", chunks}, {"type", ""}};
}

// A valid manifest of the three blobs. The members stand in the order the tests' edits rely on:
// `blobs` before `localStorage`, the owner key first there, `migrationLocale` last.
std::string valid_manifest() {
    Json tables = Json::array();
    for (const char* name : kTables) {
        // One record is enough for each table, as the check under test looks at the names and not
        // at the contents.
        tables.push_back({{"name", name},
                          {"keyPath", "id"},
                          {"autoIncrement", false},
                          {"indexes", Json::array()},
                          {"records", Json::parse(R"([{"key":["value","a"],"value":["object",[]]}])")}});
    }
    Json manifest = Json::object();
    manifest["schemaVersion"] = 1;
    manifest["databaseVersion"] = 180;
    manifest["ownerId"] = kOwner;
    manifest["tables"] = tables;
    manifest["blobs"] =
        Json::array({blob_entry(0, kBlob0), blob_entry(1, kBlob1), blob_entry(2, blob2_bytes())});
    manifest["localStorage"] = {{"korvane-local-kvthings:owner", kOwner}, {"theme", "dark"}};
    manifest["migrationLocale"] = "en";
    return manifest.dump();
}

// `text` with its one occurrence of `from` replaced by `to`.
std::string edited(std::string text, std::string_view from, std::string_view to) {
    // Requiring exactly one match keeps a case from passing on an unchanged text or on an edit
    // that landed in the wrong place. The second search starts one character after the first
    // match.
    const std::size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded and
        // the unedited text goes back to the caller.
        ADD_FAILURE() << "not exactly one occurrence of " << from;
        return text;
    }
    return text.replace(at, from.size(), to);
}

// `text` with `member` added as the manifest's last member.
std::string with_last_member(const std::string& text, std::string_view member) {
    // The member is inserted as raw text, name and all, so it may repeat an existing name; that is
    // how a case places a second "tables" or "blobs" behind the first.
    return edited(text, R"("migrationLocale":"en")",
                  std::string(R"("migrationLocale":"en",)") + std::string(member));
}

// Depth 2 gives [[]]: the number of levels equals the argument, with nothing inside the innermost
// array.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// What a case does to the staged blob files before the check.
enum class Files {
    AsListed,
    Blob1Missing,
    Blob0OneByteLonger,
    Blob1IsFolder,
    Blob1IsPipe,
    UnlistedBlobFolder
};

class ManifestValidation : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder.emplace("korvane-manifest");
        m_dir = m_folder->path();
        stage(Files::AsListed);
    }
    void TearDown() override { m_folder.reset(); }

    // The temporary stream is destroyed at the end of the statement, so the bytes are flushed and
    // the file closed before the check opens it.
    void write_blob(std::uint64_t id, const std::string& bytes) {
        std::ofstream(blob_path(id), std::ios::binary | std::ios::trunc) << bytes;
    }
    fs::path blob_path(std::uint64_t id) const { return m_dir / ("blob-" + std::to_string(id) + ".bin"); }

    // Empties the staging folder, then writes the three blob files and applies `files`.
    void stage(Files files) {
        // Starting from an empty folder matters because an earlier case may have left a folder or
        // a pipe at a blob's path: the folder could not be opened for writing, and opening the
        // pipe would wait for a reader.
        fs::remove_all(m_dir);
        fs::create_directory(m_dir);
        write_blob(0, kBlob0);
        write_blob(1, kBlob1);
        write_blob(2, blob2_bytes());
        switch (files) {
            case Files::AsListed:
                break;
            case Files::Blob1Missing:
                fs::remove(blob_path(1));
                break;
            case Files::Blob0OneByteLonger:
                // The file becomes four bytes, "abcd", while the manifest still lists three.
                write_blob(0, kBlob0 + "d");
                break;
            case Files::Blob1IsFolder:
                fs::remove(blob_path(1));
                fs::create_directory(blob_path(1));
                break;
            case Files::Blob1IsPipe:
                fs::remove(blob_path(1));
                // Opening a pipe for reading normally waits for a writer, and none comes here. The
                // case therefore also shows that the check does not hang on a file that is not a
                // regular one.
                ASSERT_EQ(::mkfifo(blob_path(1).c_str(), 0600), 0);
                break;
            case Files::UnlistedBlobFolder:
                // Blob 3 is not in the manifest, and the matching case passes: entries of the
                // folder that the manifest does not list are no reason to refuse it.
                fs::create_directory(blob_path(3));
                break;
        }
    }

    Result<ManifestSummary> validate(std::string_view text) const {
        return validate_migration_manifest(m_dir, text, kOwner);
    }

    // "" for a manifest that passes, else the code.
    std::string outcome(std::string_view text) const {
        Result<ManifestSummary> result = validate(text);
        return result ? std::string() : result.error();
    }

    std::optional<test::TempFolder> m_folder;
    fs::path m_dir;
};

TEST_F(ManifestValidation, ValidManifestAnswersItsCheckedBlobs) {
    Result<ManifestSummary> summary = validate(valid_manifest());
    ASSERT_TRUE(summary.has_value()) << summary.error();

    const std::string blob2 = blob2_bytes();
    // Each chunk is offset, size and digest. The last starts at 2 * 262,144 = 524,288, and 524,288
    // + 75,712 gives the blob's 600,000 bytes.
    ManifestSummary expected{{
        {0, 3, {{0, 3, sha256_hex(kBlob0)}}},
        {1, 0, {{0, 0, kEmptyDigest}}},
        {2,
         600'000,
         {{0, kChunk, sha256_hex(blob2.substr(0, kChunk))},
          {kChunk, kChunk, sha256_hex(blob2.substr(kChunk, kChunk))},
          {2 * kChunk, 75'712, sha256_hex(blob2.substr(2 * kChunk))}}},
    }};
    EXPECT_EQ(*summary, expected);
}

TEST_F(ManifestValidation, ManifestMembersAreCheckedAgainstTheRun) {
    const std::string valid = valid_manifest();
    // Many rows change a member's type by giving its name a new value and hanging the old value on
    // "other", as in "localStorage":[],"other":{ and so on. The text stays well-formed JSON, so
    // the code comes from the rule under test and not from a syntax error.
    static const struct {
        const char* from;
        const char* to;
        const char* code;
    } cases[] = {
        // The versions are integers written as such.
        {R"("schemaVersion":1)", R"("schemaVersion":1.0)", "MIGRATION_MANIFEST_INVALID"},
        {R"("schemaVersion":1)", R"("schemaVersion":1e0)", "MIGRATION_MANIFEST_INVALID"},
        {R"("schemaVersion":1)", R"("schemaVersion":"1")", "MIGRATION_MANIFEST_INVALID"},
        {R"("schemaVersion":1)", R"("schemaVersion":2)", "MIGRATION_MANIFEST_INVALID"},
        {R"("schemaVersion":1,)", "", "MIGRATION_MANIFEST_INVALID"},
        {R"("databaseVersion":180)", R"("databaseVersion":180.0)", "MIGRATION_MANIFEST_INVALID"},
        {R"("databaseVersion":180)", R"("databaseVersion":1.8e2)", "MIGRATION_MANIFEST_INVALID"},
        {R"("databaseVersion":180)", R"("databaseVersion":179)", "MIGRATION_MANIFEST_INVALID"},
        {R"("databaseVersion":180,)", "", "MIGRATION_MANIFEST_INVALID"},
        // The owner, in the manifest and in its local storage, is the run's, byte for byte.
        {R"("ownerId":"user-7")", R"("ownerId":"USER-7")", "MIGRATION_MANIFEST_INVALID"},
        {R"("ownerId":"user-7")", R"("ownerId":7)", "MIGRATION_MANIFEST_INVALID"},
        {R"("ownerId":"user-7",)", "", "MIGRATION_MANIFEST_INVALID"},
        {R"("korvane-local-kvthings:owner":"user-7")", R"("korvane-local-kvthings:owner":"user-8")",
         "MIGRATION_MANIFEST_INVALID"},
        {R"("korvane-local-kvthings:owner":"user-7")", R"("korvane-local-kvthings:owner":null)",
         "MIGRATION_MANIFEST_INVALID"},
        {R"("korvane-local-kvthings:owner":"user-7",)", "", "MIGRATION_MANIFEST_INVALID"},
        {R"("localStorage":{)", R"("localStorage":[],"other":{)", "MIGRATION_MANIFEST_INVALID"},
        // Escapes are read as what they stand for.
        {R"("schemaVersion":1)", R"("schem\u0061Version":1)", ""},
        {R"("ownerId":"user-7")", R"("ownerId":"user\u002d7")", ""},
        // Tables: an array naming the fifteen required stores; anything more is carried along.
        {R"("tables":[)", R"("tables":{},"other":[)", "MIGRATION_MANIFEST_INVALID"},
        {R"({"name":"sessions")", R"({"name":"session")", "MIGRATION_TABLE_MISSING"},
        {R"({"name":"sessions")", R"({"title":"sessions")", "MIGRATION_TABLE_MISSING"},
        {R"({"name":"sessions",)", R"("sessions",{)", "MIGRATION_TABLE_MISSING"},
        {R"("tables":[)", R"("tables":[{"name":"extra"},7,null,)", ""},
        // Blobs: absent or an array.
        {R"("blobs":[)", R"("other":[)", ""},
        {R"("blobs":[)", R"("blobs":[],"other":[)", ""},
        {R"("blobs":[)", R"("blobs":null,"other":[)", "MIGRATION_MANIFEST_INVALID"},
        {R"("blobs":[)", R"("blobs":{},"other":[)", "MIGRATION_MANIFEST_INVALID"},
        // Members the check does not know are read past.
        {R"("schemaVersion":1)", R"("x":{"schemaVersion":2,"blobs":7},"schemaVersion":1)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(outcome(edited(valid, c.from, c.to)), c.code);
    }
    // Appends an "s" to one table name at a time, which proves that all fifteen are required. The
    // closing quote belongs to the searched text: without it "localThings" would also match
    // "localThingsSyncBase" and "localThingsSyncMeta", and the edit would be rejected as
    // ambiguous.
    for (const char* name : kTables) {
        SCOPED_TRACE(name);
        const std::string member = std::string(R"({"name":")") + name;
        EXPECT_EQ(outcome(edited(valid, member + "\"", member + "s\"")), "MIGRATION_TABLE_MISSING");
    }
    // Well-formed JSON whose top value is not an object gets the same code as a broken text.
    EXPECT_EQ(outcome("[]"), "MIGRATION_MANIFEST_INVALID");
    EXPECT_EQ(outcome("1"), "MIGRATION_MANIFEST_INVALID");
}

TEST_F(ManifestValidation, BlobEntriesAreCheckedAgainstTheirFilesInOrder) {
    const std::string valid = valid_manifest();
    // These fragments repeat the member order that blob_entry writes, offset, size, sha256,
    // without which the edits would not find them.
    const std::string abc_chunk = R"({"offset":0,"size":3,"sha256":")" + sha256_hex(kBlob0) + "\"}";
    const std::string blob2_first_chunk = R"({"offset":0,"size":262144,)";
    const std::string empty_chunk = std::string(R"({"offset":0,"size":0,"sha256":")") + kEmptyDigest + "\"}";
    // The same digest in capitals, so that row fails for its letter case alone.
    const std::string upper = [] {
        std::string digest = sha256_hex(kBlob0);
        for (char& c : digest)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return digest;
    }();
    // An empty "from" leaves the manifest as it is and changes the files alone. Of the two huge
    // sizes, 2^64 does not fit and is an invalid entry, while 2^64 - 1 fits and merely differs
    // from the file's 3 bytes. The four-byte chunk has the right digest for "abcd", so what fails
    // is reading a fourth byte from "abc". The last row cuts the blob into 2 + 0 + 1 bytes, and a
    // zero-length chunk in the middle is accepted.
    const struct {
        Files files;
        std::string from;
        std::string to;
        const char* code;
    } cases[] = {
        // The id is the entry's index, an integer without sign.
        {Files::AsListed, R"({"id":1,)", R"({"id":2,)", "MIGRATION_BLOB_INVALID"},
        {Files::AsListed, R"({"id":1,)", R"({"id":"1",)", "MIGRATION_BLOB_INVALID"},
        {Files::AsListed, R"({"id":1,)", R"({"id":1.0,)", "MIGRATION_BLOB_INVALID"},
        {Files::AsListed, R"({"id":0,)", R"({"id":-0,)", "MIGRATION_BLOB_INVALID"},
        {Files::AsListed, R"({"id":1,)", R"(7,{"id":1,)", "MIGRATION_BLOB_INVALID"},
        // The file must open, even before the entry's size is looked at.
        {Files::Blob1Missing, "", "", "MIGRATION_BLOB_MISSING"},
        {Files::Blob1Missing, R"({"id":1,"size":0)", R"({"id":1,"size":"x")", "MIGRATION_BLOB_MISSING"},
        {Files::Blob1IsFolder, "", "", "MIGRATION_BLOB_MISSING"},
        {Files::Blob1IsPipe, "", "", "MIGRATION_BLOB_MISSING"},
        {Files::UnlistedBlobFolder, "", "", ""},
        // The size is an integer without sign that fits 64 bits, and the file's size.
        {Files::AsListed, R"({"id":1,"size":0)", R"({"id":1,"size":-0)", "MIGRATION_BLOB_INVALID"},
        {Files::AsListed, R"({"id":1,"size":0)", R"({"id":1,"size":0.0)", "MIGRATION_BLOB_INVALID"},
        {Files::AsListed, R"({"id":0,"size":3)", R"({"id":0,"size":18446744073709551616)",
         "MIGRATION_BLOB_INVALID"},
        {Files::AsListed, R"({"id":0,"size":3)", R"({"id":0,"size":18446744073709551615)",
         "MIGRATION_BLOB_SIZE"},
        {Files::AsListed, R"({"id":0,"size":3)", R"({"id":0,"size":2)", "MIGRATION_BLOB_SIZE"},
        // A file longer than its entry fails before any chunk is read, however bad the chunks are.
        {Files::Blob0OneByteLonger, "", "", "MIGRATION_BLOB_SIZE"},
        {Files::Blob0OneByteLonger, abc_chunk, R"({"offset":9})", "MIGRATION_BLOB_SIZE"},
        {Files::Blob0OneByteLonger, "[" + abc_chunk + "]", "[]", "MIGRATION_BLOB_SIZE"},
        {Files::Blob0OneByteLonger, R"("chunks":[)" + abc_chunk + "],", "", "MIGRATION_BLOB_SIZE"},
        // Chunks: a non-empty array.
        {Files::AsListed, "[" + empty_chunk + "]", "[]", "MIGRATION_BLOB_INVALID"},
        {Files::AsListed, "[" + empty_chunk + "]", "{}", "MIGRATION_BLOB_INVALID"},
        {Files::AsListed, R"("chunks":[)" + empty_chunk + "],", "", "MIGRATION_BLOB_INVALID"},
        // Each chunk starts where the one before it ended.
        {Files::AsListed, R"("offset":262144)", R"("offset":300000)", "MIGRATION_CHUNK_GAP"},
        {Files::AsListed, R"("offset":262144)", R"("offset":"262144")", "MIGRATION_CHUNK_GAP"},
        {Files::AsListed, abc_chunk, R"({"size":3})", "MIGRATION_CHUNK_GAP"},
        {Files::AsListed, empty_chunk, "7", "MIGRATION_CHUNK_GAP"},
        // Each chunk is at most 262,144 bytes and carries the lowercase digest of its bytes.
        {Files::AsListed, blob2_first_chunk, R"({"offset":0,"size":262145,)", "MIGRATION_CHUNK_INVALID"},
        {Files::AsListed, R"("offset":0,"size":3,)", R"("offset":0,)", "MIGRATION_CHUNK_INVALID"},
        {Files::AsListed, sha256_hex(kBlob0), upper, "MIGRATION_CHUNK_INVALID"},
        {Files::AsListed, sha256_hex(kBlob0), sha256_hex(kBlob0).substr(1), "MIGRATION_CHUNK_INVALID"},
        {Files::AsListed, sha256_hex(kBlob0), sha256_hex("abd"), "MIGRATION_CHUNK_INVALID"},
        // Chunks that reach past the file's end cannot be read.
        {Files::AsListed, abc_chunk, R"({"offset":0,"size":4,"sha256":")" + sha256_hex("abcd") + "\"}",
         "MIGRATION_READ_FAILED"},
        // Together the chunks cover the blob exactly; how it is cut is the sender's choice.
        {Files::AsListed, abc_chunk, R"({"offset":0,"size":2,"sha256":")" + sha256_hex("ab") + "\"}",
         "MIGRATION_BLOB_SIZE"},
        {Files::AsListed, abc_chunk,
         R"({"offset":0,"size":2,"sha256":")" + sha256_hex("ab") + R"("},{"offset":2,"size":0,"sha256":")" +
             kEmptyDigest + R"("},{"offset":2,"size":1,"sha256":")" + sha256_hex("c") + "\"}",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to + " with files " + std::to_string(static_cast<int>(c.files)));
        // Laid out anew for each row, since the previous one may have changed the files.
        stage(c.files);
        EXPECT_EQ(outcome(c.from.empty() ? valid : edited(valid, c.from, c.to)), c.code);
    }
}

TEST_F(ManifestValidation, FirstFailingCheckDecidesAndTheWholeTextComesFirst) {
    const std::string valid = valid_manifest();
    // Two texts with one fault each; the table below adds a second fault to see which of them is
    // reported.
    const std::string table_missing = edited(valid, R"({"name":"sessions")", R"({"name":"session")");
    const std::string bad_blob_id = edited(valid, R"({"id":1,)", R"({"id":2,)");
    // The blobs member moved to the front of the text, with blob 1's file missing.
    std::string blobs_first = valid;
    {
        // The range runs from the member's name to the comma before "localStorage". The erase also
        // takes the comma in front of the member, and the insert after the opening brace adds one
        // behind it, so the text stays valid.
        const std::size_t from = blobs_first.find(R"("blobs":)");
        const std::size_t to = blobs_first.find(R"(,"localStorage")");
        const std::string blobs = blobs_first.substr(from, to - from);
        blobs_first.erase(from - 1, to - from + 1);
        blobs_first.insert(1, blobs + ",");
    }
    // Shows that the move alone breaks nothing. With blob 1 then missing, the blob code is what
    // this text gives until an edit adds a fault.
    ASSERT_EQ(outcome(blobs_first), "");
    stage(Files::Blob1Missing);
    ASSERT_EQ(outcome(blobs_first), "MIGRATION_BLOB_MISSING");

    // Here the blobs come first in the text, so a check that handled members as it read them would
    // report the missing file. Expecting the manifest code instead, even for a stray "x" at the
    // very end, requires the whole text to be read before any blob is opened.
    const struct {
        std::string text;
        const char* code;
    } cases[] = {
        {edited(table_missing, R"("schemaVersion":1)", R"("schemaVersion":2)"), "MIGRATION_MANIFEST_INVALID"},
        {edited(bad_blob_id, R"({"name":"sessions")", R"({"name":"session")"), "MIGRATION_TABLE_MISSING"},
        {edited(blobs_first, R"("databaseVersion":180)", R"("databaseVersion":181)"),
         "MIGRATION_MANIFEST_INVALID"},
        {blobs_first + "x", "MIGRATION_MANIFEST_INVALID"},
        {blobs_first + "{}", "MIGRATION_MANIFEST_INVALID"},
        {with_last_member(blobs_first, R"("deep":)" + nested_arrays(127)), "MIGRATION_MANIFEST_INVALID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        EXPECT_EQ(outcome(c.text), c.code);
    }
}

TEST_F(ManifestValidation, RepeatedMemberKeepsItsLastValue) {
    const std::string valid = valid_manifest();
    const std::string digest = sha256_hex(kBlob0);
    // A wrong value followed by a right one passes, so a value that is replaced later must not be
    // judged when it is met. A second "localStorage" replaces the first as a whole and is not
    // merged with it, so the owner key is lost. The same rule is tried inside tables, blob entries
    // and chunks.
    const struct {
        std::string from;
        std::string to;
        const char* code;
    } cases[] = {
        {R"("schemaVersion":1)", R"("schemaVersion":2,"schemaVersion":1)", ""},
        {R"("schemaVersion":1)", R"("schemaVersion":1,"schemaVersion":1.0)", "MIGRATION_MANIFEST_INVALID"},
        {R"("ownerId":"user-7")", R"("ownerId":"user-8","ownerId":"user-7")", ""},
        {R"("ownerId":"user-7")", R"("ownerId":"user-7","ownerId":"user-8")", "MIGRATION_MANIFEST_INVALID"},
        {R"("korvane-local-kvthings:owner":"user-7")",
         R"("korvane-local-kvthings:owner":"user-7","korvane-local-kvthings:owner":"x")",
         "MIGRATION_MANIFEST_INVALID"},
        {R"("korvane-local-kvthings:owner":"user-7")",
         R"("korvane-local-kvthings:owner":"x","korvane-local-kvthings:owner":"user-7")", ""},
        {R"("migrationLocale":"en")", R"("migrationLocale":"en","localStorage":{"theme":"dark"})",
         "MIGRATION_MANIFEST_INVALID"},
        {R"("tables":[)", R"("tables":5,"tables":[)", ""},
        {R"("migrationLocale":"en")", R"("migrationLocale":"en","tables":[])", "MIGRATION_TABLE_MISSING"},
        {R"({"name":"sessions")", R"({"name":"sessions","name":"other")", "MIGRATION_TABLE_MISSING"},
        {R"({"name":"sessions")", R"({"name":"other","name":"sessions")", ""},
        {R"("blobs":[)", R"("blobs":[{"id":5}],"blobs":[)", ""},
        {R"("blobs":[)", R"("blobs":7,"blobs":[)", ""},
        {R"("migrationLocale":"en")", R"("migrationLocale":"en","blobs":{})", "MIGRATION_MANIFEST_INVALID"},
        {R"({"id":0,)", R"({"id":1,"id":0,)", ""},
        {R"({"id":0,)", R"({"id":0,"id":1,)", "MIGRATION_BLOB_INVALID"},
        {R"("chunks":[{"offset":0,"size":3)", R"("chunks":"x","chunks":[{"offset":0,"size":3)", ""},
        {R"("chunks":[{"offset":0,"size":3)", R"("chunks":[{"offset":5}],"chunks":[{"offset":0,"size":3)",
         ""},
        {R"("sha256":")" + digest + "\"", R"("sha256":")" + digest + R"(","sha256":"")",
         "MIGRATION_CHUNK_INVALID"},
        {R"("sha256":")" + digest + "\"", R"("sha256":"","sha256":")" + digest + "\"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        EXPECT_EQ(outcome(edited(valid, c.from, c.to)), c.code);
    }
}

TEST_F(ManifestValidation, TextMustBeExactlyOneJsonValue) {
    const std::string valid = valid_manifest();
    // The four characters JSON allows as white space are accepted on both sides of the value.
    ASSERT_EQ(outcome(" \t\r\n" + valid + " \t\r\n"), "");
    // Most rows damage "theme", a member whose value the check has no use for, so they show that
    // skipped members are still parsed strictly. The two NUL rows pass a length because a C string
    // would end at the NUL. The row ending in a backslash makes the following brace part of an
    // escape that JSON does not have.
    const std::string invalid[] = {
        "",
        " ",
        valid + "x",
        valid + " {}",
        valid + std::string("\0", 1),
        valid + std::string("\0garbage", 8),
        "\xEF\xBB\xBF" + valid,
        "/* c */" + valid,
        edited(valid, R"("migrationLocale":"en")", R"("migrationLocale":"en",)"),
        edited(valid, R"("theme":"dark")", "\"theme\":\"\xFF\""),
        // A surrogate written as UTF-8 bytes is not UTF-8; only its escape is JSON.
        edited(valid, R"("theme":"dark")", "\"theme\":\"\xED\xA0\x80\""),
        edited(valid, R"("theme":"dark")", "\"theme\":\"a\tb\""),
        edited(valid, R"("theme":"dark")", R"("theme":"\ud80")"),
        edited(valid, R"("theme":"dark")", R"("theme":"\ud80g")"),
        edited(valid, R"("theme":"dark")", R"("theme":"\x41")"),
        edited(valid, R"("theme":"dark")", R"("theme":"\)"),
        edited(valid, R"("theme":"dark")", R"("theme":01)"),
        edited(valid, R"("theme":"dark")", R"("theme":1.)"),
        edited(valid, R"("theme":"dark")", R"("theme":-)"),
        edited(valid, R"("theme":"dark")", R"("theme":1e)"),
        edited(valid, R"("theme":"dark")", R"("theme":+1)"),
        edited(valid, R"("theme":"dark")", R"("theme":nul)"),
    };
    for (const std::string& text : invalid) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_EQ(outcome(text), "MIGRATION_MANIFEST_INVALID");
    }
}

// The source page writes the manifest with JSON.stringify and the target reads it with JSON.parse,
// so whatever that pair carries must stage: a string holding a lone surrogate is written as its
// escape, and a number of any size reads (one too large for a double becomes Infinity).
TEST_F(ManifestValidation, WhatTheTargetPagesReaderAcceptsIsAccepted) {
    const std::string valid = valid_manifest();
    const struct {
        const char* from;
        const char* to;
        const char* code;
    } cases[] = {
        {R"("theme":"dark")", R"("theme":"\ud800")", ""},
        {R"("theme":"dark")", R"("theme":"a\udfff\ud800b\uDC00")", ""},
        {R"("theme":"dark")", R"("theme":"\ud83d\ude00\ud83d")", ""},
        {R"("theme":"dark")", R"("\ud800":"\udc00")", ""},
        {R"("theme":"dark")", R"("theme":1e400)", ""},
        {R"("theme":"dark")", R"("theme":-1E+400)", ""},
        {R"("theme":"dark")", R"("theme":123456789012345678901234567890)", ""},
        {R"("theme":"dark")", R"("theme":0.5e-400)", ""},
        // A text with a lone surrogate equals no text of valid UTF-8, as in the page.
        {R"("ownerId":"user-7")", R"("ownerId":"user-7\ud800")", "MIGRATION_MANIFEST_INVALID"},
        {R"("ownerId":"user-7")", R"("ownerId":"user-7\udc00")", "MIGRATION_MANIFEST_INVALID"},
        {R"({"name":"sessions")", R"({"name":"sessions\udbff")", "MIGRATION_TABLE_MISSING"},
        {R"("schemaVersion":1)", R"("schemaVersion":1,"schemaVersion\ud800":2)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(outcome(edited(valid, c.from, c.to)), c.code);
    }

    // A pair of escapes is the one character it spells, and a lone surrogate does not read as U+FFFD:
    // an owner holding that character is another owner.
    const auto owned_by = [&](const char* escape) {
        const std::string owner = std::string("\"user-7") + escape + "\"";
        return edited(edited(valid, R"("ownerId":"user-7")", R"("ownerId":)" + owner),
                      R"("korvane-local-kvthings:owner":"user-7")",
                      R"("korvane-local-kvthings:owner":)" + owner);
    };
    const struct {
        const char* escape;
        const char* owner;
        bool passes;
    } owners[] = {
        {"\\ud83d\\ude00", "user-7\xF0\x9F\x98\x80", true},
        {"\\ud83d", "user-7\xF0\x9F\x98\x80", false},
        {"\\ufffd", "user-7\xEF\xBF\xBD", true},
        {"\\ud800", "user-7\xEF\xBF\xBD", false},
    };
    for (const auto& c : owners) {
        SCOPED_TRACE(c.escape);
        // Called directly because outcome() checks against kOwner, while these rows each bring
        // their own owner.
        Result<ManifestSummary> result = validate_migration_manifest(m_dir, owned_by(c.escape), c.owner);
        EXPECT_EQ(result.has_value(), c.passes) << (result ? "" : result.error());
    }
}

TEST_F(ManifestValidation, NestingPassesAtOneHundredTwentySevenLevels) {
    const std::string valid = valid_manifest();
    // The manifest object is the first level.
    EXPECT_EQ(outcome(with_last_member(valid, R"("deep":)" + nested_arrays(126))), "");
    // The manifest object is one level, so 126 arrays reach 127 and pass, while 127 arrays make
    // 128 and fail.
    EXPECT_EQ(outcome(with_last_member(valid, R"("deep":)" + nested_arrays(127))),
              "MIGRATION_MANIFEST_INVALID");
    std::string objects;
    // Builds 126 nested objects around a 1, and the number itself takes no level. Objects thus
    // count like arrays, and the extra array around them further down brings the total to 1 + 1 +
    // 126 = 128.
    for (int i = 0; i < 126; ++i)
        objects += R"({"a":)";
    objects += "1" + std::string(126, '}');
    EXPECT_EQ(outcome(with_last_member(valid, R"("deep":)" + objects)), "");
    EXPECT_EQ(outcome(with_last_member(valid, R"("deep":[)" + objects + "]")), "MIGRATION_MANIFEST_INVALID");
    // A hostile depth is refused, not followed down the stack.
    EXPECT_EQ(outcome(with_last_member(valid, R"("deep":)" + nested_arrays(1'000'000))),
              "MIGRATION_MANIFEST_INVALID");
    // No bracket is ever closed here and there is no manifest object around them, so the limit has
    // to hold from the first character of the text.
    EXPECT_EQ(outcome(std::string(1'000'000, '[')), "MIGRATION_MANIFEST_INVALID");
}

}  // namespace
}  // namespace korvane::migration
