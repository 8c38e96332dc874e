/*
 * Runs one event-stream subscription from the GET request to its end, passing the service's events
 * to the page's channel. The entry function binds the channel to the abort handle, lets a stream
 * object run until it yields an end, and turns that end into at most one further error message
 * before removing the subscription. The identity is checked again after the response, after each
 * chunk and before each event, so a session that changes midway stops the flow. An abort outranks
 * every other outcome: it skips both the message and the removal.
 */
#include "session/sync_stream.h"

#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/url.h"
#include "desktop/missing_state.h"
#include "net/http_client.h"
#include "session/bridge_request.h"
#include "session/bridge_rules.h"
#include "session/sync_stream_parser.h"
#include "session/sync_subscriptions.h"

namespace korvane::session {

namespace {

// How a stream ends: with a code (one error message), silently, or by abort (nothing at all).
struct StreamEnd {
    enum class Kind { Code, Silent, Aborted };
    // Silent and Aborted differ in the cleanup: after Silent the subscription is still removed,
    // after Aborted the entry function returns at once.
    Kind kind = Kind::Silent;
    std::string code;

    static StreamEnd with_code(std::string code) { return {Kind::Code, std::move(code)}; }
    static StreamEnd silent() { return {Kind::Silent, {}}; }
    static StreamEnd aborted() { return {Kind::Aborted, {}}; }
};

// The event goes through its serialized text and back into JSON, so the page gets exactly the
// shape the serializer defines. Text that does not parse gives false, just like a failed send, and
// the stream treats both as a closed channel.
bool send_event(const fw::Channel& channel, const SyncEvent& event) {
    Json message = Json::parse(serialize_sync_event(event), nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded()) return false;
    return channel.send(message).has_value();
}

// One use per object: it keeps references to its arguments, not copies, so they must all outlive
// run(). Each step answers an end to stop with, or nothing to go on.
class SyncStream {
public:
    SyncStream(const fw::App& app, const fw::WindowHandle& window, const RemoteIdentity& identity,
               const fw::Channel& channel, std::uint64_t generation, const fw::AbortHandle& abort)
        : m_app(app),
          m_window(window),
          m_identity(identity),
          m_channel(channel),
          m_generation(generation),
          m_abort(abort),
          m_stop(&abort) {}

    StreamEnd run() {
        Result<Url> url = Url::parse(kSyncEventsPath, m_identity.service_origin);
        if (!url) return StreamEnd::with_code(kInvalidOrigin);
        const Result<DesktopHttpState*> http_state =
            desktop::managed_state<DesktopHttpState>(m_app, kHttpUnavailable);
        if (!http_state) return StreamEnd::with_code(http_state.error());
        const net::NetConfig& config = (*http_state)->services().net;
        auto client = net::HttpClient::create(config, config.timeouts.sync);
        if (!client) return StreamEnd::with_code(kHttpUnavailable);

        net::Request request;
        request.method = "GET";
        request.url = url->href();
        request.headers = {{"cookie", m_identity.cookie_header},
                           {"accept", "text/event-stream"},
                           {"origin", bridge_origin_header()}};
        auto sent = client->send(std::move(request), m_stop.token());
        // Tested before the result, since an abort can make the send fail and would otherwise be
        // reported as a network failure.
        if (m_abort.is_aborted()) return StreamEnd::aborted();
        if (!sent) return StreamEnd::with_code(kNetworkFailed);
        net::Response response = std::move(*sent);

        // The order matters: a 401 that arrives after the session has changed ends as an identity
        // error and does not mark the current generation as rejected. The content type is looked
        // at only for a 200.
        if (auto end = check_identity()) return *end;
        if (auto end = check_status(response.status())) return *end;
        if (auto end = check_content_type(response.headers())) return *end;
        // This event is made here, not received; it tells the page that the stream was accepted
        // before any service event follows.
        if (!deliver(sync_named_event("open"))) return StreamEnd::with_code(kSyncChannelClosed);
        return read_events(response);
    }

private:
    std::optional<StreamEnd> check_identity() {
        Result<void> unchanged = session::ensure_identity_unchanged(m_app, m_window, m_identity);
        if (!unchanged) return StreamEnd::with_code(unchanged.error());
        return std::nullopt;
    }

    // Only 200 goes on. 401 and 403 also mark the generation's remote sign-in as rejected; 204,
    // 302 or 404 report a closed stream; what is left, such as 201 or 503, reports the service as
    // unavailable with the closing flag false.
    std::optional<StreamEnd> check_status(int status) {
        if (status == 200) return std::nullopt;
        SyncEvent message;
        if (status == 401 || status == 403) {
            mark_remote_auth_rejected(m_app, m_generation);
            message = sync_error_event(kSyncRemoteAuthRejected, true);
        } else if (status == 204 || (status >= 300 && status <= 499)) {
            message = sync_error_event(kSyncClosed, true);
        } else {
            message = sync_error_event(kSyncUnavailable, false);
        }
        if (!deliver(message)) return StreamEnd::with_code(kSyncChannelClosed);
        // The message has already gone out, so the end is silent; an end with a code would send a
        // second one.
        return StreamEnd::silent();
    }

    static std::optional<StreamEnd> check_content_type(const net::HeaderList& headers) {
        std::optional<std::string_view> value = net::first_header(headers, "content-type");
        if (!value || !is_event_stream_content_type(*value))
            return StreamEnd::with_code(kSyncContentTypeInvalid);
        return std::nullopt;
    }

    StreamEnd read_events(net::Response& response) {
        // Lives across all chunks, so an event split between two of them is completed when the
        // second arrives.
        SyncEventParser parser;
        for (;;) {
            auto chunk = response.read_chunk(m_stop.token());
            if (m_abort.is_aborted()) return StreamEnd::aborted();
            // A failed read and a regular end of the body are told apart: the first has no result,
            // the second a result without a chunk.
            if (!chunk) return StreamEnd::with_code(kNetworkFailed);
            // An unfinished event at the end of the body is dropped with the parser.
            if (!*chunk) return StreamEnd::with_code(kSyncEof);

            if (auto end = check_identity()) return *end;
            Result<std::vector<SyncEvent>> events = parse_sync_events(parser, **chunk);
            // A parse error ends the stream before any event of this chunk is delivered.
            if (!events) return StreamEnd::with_code(events.error());
            for (const SyncEvent& event : *events) {
                // Checked for each event because the identity can change within a batch: if it
                // does after the second of five, the last three are not sent.
                if (auto end = check_identity()) return *end;
                // A reconnect or capacity event is itself delivered before the stream stops;
                // events behind it in the same chunk are dropped.
                if (!deliver(event)) return StreamEnd::with_code(kSyncChannelClosed);
                // The service asks the page to come back later (or elsewhere): stop without an error.
                if (event.event == "reconnect" || event.event == "capacity") return StreamEnd::silent();
            }
        }
    }

    bool deliver(const SyncEvent& event) { return send_event(m_channel, event); }

    const fw::App& m_app;
    const fw::WindowHandle& m_window;
    const RemoteIdentity& m_identity;
    const fw::Channel& m_channel;
    const std::uint64_t m_generation;
    const fw::AbortHandle& m_abort;
    // Ties the abort handle to the stop token that the send and the chunk reads are given.
    const fw::AbortStopSource m_stop;
};

}  // namespace

// The exceptions are listed, not the closing codes, so a newly added code counts as closing unless
// it is named here.
bool sync_code_closes_stream(std::string_view code) {
    return code != kSyncEof && code != kSyncUnavailable && code != kNetworkFailed;
}

bool is_event_stream_content_type(std::string_view value) {
    // The whole value is checked, parameters included: a control byte after the semicolon refuses
    // it too.
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
    }
    // "text/event-stream ; charset=utf-8" is cut to "text/event-stream " here, and the trimming
    // below removes the blank.
    if (const std::size_t semicolon = value.find(';'); semicolon != std::string_view::npos) {
        value = value.substr(0, semicolon);
    }
    const std::size_t first = value.find_first_not_of(" \t");
    // Nothing but blanks before the semicolon, or an empty value; without this return the substr
    // below would throw.
    if (first == std::string_view::npos) return false;
    const std::size_t last = value.find_last_not_of(" \t");
    return value.substr(first, last - first + 1) == "text/event-stream";
}

void run_sync_stream(const fw::App& app, const fw::WindowHandle& window, const RemoteIdentity& identity,
                     const std::string& subscription_id, const fw::Channel& channel, std::uint64_t generation,
                     const fw::AbortHandle& abort) {
    // Once the subscription is stopped, nothing more reaches the page, whatever the task is doing.
    channel.bind_abort(abort);
    StreamEnd end = SyncStream(app, window, identity, channel, generation, abort).run();
    // The handle is asked again because an abort can come after run() has already settled on
    // another end.
    if (end.kind == StreamEnd::Kind::Aborted || abort.is_aborted()) return;
    if (end.kind == StreamEnd::Kind::Code) {
        // Whether the page still listens no longer matters.
        (void)send_event(channel, sync_error_event(end.code, sync_code_closes_stream(end.code)));
    }
    // Reached after a silent end and after a code alike, even when the last message could not be
    // sent.
    remove_sync_subscription(app, subscription_id, abort);
}

}  // namespace korvane::session
