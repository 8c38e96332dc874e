/*
 * Exercises the identity record kept in the store folder: the consistency check itself, loading,
 * revoking, qualifying a new account, and the fallback to legacy mode. The tests lay out up to
 * three files there (qualification, activation marker, pending run), call the functions under test
 * with the fixture's host, then look at the returned code, the files left behind and the number of
 * broadcasts. Which files exist decides the outcome: qualifying is refused without the activation
 * marker, while legacy mode is refused with it. The in-memory cache of the pending run and its
 * locks are covered through the shared state object.
 */
#include "migration/local_qualification.h"

#include <stdexcept>

#include "store_fixture.h"

namespace korvane::migration {
namespace {

using testing::kOrigin;
using testing::StoreTest;

// The run id behind the stored qualification and the activation marker. Logins in these tests use
// short ids such as "login-7", so the file shows which of the two wrote it.
constexpr const char* kRunId = "0123456789abcdef0123456789abcdef";

// The owner is a Json value rather than text so that a case can pass a number: session_of(1) puts
// the number 1 in both places. Both ids agree here, and a case that needs them to differ edits one
// afterwards.
Json session_of(const Json& owner) {
    return Json{{"user", {{"id", owner}, {"email", "ada@example.test"}}},
                {"session", {{"userId", owner}, {"expiresAt", "2027-01-01T00:00:00.000Z"}}}};
}

Json valid() {
    return valid_qualification("user-1", kOrigin, session_of("user-1"), kRunId);
}

// The file names are spelt out as literals, so a store that began to use another name would fail
// here. Google Test builds a new fixture for each test, so a lock poisoned in one test cannot
// reach the next.
class QualificationTest : public StoreTest {
protected:
    fs::path qualification_file() const { return m_root / "qualification.json"; }
    fs::path activated_file() const { return m_root / "activated.json"; }
    fs::path pending_file() const { return m_root / "pending.json"; }
    // A failed ASSERT in here leaves this helper but not the calling test, which then runs on
    // without the marker.
    void activate() {
        ASSERT_TRUE(write_json_atomic(activated_file(), activation_marker(kRunId)).has_value());
    }
    // The tests that use this ask only whether the file is still there, so a fragment of a run
    // record is enough.
    void stage_pending() { write_text(pending_file(), R"({"runId":"x"})"); }

    DesktopMigrationState m_state;
};

TEST(QualificationRules, AcceptOnlyAConsistentUnrevokedIdentityOfTheOrigin) {
    // Assigning through a JSON pointer also creates a missing last member, which is how the token
    // cases add a key that a valid record lacks.
    auto with = [](const char* pointer, Json value) {
        Json q = valid();
        q[Json::json_pointer(pointer)] = std::move(value);
        return q;
    };
    // An empty parent pointer names the whole document, so without("", "schemaVersion") erases a
    // top-level member.
    auto without = [](const char* parent, const char* key) {
        Json q = valid();
        q[Json::json_pointer(parent)].erase(key);
        return q;
    };
    // Each refused row isolates one rule. The JSON library compares 1.0 equal to 1, so the 1.0 row
    // needs a check of the number's type too. With an empty owner all three ids agree on "", which
    // leaves emptiness as the reason. A null session token is refused for being present, whatever
    // its value.
    static const struct {
        const char* name;
        Json qualification;
        bool accepted;
    } cases[] = {
        {"valid", valid(), true},
        {"login run id", valid_qualification("user-1", kOrigin, session_of("user-1"), "login-7"), true},
        {"schema version 1.0", with("/schemaVersion", 1.0), false},
        {"schema version text", with("/schemaVersion", "1"), false},
        {"schema version 2", with("/schemaVersion", 2), false},
        {"no schema version", without("", "schemaVersion"), false},
        {"revoked text false", with("/revoked", "false"), false},
        {"revoked", with("/revoked", true), false},
        {"revoked form", revoked_qualification(), false},
        {"other origin", with("/sourceOrigin", "https://other.korvane.example"), false},
        {"origin with trailing slash", with("/sourceOrigin", std::string(kOrigin) + "/"), false},
        {"empty owner", valid_qualification("", kOrigin, session_of(""), kRunId), false},
        {"owner not text", with("/ownerId", 1), false},
        {"user id a number", valid_qualification("1", kOrigin, session_of(1), kRunId), false},
        {"user id of another account", with("/localSession/user/id", "user-2"), false},
        {"no user", without("/localSession", "user"), false},
        {"session user of another account", with("/localSession/session/userId", "user-2"), false},
        {"no session user", without("/localSession/session", "userId"), false},
        {"session token", with("/localSession/session/token", "secret"), false},
        {"session token null", with("/localSession/session/token", nullptr), false},
        {"user token is allowed", with("/localSession/user/token", "x"), true},
        {"session not an object", with("/localSession/session", Json::array({"userId"})), false},
        {"local session null", with("/localSession", nullptr), false},
        {"not an object", Json::array({valid()}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_qualification(c.qualification, kOrigin), c.accepted) << c.qualification.dump();
    }
}

TEST_F(QualificationTest, LoaderAnswersTheStoredValueOrTheRightCode) {
    // Three stages have a code each: no file to read, text that is not exactly one JSON value, and
    // a record that parses but fails the identity check. The NUL row gives the length 8 (the NUL
    // and seven letters) because a plain C string would end at the NUL and append nothing.
    static const struct {
        const char* name;
        std::optional<std::string> file;  // nothing: no file
        const char* error;                // null: accepted
    } cases[] = {
        {"missing file", std::nullopt, "MIGRATION_READ_FAILED"},
        {"not json", "{", "MIGRATION_STATE_INVALID"},
        {"trailing text", valid().dump() + " x", "MIGRATION_STATE_INVALID"},
        {"NUL and text after the value", valid().dump() + std::string("\0garbage", 8),
         "MIGRATION_STATE_INVALID"},
        {"revoked", R"({"schemaVersion":1,"revoked":true})", "DESKTOP_LOCAL_IDENTITY_UNAVAILABLE"},
        {"schema 1.0",
         [] {
             Json q = valid();
             q["schemaVersion"] = 1.0;
             return q.dump();
         }(),
         "DESKTOP_LOCAL_IDENTITY_UNAVAILABLE"},
        {"another origin",
         valid_qualification("user-1", "https://x.example", session_of("user-1"), kRunId).dump(),
         "DESKTOP_LOCAL_IDENTITY_UNAVAILABLE"},
        {"valid with white space", "\n " + valid().dump(2) + "\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous row's file, without which "missing file" could find a leftover once
        // rows are reordered.
        fs::remove(qualification_file());
        if (c.file) write_text(qualification_file(), *c.file);
        auto loaded = load_local_qualification(m_host);
        if (c.error == nullptr) {
            ASSERT_TRUE(loaded.has_value()) << loaded.error();
            EXPECT_EQ(*loaded, valid());
        } else {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error(), c.error);
        }
    }
    // The last row left a valid file behind, so the code below comes from the unavailable data
    // folder and not from the file.
    m_data_dir_available = false;
    EXPECT_EQ(load_local_qualification(m_host).error(), "MIGRATION_STORAGE_UNAVAILABLE");
}

// With nothing to revoke the call still succeeds and tells its listeners, but it must not create
// the store folder as a side effect.
TEST_F(QualificationTest, RevocationWithoutQualificationOrActivationOnlyBroadcasts) {
    ASSERT_TRUE(revoke_local_qualification(m_host).has_value());
    EXPECT_EQ(m_broadcasts, 1);
    EXPECT_FALSE(fs::exists(m_root));
}

// Either file alone is reason enough to write the revoked form, even when there was no
// qualification to replace.
TEST_F(QualificationTest, RevocationWritesTheRevokedForm) {
    static const struct {
        const char* name;
        bool activated;
        bool qualified;
    } cases[] = {
        {"only activated", true, false},
        {"only qualified", false, true},
        {"both", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root);
        if (c.activated) activate();
        if (c.qualified) write_text(qualification_file(), valid().dump());
        // A revocation whose write succeeds leaves the pending run alone; the failed write further
        // down is what removes it.
        stage_pending();

        ASSERT_TRUE(revoke_local_qualification(m_host).has_value());
        // Comparing the whole text shows that the owner and the session are gone from the file,
        // not merely marked as revoked.
        EXPECT_EQ(read_text(qualification_file()), R"({"schemaVersion":1,"revoked":true})");
        EXPECT_TRUE(fs::exists(pending_file()));
        EXPECT_EQ(fs::exists(activated_file()), c.activated);
        EXPECT_EQ(load_local_qualification(m_host).error(), "DESKTOP_LOCAL_IDENTITY_UNAVAILABLE");
    }
    // The counter runs on across the rows: three revocations, one broadcast each.
    EXPECT_EQ(m_broadcasts, 3);
}

TEST_F(QualificationTest, RevocationBroadcastsEvenWhenTheStoreIsUnavailable) {
    m_data_dir_available = false;
    auto outcome = revoke_local_qualification(m_host);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "MIGRATION_STORAGE_UNAVAILABLE");
    EXPECT_EQ(m_broadcasts, 1);
}

TEST_F(QualificationTest, FailedRevocationWriteDeletesTheIdentityAndAnswersTheWriteCode) {
    activate();
    write_text(qualification_file(), valid().dump());
    stage_pending();
    // Blocked after the old identity is in place, so it is the write of the revoked form that
    // fails.
    block_next_atomic_write(qualification_file());

    auto outcome = revoke_local_qualification(m_host);
    ASSERT_FALSE(outcome.has_value());
    // The clean-up worked, so the caller gets the code of the write. When the clean-up fails as
    // well, the next test expects a different code.
    EXPECT_EQ(outcome.error(), "MIGRATION_STORAGE_UNAVAILABLE");
    // Deletion is the fallback for the revoked form: if the old file stayed, the loader would go
    // on accepting the identity.
    EXPECT_FALSE(fs::exists(qualification_file()));
    EXPECT_FALSE(fs::exists(pending_file()));
    EXPECT_TRUE(fs::exists(activated_file()));
    EXPECT_EQ(load_local_qualification(m_host).error(), "MIGRATION_READ_FAILED");
}

TEST_F(QualificationTest, RevocationCleanUpThatFailsIsReported) {
    static const struct {
        const char* name;
        bool pending_undeletable;
    } cases[] = {
        // A folder where the file should be: the rename over it and its deletion both fail.
        {"qualification cannot be deleted", false},
        {"pending run cannot be deleted", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root);
        activate();
        if (c.pending_undeletable) {
            // Turns the pending file's path into a folder that holds a file, which a plain,
            // non-recursive remove cannot delete.
            write_text(pending_file() / "inside", "");
            write_text(qualification_file(), valid().dump());
            block_next_atomic_write(qualification_file());
        } else {
            stage_pending();
            fs::create_directories(qualification_file());
        }
        auto outcome = revoke_local_qualification(m_host);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), "MIGRATION_REVOCATION_FAILED");
        // A qualification that cannot be deleted must not keep the pending run from being deleted.
        if (!c.pending_undeletable) {
            EXPECT_FALSE(fs::exists(pending_file()));
        }
    }
}

TEST_F(QualificationTest, LegacyModeEndsThePendingRunUnlessActivated) {
    stage_pending();
    // Fills the cache as well as the file, so that the checks below can see both being cleared.
    // The outer has_value() tells whether the lock could be taken.
    ASSERT_TRUE(
        m_state.pending.with_lock([](std::optional<Pending>& cached) { cached = Pending{}; }).has_value());

    ASSERT_TRUE(continue_legacy_mode(m_state, m_host).has_value());
    EXPECT_FALSE(fs::exists(pending_file()));
    EXPECT_EQ(
        m_state.pending.with_lock([](std::optional<Pending>& cached) { return cached.has_value(); }).value(),
        false);
    // Nothing left to remove is fine too.
    EXPECT_TRUE(continue_legacy_mode(m_state, m_host).has_value());

    stage_pending();
    activate();
    auto denied = continue_legacy_mode(m_state, m_host);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error(), "MIGRATION_LEGACY_FALLBACK_DENIED");
    EXPECT_TRUE(fs::exists(pending_file()));
}

// An exception thrown under a lock poisons it, and later uses answer an error instead of running.
// The cache's lock is poisoned first and the run lock second, because the run lock is met earlier
// and would hide the cache's failure.
TEST_F(QualificationTest, LegacyModeWithPoisonedLocks) {
    stage_pending();
    EXPECT_THROW(m_state.pending.with_lock([](std::optional<Pending>&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    auto outcome = continue_legacy_mode(m_state, m_host);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "MIGRATION_STATE_UNAVAILABLE");
    EXPECT_FALSE(fs::exists(pending_file()));  // removed before the cache was met

    EXPECT_THROW(with_run_lock(m_state, []() -> Result<void> { throw std::runtime_error("x"); }),
                 std::runtime_error);
    stage_pending();
    // The run lock is taken before any file is touched, so this time the pending run stays.
    EXPECT_EQ(continue_legacy_mode(m_state, m_host).error(), "MIGRATION_STATE_UNAVAILABLE");
    EXPECT_TRUE(fs::exists(pending_file()));
    // With the marker present and a consistent identity, a poisoned lock is what is left to refuse
    // the login.
    activate();
    EXPECT_EQ(qualify_local_host(m_state, m_host, "user-1", session_of("user-1"), "login-1").error(),
              "MIGRATION_STATE_UNAVAILABLE");
    EXPECT_FALSE(fs::exists(qualification_file()));
}

TEST_F(QualificationTest, QualifyingNeedsAnActivatedHost) {
    stage_pending();
    auto outcome = qualify_local_host(m_state, m_host, "user-1", session_of("user-1"), "login-7");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "DESKTOP_LOCAL_HOST_NOT_ACTIVATED");
    // An exact listing also catches a stray temporary file or a qualification written before the
    // refusal.
    EXPECT_EQ(entries(m_root), std::vector<std::string>{"pending.json"});
}

TEST_F(QualificationTest, QualifyingRefusesAnInconsistentIdentityAndChangesNothing) {
    // The host is activated, so the refusals can come only from the identity. The pending run is
    // there to show that the check precedes its removal.
    activate();
    stage_pending();
    Json with_token = session_of("user-1");
    with_token["session"]["token"] = nullptr;
    static const struct {
        const char* name;
        std::string owner;
        Json session;
    } cases[] = {
        {"empty owner", "", session_of("")},
        {"session of another account", "user-1", session_of("user-2")},
        {"session token", "user-1", with_token},
        {"session not an object", "user-1", Json("user-1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = qualify_local_host(m_state, m_host, c.owner, c.session, "login-7");
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), "MIGRATION_IDENTITY_INVALID");
        EXPECT_TRUE(fs::exists(pending_file()));
        EXPECT_FALSE(fs::exists(qualification_file()));
    }
}

TEST_F(QualificationTest, HostGoesFromRevokedToQualifiedForTheNextAccount) {
    activate();
    write_text(qualification_file(), valid().dump());
    ASSERT_TRUE(revoke_local_qualification(m_host).has_value());
    EXPECT_EQ(load_local_qualification(m_host).error(), "DESKTOP_LOCAL_IDENTITY_UNAVAILABLE");

    stage_pending();
    // Fills the in-memory cache too: qualifying deletes the pending file but must leave this copy,
    // unlike legacy mode, which clears both.
    Pending cached;
    cached.run_id = kRunId;
    ASSERT_TRUE(m_state.pending.with_lock([&](std::optional<Pending>& slot) { slot = cached; }).has_value());

    ASSERT_TRUE(qualify_local_host(m_state, m_host, "user-2", session_of("user-2"), "login-7").has_value());
    EXPECT_EQ(
        read_text(qualification_file()),
        R"({"schemaVersion":1,"revoked":false,"ownerId":"user-2","sourceOrigin":"https://app.korvane.example",)"
        R"("localSession":{"user":{"id":"user-2","email":"ada@example.test"},)"
        R"("session":{"userId":"user-2","expiresAt":"2027-01-01T00:00:00.000Z"}},"runId":"login-7"})");
    EXPECT_FALSE(fs::exists(pending_file()));
    EXPECT_TRUE(fs::exists(activated_file()));
    // The cached run is not the login's business.
    EXPECT_EQ(m_state.pending.with_lock([](std::optional<Pending>& slot) { return slot->run_id; }).value(),
              kRunId);
    EXPECT_EQ(load_local_qualification(m_host).value()["ownerId"], "user-2");
}

// Unlike a failed revocation, a failed login keeps the previous record: user-1 still loads after
// the write for user-2 fails.
TEST_F(QualificationTest, FailedQualificationWriteLeavesTheOldQualification) {
    activate();
    write_text(qualification_file(), valid().dump());
    block_next_atomic_write(qualification_file());
    auto outcome = qualify_local_host(m_state, m_host, "user-2", session_of("user-2"), "login-8");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "MIGRATION_STORAGE_UNAVAILABLE");
    EXPECT_EQ(load_local_qualification(m_host).value(), valid());
}

TEST_F(QualificationTest, ActivationMarkerIsCompact) {
    activate();
    EXPECT_EQ(read_text(activated_file()),
              R"({"schemaVersion":1,"runId":"0123456789abcdef0123456789abcdef"})");
}

}  // namespace
}  // namespace korvane::migration
