// korvane_asset_table: the build's generator of the embedded asset table.
//
//   korvane_asset_table <input folder> <output folder> <name>
//
// Reads every regular file under <input folder> (a missing folder is an empty table), compresses
// each into one Brotli stream and writes three files into <output folder>:
//   <name>_assets.bin  the keys and compressed bytes, one after the other in table order;
//   <name>_assets.S    an assembler file that includes the .bin as read-only data (.incbin), so the
//                      bytes go into the program image without passing through the C++ compiler;
//   <name>_assets.cpp  the descriptor (assets/embedded_asset_table.h): seed, displacement pairs,
//                      entries pointing into the blob, and the script hashes, answered by
//                      `korvane::assets::<name>_asset_table()`.
// A file is rewritten only when its content changes, so an unchanged folder recompiles nothing.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "assets/embedded_asset_table.h"
#include "base/sha256.h"
#include "base/siphash.h"

namespace fs = std::filesystem;
using korvane::assets::Displacement;

namespace {

// Keys per displacement pair: about five keys share a pair, which keeps the search quick and the
// displacement list small.
constexpr std::size_t kKeysPerDisplacement = 5;
constexpr int kBrotliQuality = 11;
constexpr int kMaxSeedAttempts = 10000;

struct File {
    std::string key;  // "/" + path inside the folder, "/" separated
    std::string compressed;
    std::string script_hash;  // "'sha256-...'" for ".js" files, else empty
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "korvane_asset_table: %s\n", message.c_str());
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_if_changed(const fs::path& path, const std::string& content) {
    std::error_code error;
    if (fs::exists(path, error) && read_file(path) == content) return;
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) fail("cannot write " + temporary.string());
    }
    fs::rename(temporary, path, error);
    if (error) fail("cannot replace " + path.string() + ": " + error.message());
}

std::string brotli(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    if (out.empty()) out.resize(16);  // the bound is 0 only for sizes that overflow it
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        fail("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string script_hash(const std::string& bytes) {
    const korvane::Sha256Digest digest = korvane::sha256(std::string_view(bytes));
    unsigned char base64[64] = {};
    const int length = EVP_EncodeBlock(base64, digest.data(), static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) +
           "'";
}

std::vector<File> read_folder(const fs::path& root) {
    std::vector<File> files;
    std::error_code error;
    if (!fs::is_directory(root, error)) return files;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // Links are not followed: the table holds what the folder itself holds.
        if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
        File file;
        file.key = "/" + fs::relative(it->path(), root).generic_string();
        const std::string bytes = read_file(it->path());
        file.compressed = brotli(bytes);
        if (file.key.ends_with(".js")) file.script_hash = script_hash(bytes);
        files.push_back(std::move(file));
    }
    if (error) fail("cannot list " + root.string() + ": " + error.message());
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
    return files;
}

struct Layout {
    std::uint64_t seed = 0;
    std::vector<Displacement> displacements;
    std::vector<std::size_t> slot_to_file;  // file index at each slot
};

struct KeyHash {
    std::uint32_t g;
    std::uint32_t f1;
    std::uint32_t f2;
};

// Hash and displace: keys are grouped by g into the displacement buckets; the largest bucket first,
// each bucket gets the first pair (d1, d2) that puts all its keys on free slots
// (d2 + f1 * d1 + f2, wrapping at 2^32, modulo the key count). A seed that leaves some bucket without
// a pair is dropped for the next one.
std::optional<Layout> try_seed(const std::vector<File>& files, std::uint64_t seed) {
    const std::size_t m = files.size();
    const std::size_t n = (m + kKeysPerDisplacement - 1) / kKeysPerDisplacement;
    std::vector<KeyHash> hashes;
    hashes.reserve(m);
    for (const File& file : files) {
        // The low word is the first output word (base/siphash.h), as the lookup reads it.
        const korvane::SipHash128 h = korvane::siphash128(0, seed, file.key, korvane::kSipHash13);
        hashes.push_back({static_cast<std::uint32_t>(h.low >> 32), static_cast<std::uint32_t>(h.low),
                          static_cast<std::uint32_t>(h.high)});
    }
    std::vector<std::vector<std::size_t>> buckets(n);
    for (std::size_t i = 0; i < m; ++i)
        buckets[hashes[i].g % n].push_back(i);
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    Layout layout;
    layout.seed = seed;
    layout.displacements.resize(n);
    std::vector<std::optional<std::size_t>> slots(m);
    std::vector<std::size_t> tried;
    for (std::size_t bucket : order) {
        if (buckets[bucket].empty()) continue;
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < m && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < m && !placed; ++d2) {
                tried.clear();
                bool fits = true;
                for (std::size_t key : buckets[bucket]) {
                    const std::uint32_t index = d2 + hashes[key].f1 * d1 + hashes[key].f2;
                    const std::size_t slot = index % m;
                    if (slots[slot] || std::find(tried.begin(), tried.end(), slot) != tried.end()) {
                        fits = false;
                        break;
                    }
                    tried.push_back(slot);
                }
                if (!fits) continue;
                for (std::size_t k = 0; k < tried.size(); ++k)
                    slots[tried[k]] = buckets[bucket][k];
                layout.displacements[bucket] = {d1, d2};
                placed = true;
            }
        }
        if (!placed) return std::nullopt;
    }
    for (const auto& slot : slots)
        layout.slot_to_file.push_back(*slot);
    return layout;
}

Layout build_layout(const std::vector<File>& files) {
    // Seeds from a fixed sequence (splitmix64), so one folder always gives the same table.
    std::uint64_t state = 0x6b6f7276616e6521ULL;
    for (int attempt = 0; attempt < kMaxSeedAttempts; ++attempt) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t seed = state;
        seed = (seed ^ (seed >> 30)) * 0xbf58476d1ce4e5b9ULL;
        seed = (seed ^ (seed >> 27)) * 0x94d049bb133111ebULL;
        seed ^= seed >> 31;
        if (files.empty()) return Layout{seed, {}, {}};
        if (auto layout = try_seed(files, seed)) return *layout;
    }
    fail("no seed places every key");
}

std::string cpp_string_literal(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03o", c);
            out += escaped;
        }
    }
    return out + "\"";
}

std::string assembler_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool valid_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) fail("usage: korvane_asset_table <input folder> <output folder> <name>");
    const fs::path input = argv[1];
    const fs::path output = argv[2];
    const std::string name = argv[3];
    if (!valid_name(name)) fail("the name must be lowercase letters, digits and '_'");

    const std::vector<File> files = read_folder(input);
    const Layout layout = build_layout(files);
    const std::string blob_symbol = "korvane_assets_" + name + "_blob";
    const fs::path blob_path = fs::absolute(output / (name + "_assets.bin"));

    std::string blob;
    std::ostringstream entries;
    std::ostringstream hashes;
    std::size_t hash_count = 0;
    for (std::size_t file_index : layout.slot_to_file) {
        const File& file = files[file_index];
        const std::size_t key_at = blob.size();
        blob += file.key;
        const std::size_t data_at = blob.size();
        blob += file.compressed;
        entries << "    {" << blob_symbol << " + " << key_at << ", " << file.key.size() << ", " << blob_symbol
                << " + " << data_at << ", " << file.compressed.size() << "},  // "
                << cpp_string_literal(file.key) << "\n";
        if (!file.script_hash.empty()) {
            hashes << "    {HashKind::Script, " << cpp_string_literal(file.script_hash) << "},\n";
            ++hash_count;
        }
    }

    std::ostringstream assembler;
    assembler << "/* Generated by korvane_asset_table from " << input.generic_string()
              << ". Do not edit. */\n"
              << "    .section .rodata." << blob_symbol << ",\"a\",@progbits\n"
              << "    .globl " << blob_symbol << "\n"
              << "    .hidden " << blob_symbol << "\n"
              << "    .type " << blob_symbol << ", @object\n"
              << "    .balign 16\n"
              << blob_symbol << ":\n"
              << "    .incbin " << assembler_string(blob_path.string()) << "\n"
              << "    .size " << blob_symbol << ", . - " << blob_symbol << "\n"
              << "    .section .note.GNU-stack,\"\",@progbits\n";

    std::ostringstream source;
    source << "// Generated by korvane_asset_table from " << input.generic_string() << ". Do not edit.\n"
           << "// " << files.size() << " files; the bytes are in " << name << "_assets.bin (" << name
           << "_assets.S).\n"
           << "#include \"assets/embedded_asset_table.h\"\n\n"
           << "extern \"C\" const unsigned char " << blob_symbol << "[];\n\n"
           << "namespace korvane::assets {\n\nnamespace {\n\n";
    if (!layout.displacements.empty()) {
        source << "constexpr Displacement kDisplacements[] = {\n";
        for (const Displacement& d : layout.displacements)
            source << "    {" << d.first << "u, " << d.second << "u},\n";
        source << "};\n\n";
        source << "const AssetEntry kEntries[] = {\n" << entries.str() << "};\n\n";
    }
    if (hash_count > 0) source << "constexpr HashSource kScriptHashes[] = {\n" << hashes.str() << "};\n\n";
    source << "}  // namespace\n\n"
           << "const EmbeddedAssetTable& " << name << "_asset_table();\n\n"
           << "const EmbeddedAssetTable& " << name << "_asset_table() {\n"
           << "    static const EmbeddedAssetTable table{\n"
           << "        AssetMap{" << layout.seed << "ull, "
           << (layout.displacements.empty() ? "{}, {}" : "kDisplacements, kEntries") << "},\n"
           << "        " << (hash_count > 0 ? "kScriptHashes" : "{}") << ",\n"
           << "        PageHashesMap{" << layout.seed << "ull, {}, {}},\n"
           << "    };\n"
           << "    return table;\n"
           << "}\n\n"
           << "}  // namespace korvane::assets\n";

    std::error_code error;
    fs::create_directories(output, error);
    if (error) fail("cannot create " + output.string() + ": " + error.message());
    write_if_changed(blob_path, blob);
    write_if_changed(output / (name + "_assets.S"), assembler.str());
    write_if_changed(output / (name + "_assets.cpp"), source.str());
    return 0;
}
