// The dev service's sessions kept in a file: a later run of the service reads them back.
#include <gtest/gtest.h>

#include <fstream>

#include "base/atomic_file.h"
#include "dev_auth.h"
#include "support/temp_folder.h"

namespace korvane::devservice {
namespace {

class DevSessionsFile : public ::testing::Test {
protected:
    // One path for the whole test, so several DevSessions objects can take turns on the same file.
    std::filesystem::path file() const { return m_folder.path() / "sessions.json"; }
    test::TempFolder m_folder{"korvane-dev-sessions"};
};

TEST_F(DevSessionsFile, ASessionOutlivesTheServiceAndASignOutToo) {
    std::string kept;
    std::string ended;
    {
        // The inner scope destroys this object before the second one starts, so what the second
        // knows can come only from the file.
        DevSessions first;
        ASSERT_TRUE(first.keep_in(file()).has_value());
        Result<DevSignIn> signed_in = first.sign_in("Ada");
        ASSERT_TRUE(signed_in.has_value());
        kept = signed_in->token;
        Result<DevSignIn> other = first.sign_in("Bo");
        ASSERT_TRUE(other.has_value());
        ended = other->token;
        // The sign-out has to reach the file too, or the second run would bring the ended session
        // back.
        EXPECT_TRUE(first.sign_out(ended));
    }
    DevSessions second;
    ASSERT_TRUE(second.keep_in(file()).has_value());
    const std::optional<Json> session = second.session(kept);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ((*session)["user"]["name"], "Ada");
    EXPECT_EQ((*session)["session"]["token"], kept);
    EXPECT_EQ(second.session(ended), std::nullopt);
    // Without a file nothing is read back.
    DevSessions memory_only;
    EXPECT_EQ(memory_only.session(kept), std::nullopt);
}

TEST_F(DevSessionsFile, ABrokenOrMissingFileHoldsNoSessionAndAnEndedOneIsDropped) {
    // Each text is readable as a file yet yields no session "t". The ended entry is well formed
    // but expired, while the last one has a much larger expiry and names its token twice.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"not JSON", "{\"sessions\": ["},
        {"no list", "{\"sessions\": 1}"},
        {"broken entries",
         "{\"sessions\": [1, {\"token\": 2}, {\"token\": \"t\", \"expires\": \"x\", \"payload\": {}}]}"},
        {"ended", "{\"sessions\": [{\"token\": \"t\", \"expires\": 1000, \"payload\": {}}]}"},
        {"repeated token",
         "{\"sessions\": [{\"token\": \"t\", \"token\": \"t\", \"expires\": 99999999999, \"payload\": {}}]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file_atomically(file(), c.text).has_value());
        DevSessions sessions;
        // Unusable content is not an error of keep_in: it succeeds and starts with no session from
        // the file.
        ASSERT_TRUE(sessions.keep_in(file()).has_value());
        EXPECT_EQ(sessions.session("t"), std::nullopt);
        // It goes on keeping what comes next.
        ASSERT_TRUE(sessions.sign_in("Ada").has_value());
    }
    std::filesystem::remove(file());
    DevSessions fresh;
    EXPECT_TRUE(fresh.keep_in(file()).has_value());
    // A missing file is accepted as well, and keep_in alone does not create it.
    EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace korvane::devservice
