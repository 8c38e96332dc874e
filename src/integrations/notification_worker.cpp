#include "integrations/notification_worker.h"

#include <pthread.h>

#include <deque>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "base/diagnostics.h"
#include "base/url.h"
#include "desktop/main_window_presenter.h"
#include "desktop/missing_state.h"
#include "desktop/service_environment.h"
#include "desktop/window_labels.h"
#include "integrations/notification_state.h"

namespace korvane::integrations {
namespace {

constexpr const char* kSettingsAddress = "ms-settings:notifications";
// A request queued behind a call to a server that never answers still gets its answer within its
// wait: the call fails at the client's time-out first.
static_assert(fw::kToastCallTimeout * 2 < kNotificationReplyWait);

// One answer from another thread. The waiter sleeps on the application's clock (so tests move time
// instead of waiting for it) and `arrived` wakes it as soon as the answer is there or its sender is
// gone without one.
template <typename T>
struct ReplySlot {
    std::mutex mutex;
    std::optional<T> value;
    bool closed = false;
    fw::AbortHandle arrived;
};

// The single-use sending end of a reply: dropped unanswered, the waiter learns so at once.
template <typename T>
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<ReplySlot<T>> slot) : m_slot(std::move(slot)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&&) noexcept = default;
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender() { finish(std::nullopt); }

    void send(T value) { finish(std::move(value)); }

private:
    void finish(std::optional<T> value) {
        if (!m_slot) return;
        {
            std::lock_guard lock(m_slot->mutex);
            if (value) {
                m_slot->value = std::move(value);
            } else {
                m_slot->closed = true;
            }
        }
        m_slot->arrived.abort();
        m_slot.reset();
    }

    std::shared_ptr<ReplySlot<T>> m_slot;
};

// Waits until `deadline` on `clock` for the answer; a late answer is dropped with the slot.
template <typename T>
T wait_reply(ReplySlot<T>& slot, fw::Clock& clock, fw::MonoTime deadline) {
    (void)clock.sleep_until(deadline, &slot.arrived);
    std::lock_guard lock(slot.mutex);
    if (slot.value) return std::move(*slot.value);
    if (slot.closed) return Err(kChannelEmptyAndClosed);
    return Err(kChannelTimedOut);
}

struct PermissionQuery {
    ReplySender<Result<std::string>> reply;
};

struct ShowToast {
    fw::App app;
    std::string origin;
    std::string title;
    std::string body;
    std::optional<std::string> thing_id;
    ReplySender<Result<void>> reply;
};

using NotificationRequest = std::variant<PermissionQuery, ShowToast>;

// The request queue: unbounded, many senders, the worker as its one receiver. It also wakes the
// worker out of the platform's event wait whenever a request arrives or the senders are gone.
class Mailbox {
public:
    enum class Taken { Request, Empty, Closed };

    // False when the worker is gone; the request is dropped (and with it its reply).
    bool push(NotificationRequest request) {
        std::shared_ptr<fw::ToastWakeup> wakeup;
        {
            std::lock_guard lock(m_mutex);
            if (m_receiver_gone) return false;
            m_items.push_back(std::move(request));
            wakeup = m_wakeup;
        }
        if (wakeup) wakeup->wake();
        return true;
    }

    Taken take(std::optional<NotificationRequest>& out) {
        std::lock_guard lock(m_mutex);
        if (!m_items.empty()) {
            out.emplace(std::move(m_items.front()));
            m_items.pop_front();
            return Taken::Request;
        }
        return m_senders_gone ? Taken::Closed : Taken::Empty;
    }

    void set_wakeup(std::shared_ptr<fw::ToastWakeup> wakeup) {
        bool closed = false;
        {
            std::lock_guard lock(m_mutex);
            m_wakeup = wakeup;
            closed = m_senders_gone;
        }
        if (closed && wakeup) wakeup->cancel_calls();
    }

    void close_senders() {
        std::shared_ptr<fw::ToastWakeup> wakeup;
        {
            std::lock_guard lock(m_mutex);
            m_senders_gone = true;
            wakeup = m_wakeup;
        }
        if (wakeup) {
            wakeup->cancel_calls();
            wakeup->wake();
        }
    }

    // The worker ended: later pushes fail; requests still queued lose their reply.
    void close_receiver() {
        std::deque<NotificationRequest> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_receiver_gone = true;
            dropped.swap(m_items);
        }
        // Dropped outside the lock: a request may hold the last handle of its application, whose
        // end closes this queue's sending side.
    }

private:
    std::mutex m_mutex;
    std::deque<NotificationRequest> m_items;
    std::shared_ptr<fw::ToastWakeup> m_wakeup;
    bool m_senders_gone = false;
    bool m_receiver_gone = false;
};

// The sending end the application keeps; its end lets the worker finish.
class RequestSender {
public:
    explicit RequestSender(std::shared_ptr<Mailbox> mailbox) : m_mailbox(std::move(mailbox)) {}
    ~RequestSender() { m_mailbox->close_senders(); }
    RequestSender(const RequestSender&) = delete;
    RequestSender& operator=(const RequestSender&) = delete;
    Mailbox& mailbox() const { return *m_mailbox; }

private:
    std::shared_ptr<Mailbox> m_mailbox;
};

// The application's worker, kept as a managed record so that every task and the click handler find
// the same one. It is the assembly's wiring, not one of the program's states.
struct NotificationServiceRecord {
    // Held for a whole start, so that concurrent first callers wait for its one outcome.
    std::mutex start_mutex;
    std::optional<std::string> start_error;
    std::shared_ptr<RequestSender> sender;
};

// A toast whose click still counts.
struct KeptToast {
    fw::ToastId id;
    // Weak: the worker lives as long as the application, and must not keep it alive.
    fw::WeakApp app;
    std::string origin;
    std::optional<std::string> thing_id;
};

Result<std::string> service_origin_text(const fw::App& app) {
    Url service = TRY(Url::parse(desktop::service_origin(app)));
    return service.origin();
}

// The click on a toast: record it for the main page when it carries a thing id, bring the main window
// forward and wake its page. Failures end in one line on stderr; nothing reaches a page.
void on_notification_activated(const KeptToast& toast) {
    const std::optional<fw::App> app = toast.app.lock();
    if (!app) return;
    const Result<std::string> service = service_origin_text(*app);
    if (!service || *service != toast.origin) return;
    if (toast.thing_id) {
        if (NotificationState* state = desktop::state_if_registered<NotificationState>(*app)) {
            const auto recorded = state->activation.with_lock([&](NotificationActivation& activation) {
                record_notification_activation(activation, toast.origin, *toast.thing_id);
            });
            if (!recorded) {
                diag("Notification activation state failed: poisoned lock: another task failed inside");
                return;
            }
        }
    }
    desktop::show_main_window(*app);
    if (Result<void> emitted = app->emit_to(desktop::kMainWindowLabel, kNotificationClickEvent, Json());
        !emitted) {
        diag_line("Notification activation wake-up failed: ", emitted.error());
    }
}

Result<void> show_toast_notification(ShowToast& request, fw::ToastClient& client,
                                     std::deque<KeptToast>& kept) {
    // The environment may have changed while the request waited in the queue.
    const std::string service = TRY(service_origin_text(request.app));
    if (service != request.origin) return Err(kInactiveNotificationSource);
    if (!TRY(client.notifications_enabled())) return Err(kNotificationPermissionNotGranted);
    // No server shows it: the desktop's went away since it was asked.
    std::optional<fw::ToastId> id = TRY(client.show(fw::ToastContent{request.title, request.body}));
    if (!id) return Err(kNotificationPermissionNotGranted);
    if (kept.size() >= kMaxKeptToasts) kept.pop_front();
    kept.push_back(KeptToast{std::move(*id), fw::WeakApp(request.app), request.origin, request.thing_id});
    return {};
}

Result<std::string> notification_permission_text(fw::ToastClient& client) {
    const bool enabled = TRY(client.notifications_enabled());
    return std::string(enabled ? "granted" : "denied");
}

// Marks the queue's receiving side gone however the worker ends, a throwing client included.
class ReceiverGuard {
public:
    explicit ReceiverGuard(std::shared_ptr<Mailbox> mailbox) : m_mailbox(std::move(mailbox)) {}
    ~ReceiverGuard() { m_mailbox->close_receiver(); }
    ReceiverGuard(const ReceiverGuard&) = delete;
    ReceiverGuard& operator=(const ReceiverGuard&) = delete;

private:
    std::shared_ptr<Mailbox> m_mailbox;
};

// `owned` goes when the worker ends, before its queue closes.
void run_worker(const std::shared_ptr<Mailbox>& mailbox, std::unique_ptr<fw::ToastClient> owned,
                ReplySender<Result<void>>& started) {
    fw::ToastClient& client = *owned;
    std::deque<KeptToast> kept;
    Result<void> start = client.start([&](const fw::ToastId& clicked) {
        // Newest first: an id the server hands out again belongs to the newer toast.
        for (auto toast = kept.rbegin(); toast != kept.rend(); ++toast) {
            if (toast->id == clicked) {
                const KeptToast copy = *toast;  // the handler may not reach `kept` again
                on_notification_activated(copy);
                return;
            }
        }
    });
    if (!start) {
        started.send(std::move(start));
        return;
    }
    mailbox->set_wakeup(client.wakeup());
    started.send({});

    for (;;) {
        std::optional<NotificationRequest> request;
        const Mailbox::Taken taken = mailbox->take(request);
        if (taken == Mailbox::Taken::Closed) break;
        if (taken == Mailbox::Taken::Empty) {
            client.wait_for_events();
            continue;
        }
        try {
            if (auto* query = std::get_if<PermissionQuery>(&*request)) {
                query->reply.send(notification_permission_text(client));
            } else if (auto* toast = std::get_if<ShowToast>(&*request)) {
                toast->reply.send(show_toast_notification(*toast, client, kept));
            }
        } catch (...) {
            // The queue closes before this request's reply goes: a caller that hears of the failure
            // and asks again is told the worker is gone, not left waiting in a dead queue.
            mailbox->close_receiver();
            throw;
        }
        // The request goes here, with its handle of the application.
    }
}

// `client` is the worker's alone, and goes with it on this thread.
void notification_worker_main(std::shared_ptr<Mailbox> mailbox, std::unique_ptr<fw::ToastClient> client,
                              ReplySender<Result<void>> started) {
    pthread_setname_np(pthread_self(), kNotificationThreadName);
    ReceiverGuard receiver(mailbox);
    try {
        run_worker(mailbox, std::move(client), started);
    } catch (const std::exception& error) {
        diag_line("[notifications] worker failed: ", error.what());
    } catch (...) {
        diag("[notifications] worker failed");
    }
}

NotificationServiceRecord& service_record(const fw::App& app) {
    return desktop::registered_state<NotificationServiceRecord>(app, "NotificationServices");
}

Result<std::shared_ptr<RequestSender>> notification_worker(const fw::App& app) {
    NotificationServiceRecord& record = service_record(app);
    std::lock_guard lock(record.start_mutex);
    if (record.start_error) return Err(*record.start_error);
    if (record.sender) return record.sender;

    auto mailbox = std::make_shared<Mailbox>();
    auto started = std::make_shared<ReplySlot<Result<void>>>();
    try {
        std::thread(notification_worker_main, mailbox, app.create_toast_client(),
                    ReplySender<Result<void>>(started))
            .detach();
    } catch (const std::system_error& error) {
        record.start_error = error.what();
        return Err(*record.start_error);
    }
    // Dropped unless the start succeeds: a worker that reports late then finds its queue closed.
    auto sender = std::make_shared<RequestSender>(mailbox);
    Result<void> outcome = wait_reply(*started, app.clock(), app.clock().now() + kNotificationReplyWait);
    if (!outcome) {
        // The platform refused (no session bus yet, for one) and its thread has ended: the next
        // request starts a worker again, so that a bus that turns up later is used. A worker that
        // died, or that has not reported and may still be starting, is not started a second time.
        const bool platform_refused =
            outcome.error() != kChannelTimedOut && outcome.error() != kChannelEmptyAndClosed;
        if (platform_refused) return Err(outcome.error());
        record.start_error = outcome.error();
        return Err(*record.start_error);
    }
    record.sender = sender;
    return sender;
}

template <typename T, typename Make>
T request_from_worker(const fw::App& app, const fw::AbortHandle* stop, Make make_request) {
    std::shared_ptr<RequestSender> sender = TRY(notification_worker(app));
    auto slot = std::make_shared<ReplySlot<T>>();
    std::optional<fw::AbortCallbackGuard> stop_wait;
    if (stop) stop_wait.emplace(*stop, [slot] { slot->arrived.abort(); });
    NotificationRequest request = make_request(ReplySender<T>(slot));
    const fw::MonoTime sent = app.clock().now();
    if (!sender->mailbox().push(std::move(request))) return Err(kSendingOnClosedChannel);
    // After a time-out the request stays queued; the worker still handles it and its answer is dropped.
    return wait_reply(*slot, app.clock(), sent + kNotificationReplyWait);
}

}  // namespace

void register_notification_worker(fw::Builder& builder) {
    builder.manage(std::make_unique<NotificationServiceRecord>());
}

Result<std::string> query_notification_permission(const fw::App& app, const fw::AbortHandle* stop) {
    return request_from_worker<Result<std::string>>(
        app, stop, [](ReplySender<Result<std::string>> reply) { return PermissionQuery{std::move(reply)}; });
}

Result<void> send_toast_request(const fw::App& app, const std::string& origin,
                                const std::optional<std::string>& thing_id, const std::string& title,
                                const std::string& body, const fw::AbortHandle* stop) {
    return request_from_worker<Result<void>>(app, stop, [&](ReplySender<Result<void>> reply) {
        return ShowToast{app, origin, title, body, thing_id, std::move(reply)};
    });
}

void open_notification_settings(const fw::Webview& webview, fw::OpenDone done) {
    webview.app().open_notification_settings(kSettingsAddress, std::move(done), webview.window());
}

}  // namespace korvane::integrations
