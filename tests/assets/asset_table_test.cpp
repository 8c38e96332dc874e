// The embedded asset table as the build generates it, over the fixture bundle tests/assets/bundle:
// the perfect hash finds every key at its own slot and nothing else, the script hashes cover exactly
// the scripts, every file comes back byte for byte, and the local origin resolves request paths to
// files, routes to the page shell and misses to 404.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "assets/asset_provider.h"
#include "assets/embedded_asset_table.h"
#include "assets/local_origin.h"
#include "base/sha256.h"

namespace korvane::assets {

// Generated from tests/assets/bundle (tests/CMakeLists.txt).
const EmbeddedAssetTable& fixture_asset_table();

namespace {

namespace fs = std::filesystem;

// The variable lets the test find the bundle from any working directory. Without it the path is
// relative, so the test must then be started in the source root.
fs::path bundle_dir() {
    const char* root = std::getenv("KORVANE_SOURCE_DIR");
    return fs::path(root != nullptr ? root : ".") / "tests" / "assets" / "bundle";
}

// Binary mode keeps the bytes unchanged, which the byte for byte comparisons and the script hashes
// depend on. A file that cannot be opened gives an empty string, not an error, so callers pass
// paths that they have just found on disk.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file of the bundle by key.
std::map<std::string, std::string> bundle_files() {
    // Built from the disk, independently of the generated table, so it can serve as the expected
    // result. Keys are the paths below the bundle with a leading slash and forward slashes, for
    // example "/holidays/2026.json".
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(bundle_dir())) {
        // Folders have no entry of their own in the table; they only show up inside the keys of
        // their files.
        if (item.is_regular_file())
            files["/" + fs::relative(item.path(), bundle_dir()).generic_string()] = read_file(item.path());
    }
    return files;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Builds the quoted hash source that a Content-Security-Policy uses. The 32 digest bytes become 44
// base64 characters, and EVP_EncodeBlock adds a terminating zero that its returned length leaves
// out, so 45 of the 64 bytes are written.
std::string script_hash_of(const std::string& bytes) {
    const Sha256Digest digest = sha256(std::string_view(bytes));
    unsigned char base64[64] = {};
    const int length = EVP_EncodeBlock(base64, digest.data(), static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(length)) + "'";
}

TEST(EmbeddedAssetTable, EveryKeyIsFoundAtItsOwnSlotAndASameSlotKeyIsNot) {
    const EmbeddedAssetTable& table = fixture_asset_table();
    const AssetMap& map = table.assets;
    const auto files = bundle_files();
    ASSERT_EQ(map.entries.size(), files.size());
    // One displacement for every five keys, rounded up: 10 files give (10 + 4) / 5 = 2, and 11
    // give 3.
    EXPECT_EQ(map.displacements.size(), (files.size() + 4) / 5);

    std::set<std::string> keys;
    for (std::size_t index = 0; index < map.entries.size(); ++index) {
        const std::string key(map.entries[index].key_text());
        SCOPED_TRACE(key);
        keys.insert(key);
        EXPECT_EQ(perfect_hash_slot(map.seed, map.displacements, map.entries.size(), key), index);
        // Compares addresses, so the lookup must return this very entry and not another one with
        // equal content.
        EXPECT_EQ(find_entry(map, key), &map.entries[index]);

        // A key of the same length that hashes to the same slot, with other bytes: the slot's key
        // comparison must refuse it.
        std::string other = key;
        // The search varies up to four characters at the end and leaves the leading slash and the
        // length alone. Each position takes the attempt number shifted by five more bits, modulo
        // 26: attempt 33 gives 'h' for the last character (33 % 26 = 7), 'b' for the one before
        // (33 >> 5 = 1) and 'a' for the other two. Some candidates repeat, which only costs time.
        bool found_one = false;
        for (unsigned attempt = 0; attempt < 200000 && !found_one; ++attempt) {
            other = key;
            for (std::size_t i = 1; i < other.size() && i < 5; ++i)
                other[other.size() - i] = static_cast<char>('a' + (attempt >> (5 * (i - 1))) % 26);
            // The key itself trivially has its own slot and must be found, so it cannot serve as
            // the foreign key.
            if (other == key) continue;
            found_one = perfect_hash_slot(map.seed, map.displacements, map.entries.size(), other) == index;
        }
        // Stops here if no colliding key turned up, since the refusal below would then show
        // nothing about the key comparison. The loop ends as soon as one is found, so the variable
        // still holds that key.
        ASSERT_TRUE(found_one);
        EXPECT_EQ(other.size(), key.size());
        EXPECT_EQ(find_entry(map, other), nullptr) << other;
    }
    std::set<std::string> expected;
    for (const auto& [key, bytes] : files)
        expected.insert(key);
    // Together with the equal sizes checked at the start this also rules out duplicates: a key
    // stored twice would collapse in the set and leave some expected key missing.
    EXPECT_EQ(keys, expected);

    // The lookup of a map with no displacements finds nothing, whatever its seed.
    EXPECT_EQ(find_entry(table.page_hashes, "/index.html"), nullptr);
    EXPECT_EQ(find_entry(empty_asset_table().assets, "/index.html"), nullptr);
}

TEST(EmbeddedAssetTable, ScriptHashesListEachScriptOnceAndNothingElse) {
    const EmbeddedAssetTable& table = fixture_asset_table();
    // A multiset keeps repeats, so a hash listed twice makes the comparison fail where a set would
    // hide it.
    std::multiset<std::string> listed;
    for (const HashSource& hash : table.script_hashes) {
        EXPECT_EQ(hash.kind, HashKind::Script);
        // The length of one complete source: 8 characters for the opening quote and "sha256-", 44
        // of base64 and the closing quote.
        EXPECT_EQ(hash.text.size(), 53u) << hash.text;
        listed.insert(std::string(hash.text));
    }
    std::multiset<std::string> scripts;
    for (const auto& [key, bytes] : bundle_files()) {
        if (key.ends_with(".js")) scripts.insert(script_hash_of(bytes));
    }
    // Pins the number of scripts in the fixture. Without it, a bundle that had lost its scripts
    // would match an empty list.
    EXPECT_EQ(scripts.size(), 2u);
    EXPECT_EQ(listed, scripts);  // so none for the style sheet, the page or the images

    // The per-page map is empty: a page's hashes are the global ones.
    AssetProvider provider(table);
    const std::vector<HashSource> page = provider.script_and_style_hashes("/index.html");
    ASSERT_EQ(page.size(), table.script_hashes.size());
    for (std::size_t i = 0; i < page.size(); ++i)
        EXPECT_EQ(page[i].text, table.script_hashes[i].text);
}

TEST(EmbeddedAssetTable, ProviderAnswersEveryFileByteForByteAndOnlyByItsExactKey) {
    AssetProvider provider(fixture_asset_table());
    const auto files = bundle_files();
    for (const auto& [key, bytes] : files) {
        SCOPED_TRACE(key);
        const auto got = provider.get(key);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(text_of(*got), bytes);
    }
    // The provider does no clean-up of keys: slash, extension and letter case must match exactly.
    // Turning a request path into a key is the work of asset_key_for_path, tested further down.
    EXPECT_FALSE(provider.get("index.html"));  // no leading slash
    EXPECT_FALSE(provider.get("/index.htm"));
    EXPECT_FALSE(provider.get("/INDEX.HTML"));
    EXPECT_FALSE(provider.get(""));

    // Every entry once, in table order, still compressed.
    std::vector<std::string> visited;
    provider.iterate([&](std::string_view key, std::span<const std::uint8_t> compressed) {
        visited.emplace_back(key);
        EXPECT_EQ(text_of(*brotli_decompress(compressed)), files.at(std::string(key)));
    });
    // Must hold before the loop, which uses the position in the visited list as an index into the
    // table's entries.
    ASSERT_EQ(visited.size(), files.size());
    for (std::size_t i = 0; i < visited.size(); ++i)
        EXPECT_EQ(visited[i], fixture_asset_table().assets.entries[i].key_text());
}

TEST(EmbeddedAssetTable, DamagedStreamsAnswerNothing) {
    const EmbeddedAssetTable& table = fixture_asset_table();
    const AssetEntry* chunk = find_entry(table.assets, "/chunk-FIXTURE.js");
    ASSERT_NE(chunk, nullptr);
    const std::vector<std::uint8_t> good(chunk->data, chunk->data + chunk->data_length);
    // Shows that the undamaged stream decodes, so the refusals below come from the damage and not
    // from a bad starting point.
    ASSERT_TRUE(brotli_decompress(good));

    // Three kinds of damage: a stream that ends one byte early, a whole stream followed by an
    // extra byte, and bytes that are no stream at all. The second needs the decoder to insist that
    // its input is used up, not just that the output is complete. The loop adds an empty stream as
    // a fourth case.
    std::vector<std::uint8_t> cut(good.begin(), good.end() - 1);
    std::vector<std::uint8_t> trailing = good;
    trailing.push_back(0);
    std::vector<std::uint8_t> garbage(good.size(), 0xff);
    for (const auto& stream : {cut, trailing, garbage, std::vector<std::uint8_t>{}})
        EXPECT_FALSE(brotli_decompress(stream));
    // Larger than the limit after decompression.
    EXPECT_FALSE(brotli_decompress(good, 10));
}

TEST(EmbeddedAssetTable, AFileOfExactlyTheLimitDecompresses) {
    AssetProvider provider(fixture_asset_table());
    const auto files = bundle_files();
    provider.iterate([&](std::string_view key, std::span<const std::uint8_t> compressed) {
        SCOPED_TRACE(key);
        const std::size_t size = files.at(std::string(key)).size();
        // The limit is inclusive: a 100-byte file decodes with a limit of 100 and is refused with
        // 99.
        const auto exact = brotli_decompress(compressed, size);
        ASSERT_TRUE(exact.has_value());
        EXPECT_EQ(exact->size(), size);
        // For an empty file, size - 1 would wrap round to the largest std::size_t and act as no
        // limit, so the refusal is checked only where a smaller limit exists.
        if (size > 0) {
            EXPECT_FALSE(brotli_decompress(compressed, size - 1));
        }
    });
}

// ---- The local origin ----

fw::SchemeResponse request(const AssetProvider& provider, const std::string& url,
                           std::string method = "GET") {
    fw::SchemeRequest call;
    call.method = std::move(method);
    // The result of the parse is used unchecked, so callers must pass a URL that parses.
    call.url = *Url::parse(url);
    return serve_local_origin(provider, call);
}

// Gives the first header with exactly this spelling, and an empty string when there is none. A
// comparison with "" therefore cannot tell an absent header from an empty one.
std::string header(const fw::SchemeResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return "";
}

// The rows cover the ways a path can reach a file. "/migration-target" has no file of that name
// and is answered by its ".html" candidate before the shell gets a turn. "/holidays" is only a
// folder in the bundle, so it falls through to the shell, while "/holidays/2026.json" is a file.
// Query and fragment play no part in the choice.
TEST(LocalOrigin, ResolvesPathsToFilesRoutesToTheShellAndTypesByExtension) {
    AssetProvider provider(fixture_asset_table());
    const auto files = bundle_files();
    static const struct {
        const char* url;
        const char* served;  // the bundle file answered
        const char* type;
    } cases[] = {
        {"korvane://localhost", "/index.html", "text/html; charset=utf-8"},
        {"korvane://localhost/", "/index.html", "text/html; charset=utf-8"},
        {"korvane://localhost/today", "/index.html", "text/html; charset=utf-8"},
        {"korvane://localhost/list/inbox", "/index.html", "text/html; charset=utf-8"},
        {"korvane://localhost/desktop/tray?x", "/index.html", "text/html; charset=utf-8"},
        {"korvane://localhost/desktop/quick-add#top", "/index.html", "text/html; charset=utf-8"},
        {"korvane://localhost/holidays", "/index.html", "text/html; charset=utf-8"},
        // A script the table does not have gets the page shell, not a 404.
        {"korvane://localhost/missing-FIXTURE.js", "/index.html", "text/html; charset=utf-8"},
        {"korvane://localhost/migration-target.html", "/migration-target.html", "text/html; charset=utf-8"},
        {"korvane://localhost/migration-target", "/migration-target.html", "text/html; charset=utf-8"},
        {"korvane://localhost/chunk-FIXTURE.js", "/chunk-FIXTURE.js", "text/javascript; charset=utf-8"},
        {"korvane://localhost/chunk-FIXTURE.js/", "/chunk-FIXTURE.js", "text/javascript; charset=utf-8"},
        {"korvane://localhost//chunk-FIXTURE.js", "/chunk-FIXTURE.js", "text/javascript; charset=utf-8"},
        {"korvane://localhost/%63hunk-FIXTURE.js?v=1", "/chunk-FIXTURE.js", "text/javascript; charset=utf-8"},
        {"korvane://localhost/style-FIXTURE.css", "/style-FIXTURE.css", "text/css; charset=utf-8"},
        {"korvane://localhost/holidays/2026.json", "/holidays/2026.json", "application/json"},
        {"korvane://localhost/holidays%2F2026.json", "/holidays/2026.json", "application/json"},
        {"korvane://localhost/asset-font-FIXTURE.woff2", "/asset-font-FIXTURE.woff2", "font/woff2"},
        {"korvane://localhost/asset-image-FIXTURE.png", "/asset-image-FIXTURE.png", "image/png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const fw::SchemeResponse response = request(provider, c.url);
        EXPECT_EQ(response.status, 200);
        // Compares with the file on disk, so a route wrongly given the shell fails even though its
        // status is 200.
        EXPECT_EQ(text_of(response.body), files.at(c.served));
        EXPECT_EQ(header(response, "Content-Type"), c.type);
        // The type is the table's: the engine must not guess another one from the bytes.
        EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(header(response, "Content-Security-Policy"), "");
    }

    // HEAD carries the status and headers of the GET answer but no body. Another method, such as
    // the POST below, is refused before any content is sent, although the path itself would
    // resolve.
    const fw::SchemeResponse head = request(provider, "korvane://localhost/today", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(header(head, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(head, "X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(head.body.empty());
    const fw::SchemeResponse post = request(provider, "korvane://localhost/today", "POST");
    EXPECT_EQ(post.status, 405);
    EXPECT_TRUE(post.body.empty());
}

TEST(LocalOrigin, AnswersNotFoundOnlyWhenAllFourCandidatesMiss) {
    // Without a page shell every route misses.
    AssetProvider empty(empty_asset_table());
    for (const char* url : {"korvane://localhost/", "korvane://localhost/today", "korvane://localhost/a.js"})
        EXPECT_EQ(request(empty, url).status, 404) << url;

    // A shell whose stream is damaged is missing too; the other files are still served.
    const EmbeddedAssetTable& fixture = fixture_asset_table();
    // A copy of the entries, so that the shared fixture table stays intact for the other tests.
    std::vector<AssetEntry> entries(fixture.assets.entries.begin(), fixture.assets.entries.end());
    // The entry keeps only a pointer and a length, so these bytes must outlive it; static storage
    // sees to that.
    static const unsigned char kGarbage[] = {0xff, 0xff, 0xff, 0xff};
    for (AssetEntry& entry : entries) {
        // Only the data changes. The key stays, so the hash still leads to this entry and the
        // failure comes from decompressing it, not from the lookup.
        if (entry.key_text() == kPageShellKey) {
            entry.data = kGarbage;
            entry.data_length = sizeof kGarbage;
        }
    }
    EmbeddedAssetTable damaged = fixture;
    damaged.assets.entries = entries;
    AssetProvider provider(damaged);
    EXPECT_FALSE(provider.get("/index.html"));
    // "/today" misses as "/today", "/today.html" and "/today/index.html", and the last candidate,
    // the shell, does not decode. The root path asks for the shell directly and ends the same way.
    EXPECT_EQ(request(provider, "korvane://localhost/today").status, 404);
    EXPECT_EQ(request(provider, "korvane://localhost/").status, 404);
    EXPECT_EQ(request(provider, "korvane://localhost/chunk-FIXTURE.js").status, 200);
}

// Empty and "." segments and a trailing slash disappear, so "/a//b" and "/a/b" share one key, and
// a path with nothing left becomes the shell's key. A ".." segment is kept as text and is not
// resolved. An encoded slash ends up as an ordinary separator in the key.
TEST(LocalOrigin, KeysAndCandidatesOfRequestPaths) {
    static const struct {
        std::string_view path;
        std::string key;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"//", "/index.html"},
        {"/today", "/today"},
        {"/list/inbox/", "/list/inbox"},
        {"/a//b", "/a/b"},
        {"/./a", "/a"},
        {"/a%2Fb", "/a/b"},
        {"/shortcuts/%E6%B7%BB%E5%8A%A0.shortcut", "/shortcuts/\xE6\xB7\xBB\xE5\x8A\xA0.shortcut"},
        {"/%FF.js", "/\xEF\xBF\xBD.js"},  // ill-formed UTF-8 becomes U+FFFD
        {"/%2e%2e/x", "/../x"},           // only ever a key: no file system behind the table
    };
    for (const auto& c : cases)
        EXPECT_EQ(asset_key_for_path(c.path), c.key) << c.path;
    // The order matters, because the first candidate that can be served wins: the exact file, the
    // page of that name, the index of that folder, then the shell. The extra parentheses keep the
    // macro from splitting the braced list at its commas.
    EXPECT_EQ(candidate_keys("/today"),
              (std::array<std::string, 4>{"/today", "/today.html", "/today/index.html", "/index.html"}));
}

// The extension is what follows the last dot of the last segment, provided something stands before
// that dot. So "..js" counts as a script because its first dot is the name, and the ".js" of a
// folder in "/a.js/LICENSE" is ignored. Letter case does not matter here, unlike in the key
// lookup. An unknown extension gives the generic binary type.
TEST(LocalOrigin, ContentTypesByExtension) {
    static const struct {
        std::string_view key;
        std::string_view type;
    } cases[] = {
        {"/entry-GZLIUN7Q.js", "text/javascript; charset=utf-8"},
        {"/a.mjs", "text/javascript; charset=utf-8"},
        {"/globals.css", "text/css; charset=utf-8"},
        {"/index.html", "text/html; charset=utf-8"},
        {"/manifest.json", "application/json"},
        {"/m.wasm", "application/wasm"},
        {"/asset-x.woff2", "font/woff2"},
        {"/icon-192.png", "image/png"},
        {"/ICON.PNG", "image/png"},
        {"/a.jpg", "image/jpeg"},
        {"/a.svg", "image/svg+xml"},
        {"/a.webp", "image/webp"},
        {"/sounds/click.wav", "audio/wav"},
        {"/connect/install.sh", "text/x-shellscript; charset=utf-8"},
        {"/shortcuts/.DS_Store", "application/octet-stream"},
        // A name that is all extension has none, like ".profile": no script, style sheet or page.
        {"/.js", "application/octet-stream"},
        {"/chunks/.js", "application/octet-stream"},
        {"/.css", "application/octet-stream"},
        {"/.html", "application/octet-stream"},
        {"/a/..js", "text/javascript; charset=utf-8"},
        {"/a.js/LICENSE", "application/octet-stream"},
        {"/x.shortcut", "application/octet-stream"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(content_type_for_key(c.key), c.type) << c.key;
}

}  // namespace
}  // namespace korvane::assets
