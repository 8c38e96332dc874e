/*
 * Runs an update from the check to the replaced program file, against a fake server and with
 * signatures made by the minisign tool. A test publishes a manifest and a package, then calls
 * check_for_update, download_update and install_update in that order, mostly through the fixture's
 * update(). Success is judged by the content of the program file, a refusal by a part of the error
 * text and by the file being unchanged. The server's routes, the settings and the program file are
 * shared by the cases of one test, so loops set them again before a case that depends on them.
 */
#include "updater/update_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <vector>

#include "support/fake_update_server.h"
#include "support/temp_folder.h"
#include "updater/minisign_tool.h"
#include "updater/zip_builder.h"

namespace korvane::updater {
namespace {

using test::base64;
using test::make_zip;
using test::program;
using test::read_file;

// make_zip gives bytes while the server and the signing tool are handed strings. Building from
// iterators keeps zero bytes, which a ZIP contains.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Holds one program at version 1.0.0 and two signing keys. The settings name the public half of
// "release"; "other" is there to sign packages that must be refused.
class UpdateClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests may
        // take the keys and the program file for granted.
        ASSERT_TRUE(test::minisign_installed()) << "minisign is not installed (scripts/setup installs it)";
        ASSERT_TRUE(tool.make_key("release"));
        ASSERT_TRUE(tool.make_key("other"));
        install_folder.emplace("korvane-install");
        executable = install_folder->path() / "korvane";
        test::write_file(executable, program("1.0.0"));
        // Mode 0700 lets the program run and differs from the 0755 expected after an update.
        std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
        settings.endpoint = server.url("/latest.json");
        settings.public_key = base64(tool.public_key("release"));
        settings.net = server.client_config();
    }

    // Publishes `package` signed by `signature` under version `version` at the endpoint.
    void publish(std::string_view version, const std::string& package, const std::string& minisig,
                 std::string package_url = "") {
        // The package is served at /korvane.zip in either case. Another URL changes just what the
        // manifest points to, which is how the redirect and plain-HTTP cases are built.
        if (package_url.empty()) package_url = server.url("/korvane.zip");
        server.serve("/korvane.zip", package);
        // The signature travels as the base64 of the whole minisign text, in the same way as the
        // public key in the settings.
        Json manifest = {
            {"version", version},
            {"notes", "New things."},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", package_url}, {"signature", base64(minisig)}}}}}};
        server.serve("/latest.json", manifest.dump());
    }

    std::string package_of(std::string_view version) {
        return text_of(make_zip({{"korvane", program(version)}}));
    }

    // check, download and install in a row, as download_and_install runs them; the first failure.
    Result<void> update(std::vector<Json>* events = nullptr) {
        // The running version is given as 1.0.0 whatever the program file holds. The literal
        // parses, so taking the value out of the optional is valid.
        auto checked = check_for_update(settings, *parse_update_version("1.0.0"), executable);
        if (!checked) return Err(checked.error());
        // The check has two layers: the outer result tells whether it worked, the inner optional
        // whether there is a newer version. An empty offer becomes an error here so that the table
        // of refusals can match it like the others.
        if (!*checked) return Err("no update");
        auto package = download_update(settings, **checked, [&](const Json& event) {
            if (events) events->push_back(event);
        });
        if (!package) return Err(package.error());
        return install_update(*package, executable);
    }

    test::MinisignTool tool;
    korvane::test::FakeUpdateServer server;
    std::optional<korvane::test::TempFolder> install_folder;
    std::filesystem::path executable;
    UpdaterSettings settings;
};

// The second round starts with the ".old" file of the first still in place, so it also shows that
// an install copes with an earlier one.
TEST_F(UpdateClientTest, InstallsASignedNewerVersionInBothSignatureForms) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        // The first round has left 2.0.0 here; without this the kept file would not be 1.0.0 in
        // the second.
        test::write_file(executable, program("1.0.0"));
        const std::string package = package_of("2.0.0");
        publish("v2.0.0", package, tool.sign_release("release", package, "2.0.0", legacy));

        // Checks once by itself to look at the record; update() below checks again from the start.
        auto checked = check_for_update(settings, *parse_update_version("1.0.0"), executable);
        ASSERT_TRUE(checked) << checked.error();
        ASSERT_TRUE(checked->has_value());
        Json record = update_record(**checked, *parse_update_version("1.0.0"));
        EXPECT_EQ(record["version"], "2.0.0");
        EXPECT_EQ(record["currentVersion"], "1.0.0");
        EXPECT_EQ(record["body"], "New things.");

        std::vector<Json> events;
        auto result = update(&events);
        ASSERT_TRUE(result) << result.error();
        // Started, at least one Progress and Finished.
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front()["event"], "Started");
        EXPECT_EQ(events.front()["data"]["contentLength"], package.size());
        EXPECT_EQ(events.back()["event"], "Finished");
        std::uint64_t total = 0;
        // Leaves out the first and the last event: with five events it visits 1, 2 and 3. The
        // chunk lengths are added up and must give the package's size, so no byte goes unreported
        // or is counted twice.
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i]["event"], "Progress");
            total += events[i]["data"]["chunkLength"].get<std::uint64_t>();
        }
        EXPECT_EQ(total, package.size());

        // The installed path now runs the new version; the old one is kept beside it.
        struct stat info {};
        ASSERT_EQ(::stat(executable.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        // popen runs its text through a shell; the quotes keep a path with spaces in one piece.
        FILE* pipe = ::popen(("'" + executable.string() + "'").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[64] = {};
        ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
        ::pclose(pipe);
        // fgets keeps the line end, so it is part of the expected text.
        EXPECT_STREQ(line, "2.0.0\n");
        EXPECT_EQ(read_file(executable.string() + ".old"), program("1.0.0"));
        // Nothing of the staging is left in the program's folder.
        int entries = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(install_folder->path()))
            ++entries;
        // The program and its ".old" file.
        EXPECT_EQ(entries, 2);
    }
}

TEST_F(UpdateClientTest, RefusesEachFaultAndLeavesTheProgramAlone) {
    const std::string good = package_of("2.0.0");
    const std::string hostile = text_of(make_zip({{"korvane", program("2.0.0")}, {"../escaped", "x"}}));
    // A faultless signature for the good package, shared by the rows whose fault lies elsewhere.
    const std::string signed_good = tool.sign_release("release", good, "2.0.0");
    std::string tampered_comment = signed_good;
    // Changes the first digit of the time and keeps the length: both texts have eleven characters.
    // The signature over the package still holds, but minisign signs the trusted comment as well,
    // and that second signature no longer fits. If the text were not found, replace would throw.
    tampered_comment.replace(tampered_comment.find("timestamp:1"), 11, "timestamp:9");
    struct Case {
        const char* label;
        // A function rather than ready data, because the rows share one server and one settings
        // object: publishing has to wait until the row's turn in the loop.
        std::function<void()> arrange;
        const char* error_part;
    };
    const Case cases[] = {
        {"bad signature",
         [&] { publish("2.0.0", good, tool.sign_release("release", package_of("6.6.6"), "2.0.0")); },
         "signature does not match"},
        {"wrong key id", [&] { publish("2.0.0", good, tool.sign_release("other", good, "2.0.0")); },
         "signed with another key"},
        {"tampered trusted comment", [&] { publish("2.0.0", good, tampered_comment); }, "trusted comment"},
        {"equal version", [&] { publish("1.0.0", good, tool.sign_release("release", good, "1.0.0")); },
         "no update"},
        {"older version", [&] { publish("0.9.0", good, tool.sign_release("release", good, "0.9.0")); },
         "no update"},
        {"hostile ZIP path",
         [&] { publish("2.0.0", hostile, tool.sign_release("release", hostile, "2.0.0")); },
         "unsafe entry name"},
        {"oversized package",
         [&] {
             // The added 2 MiB exceed the 1 MiB limit set below and also spoil the signature. The
             // expected "too large" thus shows that the size is judged before the signature.
             publish("2.0.0", good + std::string(2 * 1024 * 1024, 'z'), signed_good);
             settings.max_package_bytes = 1024 * 1024;
         },
         "too large"},
        {"plain-HTTP package URL",
         [&] { publish("2.0.0", good, signed_good, "http://localhost:1/korvane.zip"); }, "only https"},
        {"plain-HTTP redirect",
         [&] {
             // The first address is https and passes; the refusal must come from looking at the
             // redirect's target too.
             publish("2.0.0", good, signed_good, server.url("/moved.zip"));
             server.redirect("/moved.zip", "http://localhost:1/korvane.zip");
         },
         "only https"},
        {"six redirects, one over the limit",
         [&] {
             // The loop leads from /r0 to /r5 in five redirects, and the one after it, to the
             // package, is the sixth.
             publish("2.0.0", good, signed_good, server.url("/r0"));
             for (int i = 0; i < 5; ++i)
                 server.redirect("/r" + std::to_string(i), server.url("/r" + std::to_string(i + 1)));
             server.redirect("/r5", server.url("/korvane.zip"));
         },
         "too many redirects"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The oversized case lowers this limit, and the cases after it would otherwise inherit the
        // low value.
        settings.max_package_bytes = 256ull * 1024 * 1024;
        c.arrange();
        auto result = update();
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
        EXPECT_EQ(read_file(executable), program("1.0.0"));
        EXPECT_FALSE(std::filesystem::exists(install_folder->path() / ".." / "escaped"));
    }
}

TEST_F(UpdateClientTest, FollowsHttpsRedirectsAndRefusesAPlainEndpoint) {
    const std::string good = package_of("2.0.0");
    publish("2.0.0", good, tool.sign_release("release", good, "2.0.0"), server.url("/r0"));
    // Four redirects, from /r0 to /r4; the next line adds the fifth.
    for (int i = 0; i < 4; ++i)
        server.redirect("/r" + std::to_string(i), server.url("/r" + std::to_string(i + 1)));
    server.redirect("/r4", server.url("/korvane.zip"));  // five redirects: allowed
    auto result = update();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(executable), program("2.0.0"));

    // The error must speak of https, so a connection that merely failed would not satisfy the
    // test.
    settings.endpoint = "http://localhost:1/latest.json";
    auto checked = check_for_update(settings, *parse_update_version("1.0.0"), executable);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().find("only https"), std::string::npos);
}

// The manifest is not signed: its version counts only as far as the signature names it too.
TEST_F(UpdateClientTest, ThePackageMustBeSignedForTheOfferedVersion) {
    const std::string package = package_of("2.0.0");
    // The rows fix how the trusted comment is read. Spaces and tabs separate fields, and a field
    // must begin with "version:", so "file:version:2.0.0" names none and "version: 2.0.0" names an
    // empty one. Build metadata does not count: 2.0.0+7 matches 2.0.0+build.9. A leading "v" is
    // accepted in the offer but not in the signature, and two version fields are refused even when
    // they agree.
    const struct {
        const char* offered;
        const char* trusted;
        const char* error_part;  // null: installed
    } cases[] = {
        {"2.0.0", "timestamp:1 file:korvane.zip version:2.0.0", nullptr},
        {"v2.0.0", "version:2.0.0", nullptr},
        // minisign's own fields are separated by tabs.
        {"2.0.0+7", "timestamp:1\tfile:korvane.zip\tversion:2.0.0+build.9", nullptr},
        {"2.0.0", "timestamp:1 file:korvane.zip", "signature names no version; the offered version is 2.0.0"},
        {"9.9.9", "timestamp:1 version:2.0.0", "signed for version 2.0.0; the offered version is 9.9.9"},
        {"2.0.1", "version:2.0.0", "signed for version 2.0.0"},
        {"2.0.0", "version:2.0.0-rc.1", "signed for version 2.0.0-rc.1"},
        {"2.0.0", "version:v2.0.0", "signed for version v2.0.0"},
        {"2.0.0", "version: 2.0.0", "signed for version ; the offered version is 2.0.0"},
        {"2.0.0", "file:version:2.0.0", "signature names no version"},
        {"2.0.0", "version:2.0.0 version:9.9.9", "names more than one version"},
        {"2.0.0", "version:2.0.0 version:2.0.0", "names more than one version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.offered) + " signed as " + c.trusted);
        test::write_file(executable, program("1.0.0"));
        // The trusted comment comes from the row here, where the other tests leave it to
        // sign_release.
        publish(c.offered, package, tool.sign("release", package, false, c.trusted));
        // The server's list of requests grows over the rows, so the check below compares with the
        // count at this point.
        const std::size_t before = server.requests().size();
        auto result = update();
        if (c.error_part == nullptr) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(read_file(executable), program("2.0.0"));
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
        EXPECT_TRUE(result.error().starts_with("updater: ")) << result.error();
        EXPECT_EQ(read_file(executable), program("1.0.0"));
        // Refused before the package was fetched: only the manifest was asked for.
        EXPECT_EQ(server.requests().size(), before + 1);
    }
}

// A stop ends a transfer that the server stalls, before its answer's head and in its body, at once
// rather than after the network's time-out (ten minutes for a package).
TEST_F(UpdateClientTest, AStopEndsAStalledDownloadPromptly) {
    const std::string good = package_of("2.0.0");
    publish("2.0.0", good, tool.sign_release("release", good, "2.0.0"));
    auto checked = check_for_update(settings, *parse_update_version("1.0.0"), executable);
    // Needs both a check that worked and an offer in it, since the offer is dereferenced in the
    // loop.
    ASSERT_TRUE(checked && *checked);
    for (const bool in_body : {false, true}) {
        SCOPED_TRACE(in_body ? "in the body" : "before the head");
        // Takes the place of the package published above. The manifest has already been fetched,
        // so the stall meets the download alone.
        server.route("/korvane.zip", in_body ? korvane::test::answers::stall_after_head()
                                             : korvane::test::answers::stall_before_head());
        const std::size_t before = server.requests().size();
        std::stop_source stop;
        // Runs on a thread of its own and refers to locals of this round. The future comes from
        // std::async and waits for the thread when destroyed, which happens before stop goes away.
        auto download = std::async(std::launch::async, [&] {
            return download_update(settings, **checked, nullptr, stop.get_token());
        });
        // Without this wait the stop could come before the transfer had begun and would prove
        // nothing about a stalled one.
        ASSERT_TRUE(server.wait_for_requests(before + 1));
        stop.request_stop();
        // The server stalls for 30 s; a stop that the transfer ignored would wait that out.
        ASSERT_EQ(download.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // A stopped download is reported as a failure, not as a shorter package.
        EXPECT_FALSE(download.get());
    }
    EXPECT_EQ(read_file(executable), program("1.0.0"));
}

TEST_F(UpdateClientTest, CheckFailsWithNotAllowedWhereTheProgramCannotBeReplaced) {
    // A folder that cannot be written (root may write anywhere, so a folder that is not there stands
    // in for it): the page then tells the user to download the new version by hand.
    auto checked = check_for_update(settings, *parse_update_version("1.0.0"),
                                    install_folder->path() / "missing" / "korvane");
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().find("updater"), std::string::npos);
    EXPECT_NE(checked.error().find("not allowed"), std::string::npos);
    // The program's folder is judged before the network is used: not even the manifest was asked
    // for.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace korvane::updater
