/*
 * Checks the two tests a stored attachment must pass: its key has to lie under its owner's prefix,
 * and a URL has to be a signed https address of that very key on the configured storage domain.
 * Both functions are driven by tables in which a row mostly changes one detail of an acceptable
 * input. A refusal carries one fixed code per function, whatever rule was broken. The URL check
 * also answers the parsed URL, which the last test compares with its normalised text.
 */
#include "transfer/storage_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "korvane/build_config.h"

namespace korvane::transfer {
namespace {

const std::string kDomain = build_config::kStorageDomain;
// Built from kDomain, so it must stay below it: constants in one file are initialised in the order
// they are written.
const std::string kHost = "bucket-1.cos.region-1." + kDomain;
const std::string kKey = "things/u1/t1/a1/file.pdf";

// The defaults make an acceptable URL, so a row replaces just the part it tests. An empty `rest`
// leaves the query out altogether.
std::string url(const std::string& host, const std::string& path = "/" + kKey,
                const std::string& rest = "?q-signature=abc") {
    return "https://" + host + path + rest;
}

// The owner is checked as well as the key: "things/u 1/a" does start with the prefix of owner "u
// 1", yet the space in the owner refuses it.
TEST(StorageKeyCheck, AcceptsAndRefusesByTheKeyRules) {
    // "things/u1/" is 10 bytes long, so the filler brings the key to exactly kMaxStorageKeyBytes.
    // The table takes this key and refuses it with one byte more.
    const std::string at_limit = "things/u1/" + std::string(kMaxStorageKeyBytes - 10, 'a');
    static const struct {
        // A std::string can hold a zero byte, but the row that has one must give its length, 13.
        // Without it the text would end at "things/u1/a", and the forbidden byte would never be
        // tested.
        std::string key;
        std::string owner;
        bool accepted;
    } cases[] = {
        {"things/u1/t1/a1/file.pdf", "u1", true},
        {"things/U1/t1/a1", "u1", false},  // owner differs in case only
        {"things/u1/", "u1", false},       // the prefix alone
        {"things/u1/a//b", "u1", false},
        {"things/u1/a/./b", "u1", false},
        {"things/u1/a/../b", "u1", false},
        {"things/u1/a/b/", "u1", false},
        {"things/u1/a..b", "u1", true},  // dots inside a segment
        {"things/u1/.profile", "u1", true},
        {"things/./a", ".", false},  // owner "." passes its own test, the segment rule refuses
        {"things/../a", "..", false},
        {"things//a", "", false},
        {"things/u1/a", "", false},
        {"things/u 1/a", "u 1", false},  // owner byte outside the set
        {"things/u1/a%20b", "u1", false},
        {"things/u1/a b", "u1", false},
        {"things/u1/a~b", "u1", false},
        {"things/u1/a+b", "u1", false},
        {"things/u1/\xc3\xa9", "u1", false},
        {std::string("things/u1/a\0b", 13), "u1", false},
        {"things/u-1.x_y/a-b_c.d", "u-1.x_y", true},
        {"other/u1/a", "u1", false},
        {at_limit, "u1", true},
        {at_limit + "a", "u1", false},
    };
    // Guards the boundary rows: if the prefix changed without the 10 above, they would no longer
    // sit at the limit.
    ASSERT_EQ(at_limit.size(), kMaxStorageKeyBytes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " / " + c.owner);
        Result<void> checked = check_storage_key(c.key, c.owner);
        EXPECT_EQ(checked.has_value(), c.accepted);
        if (!checked) {
            EXPECT_EQ(checked.error(), "DESKTOP_ATTACHMENT_KEY_DENIED");
        }
    }
}

// The first host label must end in a hyphen and digits, and "-7" shows that nothing need stand
// before the hyphen. Path and query are treated differently: "%2E" in the path is not taken for a
// dot, while "q%2Dsignature" does count as the parameter's name. One non-empty q-signature is
// enough, even after an empty one, and the name is case-sensitive. A bare "#" at the end is
// already refused.
TEST(StorageUrlCheck, AcceptsAndRefusesByTheUrlRules) {
    static const struct {
        std::string url;
        bool accepted;
    } cases[] = {
        {url(kHost), true},
        {"http://" + kHost + "/" + kKey + "?q-signature=abc", false},
        {url(kHost + ":443"), true},
        {url(kHost + ":8443"), false},
        {"https://user@" + kHost + "/" + kKey + "?q-signature=abc", false},
        {"https://:pw@" + kHost + "/" + kKey + "?q-signature=abc", false},
        {url(kHost, "/" + kKey, "?q-signature=abc#"), false},
        {url(kHost, "/" + kKey, "?q-signature=abc#x"), false},
        {url(kHost + "."), false},  // six labels, the last one empty
        {url("cos.region-1." + kDomain), false},
        {url("a.bucket-1.cos.region-1." + kDomain), false},
        {url("1.2.3.4"), false},
        {url("BUCKET-1.COS.Region-1." + kDomain), true},  // the parser lower-cases the host
        {url("bucket_x-1.cos.region-1." + kDomain), false},
        {url("bucket-1.cos.region_1." + kDomain), false},
        {url("bucket-.cos.region-1." + kDomain), false},
        {url("bucket-1a.cos.region-1." + kDomain), false},
        {url("bucket.cos.region-1." + kDomain), false},
        {url("-7.cos.region-1." + kDomain), true},
        {url("bucket-1.cdn.region-1." + kDomain), false},
        {url("bucket-1.cos.region-1.other.example"), false},
        {url(kHost, "/things/u1/t1/a1/file%2Epdf"), false},
        {url(kHost, "/things/u1/t1/x/../a1/file.pdf"), true},  // compared after dot-segment removal
        {url(kHost, "/" + kKey + "/"), false},
        {url(kHost, "/" + kKey, ""), false},
        {url(kHost, "/" + kKey, "?q-signature="), false},
        {url(kHost, "/" + kKey, "?q-signature=&q-signature="), false},
        {url(kHost, "/" + kKey, "?q-signature=&q-signature=x"), true},
        {url(kHost, "/" + kKey, "?q%2Dsignature=x"), true},
        {url(kHost, "/" + kKey, "?Q-Signature=x"), false},
        {url(kHost, "/" + kKey, "?q-signature=+"), true},
        {url(kHost, "/" + kKey, "?a=1&q-sign-time=2&q-signature=x"), true},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The key is the same for all rows, so a path that differs from it by a trailing slash is
        // refused.
        Result<Url> checked = check_storage_url(c.url, kKey);
        EXPECT_EQ(checked.has_value(), c.accepted);
        if (!checked) {
            EXPECT_EQ(checked.error(), "DESKTOP_ATTACHMENT_REDIRECT_DENIED");
        }
    }
}

TEST(StorageUrlCheck, AnswersTheParsedUrlToAddressTheRequest) {
    Result<Url> checked = check_storage_url(url(kHost + ":443"), kKey);
    ASSERT_TRUE(checked.has_value());
    // The port 443 is the default for https and disappears in parsing, so the result equals the
    // URL written without a port.
    EXPECT_EQ(checked->href(), url(kHost));
}

}  // namespace
}  // namespace korvane::transfer
