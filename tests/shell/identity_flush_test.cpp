/*
 * Follows a revoked identity from the broadcast to the point where local entry may start again.
 * The broadcast raises the epoch, notes the open windows as pending and tells them the epoch. Each
 * window then answers with a flush naming that epoch, which takes it off the pending set and sends
 * the main window a login preparation. Activation succeeds only once the set is empty. Phase,
 * bound generation and flush record have separate locks, so tests can poison one and watch the
 * others. Windows must be open before the broadcast to be counted.
 */
#include "shell/identity_commands.h"

#include <gtest/gtest.h>

#include "desktop/identity_broadcast.h"
#include "desktop/startup_phase.h"
#include "shell/startup_gate.h"
#include "shell_fixture.h"

namespace korvane::shell {
namespace {

using testing::local_page;
using testing::poison;
using testing::service_page;
using testing::url_of;

class IdentityFlushTest : public testing::ShellTest {
protected:
    // The three ordinary windows on pages of the app's own origin, in local entry.
    void open_local_entry() {
        // From this phase a revocation moves to IdentityLocked; from RemoteEntry it would leave
        // the phase alone.
        set_phase(desktop::StartupPhase::LocalEntry);
        open_window("main", local_page("/today"));
        open_window("quick-add", local_page("/desktop/quick-add"));
        open_window("tray", local_page("/desktop/tray"));
    }

    // Returns a copy taken under the lock. The result is dereferenced unchecked, so this and
    // pending() must not be used once the flush lock is poisoned.
    desktop::FlushRecord flush_record() {
        return *startup_state().flush.with_lock([](const desktop::FlushRecord& record) { return record; });
    }
    std::set<std::string> pending() { return flush_record().pending_flush_windows; }

    // Calls from the page the window shows at the moment. The window must still exist, so a
    // pop-over cannot flush a second time through this helper.
    headless::Answer flush(const std::string& label, uint64_t epoch) {
        const Url page = *backend().window(label)->url;
        return call(label, page, "desktop_local_identity_flushed",
                    R"({"epoch":)" + std::to_string(epoch) + "}");
    }

    // Holds one entry per window and broadcast, in the order sent: two open windows and one
    // revocation give two entries.
    std::vector<Json> revoked_payloads() {
        std::vector<Json> payloads;
        for (const headless::EmitRecord& emit : backend().emits()) {
            if (emit.event == desktop::kIdentityRevokedEvent) payloads.push_back(emit.payload);
        }
        return payloads;
    }
    // Counts whatever main received apart from revocations, so an unrelated event sent to main
    // would also raise the number.
    size_t preparations() { return backend().emits_to("main").size() - revocations_to_main(); }
    size_t revocations_to_main() {
        size_t n = 0;
        for (const headless::EmitRecord& emit : backend().emits_to("main"))
            n += emit.event == desktop::kIdentityRevokedEvent;
        return n;
    }
};

TEST_F(IdentityFlushTest, RevocationInRemoteEntryKeepsThePhaseButStillCounts) {
    set_phase(desktop::StartupPhase::RemoteEntry);
    open_window("main", service_page());
    open_window("tray", service_page("/desktop/tray"));

    desktop::broadcast_identity_revoked(app());
    EXPECT_EQ(desktop::startup_phase(app()), desktop::StartupPhase::RemoteEntry);
    EXPECT_EQ(flush_record().revocation_epoch, 1u);
    EXPECT_EQ(pending(), (std::set<std::string>{"main", "tray"}));
    // Every window hears of it, with the first epoch of the process.
    ASSERT_EQ(revoked_payloads().size(), 2u);
    EXPECT_EQ(revoked_payloads()[0].dump(), R"({"epoch":1})");

    // The caller's page is local and the epoch is the current one, yet the command is refused
    // during remote entry and the pending set stays as it was.
    headless::Answer answer = call("main", local_page(), "desktop_local_identity_flushed", R"({"epoch":1})");
    EXPECT_EQ(answer.error_text(), "DESKTOP_CALLER_DENIED");
    EXPECT_EQ(pending(), (std::set<std::string>{"main", "tray"}));
}

TEST_F(IdentityFlushTest, RevocationLocksTheIdentityAndClearsTheBoundGeneration) {
    open_local_entry();
    // Gives the generation a value first; otherwise finding it empty after the revocation would
    // prove nothing.
    ASSERT_TRUE(
        startup_state().bound_generation.with_lock([](std::optional<uint64_t>& g) { g = 7; }).has_value());

    desktop::broadcast_identity_revoked(app());
    EXPECT_EQ(desktop::startup_phase(app()), desktop::StartupPhase::IdentityLocked);
    // The star unwraps the lock's result; what is tested is the optional inside, which must be
    // empty.
    EXPECT_FALSE(
        *startup_state().bound_generation.with_lock([](const std::optional<uint64_t>& g) { return g; }));
    EXPECT_EQ(pending(), (std::set<std::string>{"main", "quick-add", "tray"}));
    EXPECT_FALSE(desktop::identity_flush_complete(app()));
    // All three windows still owe their flush, so activation must fail here.
    Result<void> early = desktop::activate_local_entry(app());
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error(), "DESKTOP_FLUSH_PENDING");
}

TEST_F(IdentityFlushTest, PopOverFlushDestroysItAndPreparesTheLoginAtOnce) {
    open_local_entry();
    desktop::broadcast_identity_revoked(app());

    // The pop-over's page is destroyed right after the command, so its answer may never reach it;
    // what counts is the effect.
    headless::Answer answer = flush("quick-add", 1);
    EXPECT_NE(answer.kind, headless::Answer::Kind::Rejected) << answer.error.dump();
    // The empty task is queued behind the destruction, so when it has run the window is gone.
    ASSERT_TRUE(backend().run_on_loop([] {}));  // let the posted destruction happen
    EXPECT_FALSE(backend().window("quick-add").has_value());
    EXPECT_EQ(pending(), (std::set<std::string>{"main", "tray"}));
    // Sent although the tray still owes its flush.
    EXPECT_EQ(preparations(), 1u);
    // The revocation went to main earlier, so the preparation must be the last entry.
    const std::vector<headless::EmitRecord> to_main = backend().emits_to("main");
    EXPECT_EQ(to_main.back().event, desktop::kLoginPreparationEvent);
    EXPECT_TRUE(to_main.back().payload.is_null());
}

TEST_F(IdentityFlushTest, EveryFlushAcceptedUnlocksTheHandOver) {
    open_local_entry();
    desktop::broadcast_identity_revoked(app());
    // The two pop-overs are destroyed by their flush, so only a rejection is ruled out for them.
    // Main keeps its window, and its answer can be read in full.
    EXPECT_NE(flush("tray", 1).kind, headless::Answer::Kind::Rejected);
    EXPECT_NE(flush("quick-add", 1).kind, headless::Answer::Kind::Rejected);
    EXPECT_EQ(flush("main", 1).result, "null");
    EXPECT_TRUE(backend().window("main").has_value());
    EXPECT_TRUE(desktop::identity_flush_complete(app()));

    // A second flush of the same epoch is accepted again and prepares the login again.
    ASSERT_TRUE(flush("main", 1).ok());
    // One preparation for each accepted flush: tray, quick-add, main and main again.
    EXPECT_EQ(preparations(), 4u);

    ASSERT_TRUE(desktop::activate_local_entry(app()).has_value());
    EXPECT_EQ(desktop::startup_phase(app()), desktop::StartupPhase::LocalEntry);
}

TEST_F(IdentityFlushTest, FlushOfAnEarlierRevocationIsStale) {
    open_local_entry();
    desktop::broadcast_identity_revoked(app());
    // The second revocation raises the epoch to 2 while the same three windows stay pending, so a
    // flush naming 1 comes too late.
    desktop::broadcast_identity_revoked(app());
    EXPECT_EQ(revoked_payloads().back().dump(), R"({"epoch":2})");

    headless::Answer stale = flush("quick-add", 1);
    EXPECT_EQ(stale.error_text(), "DESKTOP_FLUSH_STALE");
    EXPECT_EQ(pending(), (std::set<std::string>{"main", "quick-add", "tray"}));
    // A destruction would only be posted by the command: let it run before looking.
    ASSERT_TRUE(backend().run_on_loop([] {}));
    EXPECT_TRUE(backend().window("quick-add").has_value());
    // A stale flush has no effect at all: no label removed, no window destroyed, no login
    // prepared.
    EXPECT_EQ(preparations(), 0u);
}

TEST_F(IdentityFlushTest, FlushCallerRules) {
    open_local_entry();
    open_window("desktop-login", service_page("/desktop-login"));
    desktop::broadcast_identity_revoked(app());
    // Each row names the current epoch, so only the caller can be the reason for the refusal.
    static const struct {
        const char* label;
        const char* page;  // empty: the window's own local page
        const char* error;
    } cases[] = {
        {"desktop-login", "", "DESKTOP_CALLER_DENIED"},
        {"main", "https://korvane.example/today", "DESKTOP_CALLER_DENIED"},
        {"main", "korvane-start://localhost/", "DESKTOP_CALLER_DENIED"},
        {"main", "korvane://other/today", "DESKTOP_CALLER_DENIED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.page);
        // An empty string has the terminator as its first character, which selects the window's
        // own address; for desktop-login that is the service page opened above.
        const Url page = *c.page ? url_of(c.page) : *backend().window(c.label)->url;
        EXPECT_EQ(call(c.label, page, "desktop_local_identity_flushed", R"({"epoch":1})").error_text(),
                  c.error);
    }
    // Port and credentials of a local page are not looked at.
    EXPECT_TRUE(call("main", url_of("korvane://u:p@localhost:9/x"), "desktop_local_identity_flushed",
                     R"({"epoch":1})")
                    .ok());

    // A caller whose page address cannot be read is refused like one on a foreign page.
    backend().set_page_url_unreadable("tray", "unreadable");
    EXPECT_EQ(m_harness->call("tray", std::nullopt, "desktop_local_identity_flushed", R"({"epoch":1})")
                  .error_text(),
              "DESKTOP_CALLER_DENIED");
}

TEST_F(IdentityFlushTest, FailedDestroyLeavesTheFlushUnrecorded) {
    open_local_entry();
    desktop::broadcast_identity_revoked(app());
    // Makes posting the tray's destruction fail. The label must then stay pending, or a window
    // that still exists would count as flushed.
    backend().fail(headless::Op::DestroyPost, "cannot post", "tray");
    EXPECT_EQ(flush("tray", 1).error_text(), "cannot post");
    EXPECT_EQ(pending(), (std::set<std::string>{"main", "quick-add", "tray"}));
    EXPECT_EQ(preparations(), 0u);
}

TEST_F(IdentityFlushTest, StatusAnswersOnlyTrustedLocalPages) {
    open_local_entry();
    // Before the first revocation the epoch is 0.
    EXPECT_EQ(call("main", local_page(), "desktop_identity_status").result, R"({"locked":false,"epoch":0})");
    desktop::broadcast_identity_revoked(app());
    EXPECT_EQ(call("tray", local_page(), "desktop_identity_status").result, R"({"locked":true,"epoch":1})");

    // The status command is stricter than the flush: a port or a user name in a local address is
    // refused here, while the flush accepts both.
    static const char* refused[] = {"https://korvane.example/today", "korvane://localhost:8080/today",
                                    "korvane://user@localhost/today", "korvane-start://localhost/"};
    for (const char* page : refused) {
        SCOPED_TRACE(page);
        EXPECT_EQ(call("main", url_of(page), "desktop_identity_status").error_text(),
                  "DESKTOP_CALLER_DENIED");
    }
    // The same call from the same page succeeded above, so the phase alone now decides.
    set_phase(desktop::StartupPhase::RemoteEntry);
    EXPECT_EQ(call("main", local_page(), "desktop_identity_status").error_text(), "DESKTOP_CALLER_DENIED");
}

TEST_F(IdentityFlushTest, PoisonedFlushRecordAnnouncesEpochZeroAndRefusesTheCommands) {
    open_local_entry();
    poison(startup_state().flush);
    desktop::broadcast_identity_revoked(app());
    // With the record unreadable there is no epoch to raise, but the windows are still told, with
    // 0 in its place.
    EXPECT_EQ(revoked_payloads().front().dump(), R"({"epoch":0})");
    // The phase and the bound generation are separate parts and still change.
    EXPECT_EQ(desktop::startup_phase(app()), desktop::StartupPhase::IdentityLocked);

    EXPECT_EQ(call("main", local_page(), "desktop_identity_status").error_text(),
              "DESKTOP_STATE_UNAVAILABLE");
    // Zero is the epoch just announced, so the refusal comes from the lock and not from a stale
    // number.
    EXPECT_EQ(flush("main", 0).error_text(), "DESKTOP_STATE_UNAVAILABLE");
    // An unreadable record counts as incomplete, which keeps activation blocked.
    EXPECT_FALSE(desktop::identity_flush_complete(app()));
    EXPECT_EQ(desktop::activate_local_entry(app()).error(), "DESKTOP_FLUSH_PENDING");
}

TEST_F(IdentityFlushTest, PoisonedPhaseOrGenerationFailsActivation) {
    open_local_entry();
    // Poisoned before the broadcast, which must still raise the epoch and record the windows.
    poison(startup_state().bound_generation);
    desktop::broadcast_identity_revoked(app());  // never fails as a whole
    EXPECT_EQ(flush_record().revocation_epoch, 1u);
    ASSERT_TRUE(flush("main", 1).ok());
    EXPECT_NE(flush("tray", 1).kind, headless::Answer::Kind::Rejected);
    EXPECT_NE(flush("quick-add", 1).kind, headless::Answer::Kind::Rejected);
    // Shows that no flush is outstanding, so the error below can only come from another part of
    // the state, here the generation's lock.
    ASSERT_TRUE(desktop::identity_flush_complete(app()));
    EXPECT_EQ(desktop::activate_local_entry(app()).error(), "DESKTOP_STATE_UNAVAILABLE");
}

TEST_F(IdentityFlushTest, EpochWrapsAround) {
    open_window("main", local_page());
    // The largest 64-bit value; adding one wraps to 0, which is well defined for unsigned numbers.
    // An announced 0 can therefore also be a genuine epoch.
    ASSERT_TRUE(
        startup_state()
            .flush.with_lock([](desktop::FlushRecord& record) { record.revocation_epoch = UINT64_MAX; })
            .has_value());
    desktop::broadcast_identity_revoked(app());
    EXPECT_EQ(flush_record().revocation_epoch, 0u);
    EXPECT_EQ(revoked_payloads().back().dump(), R"({"epoch":0})");
}

TEST(AcceptIdentityFlush, ComparesTheEpochBeforeRemoving) {
    // Two windows owe a flush for epoch 5.
    desktop::FlushRecord record{{"main", "tray"}, 5};
    // 4 is not 5, so the call fails and main stays in the set although it is pending.
    EXPECT_EQ(desktop::accept_identity_flush(record, 4, "main").error(), "DESKTOP_FLUSH_STALE");
    EXPECT_EQ(record.pending_flush_windows.size(), 2u);
    // A label that is not pending is accepted if the epoch matches, and the set does not change.
    // This is why a repeated flush succeeds.
    EXPECT_TRUE(desktop::accept_identity_flush(record, 5, "quick-add").has_value());
    EXPECT_TRUE(desktop::accept_identity_flush(record, 5, "main").has_value());
    EXPECT_EQ(record.pending_flush_windows, std::set<std::string>{"tray"});
}

}  // namespace
}  // namespace korvane::shell
