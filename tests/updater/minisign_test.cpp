/*
 * Runs real minisign signatures through parsing and verification, for both the prehashed and the
 * legacy form. The fixture makes two key pairs, "a" and "b", and signs one fixed package; the
 * tests then feed keys and signatures either as base64 of whole files or as parsed values that can
 * be altered in memory. Each refusal is pinned to its exact error text, which shows which check
 * caught the change. The last test needs no tool: it builds malformed and hand-made texts and
 * exercises the parsers alone.
 */
#include "updater/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "updater/minisign_tool.h"

namespace korvane::updater {
namespace {

using test::base64;

// A view, not a copy: the string must outlive the span, so pass a named string and not a temporary
// whose span is kept.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Key pairs and signatures made by the minisign tool itself, so the format is the real one and not
// our own reading of it.
class MinisignTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with a missing
    // tool or key.
    void SetUp() override {
        ASSERT_TRUE(test::minisign_installed()) << "minisign is not installed (scripts/setup installs it)";
        ASSERT_TRUE(tool.make_key("a"));
        ASSERT_TRUE(tool.make_key("b"));
    }

    // Signs the package with key `name`; `legacy` chooses the form that signs the file itself.
    std::string sign(const std::string& name, bool legacy,
                     const std::string& trusted = "timestamp:1 file:package.zip") {
        // The tool wrapper deletes the previous .minisig before signing, so a failed run cannot
        // pass off an earlier signature as this one.
        std::string signature = tool.sign(name, kPackage, legacy, trusted);
        EXPECT_FALSE(signature.empty());
        return signature;
    }

    std::string public_key(const std::string& name) { return tool.public_key(name); }

    // The explicit 20 counts the four bytes "PK\x03\x04" plus the 16 characters after them;
    // changing the text means changing the count. The whole package is 5020 bytes.
    static inline const std::string kPackage =
        std::string("PK\x03\x04 a package body ", 20) + std::string(5000, 'x');
    test::MinisignTool tool;
};

TEST_F(MinisignTest, AcceptsBothFormsFromTheBase64OfTheWholeFiles) {
    for (bool legacy : {false, true}) {
        std::string minisig = sign("a", legacy);
        auto signature = parse_minisign_signature(minisig);
        ASSERT_TRUE(signature) << signature.error();
        // Without "-l" the tool signs a hash of the file, so the flag must be the opposite of
        // `legacy`.
        EXPECT_EQ(signature->prehashed, !legacy);
        EXPECT_EQ(signature->trusted_comment, "timestamp:1 file:package.zip");
        auto verdict = verify_minisign(base64(public_key("a")), base64(minisig), bytes_of(kPackage));
        EXPECT_TRUE(verdict) << (legacy ? "legacy: " : "prehashed: ") << verdict.error();
        // The key's line alone is accepted too, as the tool's -P option takes it.
        auto key = parse_minisign_public_key(public_key("a").substr(public_key("a").find('\n') + 1));
        ASSERT_TRUE(key) << key.error();
        EXPECT_TRUE(verify_minisign(*key, *signature, bytes_of(kPackage)));
    }
}

TEST_F(MinisignTest, RefusesAlteredPackagesSignaturesKeysAndComments) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        std::string minisig = sign("a", legacy);
        std::string key_a = base64(public_key("a"));

        std::string altered_package = kPackage;
        // Offset 100 lies past the 20-byte head, so one 'x' becomes 'y' and the length stays 5020.
        altered_package[100] ^= 1;
        auto verdict = verify_minisign(key_a, base64(minisig), bytes_of(altered_package));
        ASSERT_FALSE(verdict);
        EXPECT_EQ(verdict.error(), "updater: the package's signature does not match");

        // A signature by another key: refused by its key id before any curve arithmetic.
        verdict = verify_minisign(key_a, base64(sign("b", legacy)), bytes_of(kPackage));
        ASSERT_FALSE(verdict);
        EXPECT_EQ(verdict.error(), "updater: the package was signed with another key");

        // Key b's signature relabelled with key a's id: the id matches, the signature does not.
        auto relabelled = parse_minisign_signature(sign("b", legacy));
        auto key = decode_minisign_public_key(key_a);
        ASSERT_TRUE(relabelled && key);
        relabelled->key_id = key->key_id;
        verdict = verify_minisign(*key, *relabelled, bytes_of(kPackage));
        ASSERT_FALSE(verdict);
        EXPECT_EQ(verdict.error(), "updater: the package's signature does not match");

        // The trusted comment edited in the file: the global signature no longer covers it.
        std::string tampered = minisig;
        auto at = tampered.find("timestamp:1");
        ASSERT_NE(at, std::string::npos);
        // Both texts are 11 characters, so the file keeps its shape and still parses. The package
        // signature is untouched, which leaves the comment check as the one to refuse.
        tampered.replace(at, 11, "timestamp:2");
        verdict = verify_minisign(key_a, base64(tampered), bytes_of(kPackage));
        ASSERT_FALSE(verdict);
        EXPECT_EQ(verdict.error(), "updater: the signature's trusted comment does not match");

        // The global signature itself altered.
        auto signature = parse_minisign_signature(minisig);
        ASSERT_TRUE(signature);
        signature->global_signature[0] ^= 1;
        verdict = verify_minisign(*key, *signature, bytes_of(kPackage));
        ASSERT_FALSE(verdict);
        EXPECT_EQ(verdict.error(), "updater: the signature's trusted comment does not match");
    }
}

TEST(MinisignParseTest, RefusesMalformedFiles) {
    const std::string good_key_line = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
    EXPECT_TRUE(parse_minisign_public_key("untrusted comment: minisign public key\n" + good_key_line + "\n"));
    const std::string cases[] = {
        "",
        "untrusted comment: x\n",
        "untrusted comment: x\nnot base64 !!\n",
        "untrusted comment: x\nRWQf6LRC\n",
        "untrusted comment: x\n" + good_key_line + "\nextra\n",
        std::string(9000, 'A'),
    };
    // Both parsers get every text, so even the valid key line must be refused once a third line
    // follows it. "RWQf6LRC" is valid base64 but gives only 6 bytes, where the good line gives 42.
    for (const auto& text : cases) {
        EXPECT_FALSE(parse_minisign_public_key(text)) << text.substr(0, 60);
        EXPECT_FALSE(parse_minisign_signature(text)) << text.substr(0, 60);
    }
    EXPECT_FALSE(decode_minisign_public_key("%%%"));
    // 100000 is a multiple of 4, so this is well-formed base64 and the refusal cannot come from
    // its characters.
    EXPECT_FALSE(decode_minisign_signature(std::string(100000, 'A')));
    // A signature of an unknown algorithm ("EX") with otherwise good shape.
    std::string bytes = "EX" + std::string(72, '\0');
    // 74 bytes encode to 100 characters, and the macro adds one for the terminating zero, giving
    // 101; the resize below drops that zero.
    std::string sig_line(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(sig_line.data(), sig_line.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    sig_line.resize(sig_line.size() - 1);
    std::string global(sodium_base64_ENCODED_LEN(64, sodium_base64_VARIANT_ORIGINAL), '\0');
    const std::string zeros(64, '\0');
    sodium_bin2base64(global.data(), global.size(), reinterpret_cast<const unsigned char*>(zeros.data()), 64,
                      sodium_base64_VARIANT_ORIGINAL);
    global.resize(global.size() - 1);
    auto unknown =
        parse_minisign_signature("untrusted comment: u\n" + sig_line + "\ntrusted comment: t\n" + global);
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().find("not supported"), std::string::npos);
    // Turns "EX" into "ED" and leaves the rest alone, so the acceptance below proves that the
    // algorithm caused the refusal above. Parsing checks the shape only and verifies no signature.
    bytes[1] = 'D';
    // The earlier resize left 100 characters, but the encoder needs room for 101 and libsodium
    // aborts on a short buffer, so the string is sized afresh.
    sig_line.assign(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(sig_line.data(), sig_line.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    sig_line.resize(sig_line.size() - 1);
    EXPECT_TRUE(
        parse_minisign_signature("untrusted comment: u\n" + sig_line + "\ntrusted comment: t\n" + global));
}

}  // namespace
}  // namespace korvane::updater
