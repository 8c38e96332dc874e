#include "transfer/download_worker.h"

#include <algorithm>
#include <utility>

#include "base/json_bytes.h"
#include "base/url.h"
#include "commands/answer.h"
#include "desktop/page_urls.h"
#include "framework/abort.h"
#include "net/http_client.h"
#include "transfer/service_procedure.h"
#include "transfer/storage_checks.h"

namespace korvane::transfer {

namespace {

constexpr const char* kHttpUnavailable = "DESKTOP_HTTP_UNAVAILABLE";
constexpr const char* kAuthorizationFailed = "DESKTOP_ATTACHMENT_AUTHORIZATION_FAILED";
constexpr const char* kDownloadFailed = "DESKTOP_ATTACHMENT_DOWNLOAD_FAILED";
constexpr const char* kTooLarge = "DESKTOP_ATTACHMENT_TOO_LARGE";
constexpr const char* kReadFailed = "DESKTOP_ATTACHMENT_READ_FAILED";
constexpr const char* kSizeMismatch = "DESKTOP_ATTACHMENT_SIZE_MISMATCH";
constexpr std::string_view kDefaultContentType = "application/octet-stream";

// A header value taken as text only when every byte is TAB or visible ASCII (space included).
bool is_visible_header_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

// What one network read brought: some bytes, the end of the body, or a failure.
struct NetworkPart {
    net::Bytes bytes;
    bool ended = false;
    bool failed = false;
};

class DownloadWorker {
public:
    DownloadWorker(DownloadWorkerInputs inputs, fw::TaskContext& task)
        : m_in(std::move(inputs)), m_abort(task.abort_handle()), m_stop(&m_abort) {}

    void run() {
        std::optional<net::Response> storage;
        DownloadStatus status = open_storage(storage);
        if (aborted()) return;
        const bool failed = !status.has_value();
        // A begin that has gone takes nothing more from this download.
        if (m_in.status.send(std::move(status), &m_abort) != fw::ChannelStatus::Ok || failed) return;
        serve(*storage);
    }

private:
    bool aborted() const { return m_abort.is_aborted(); }

    Result<void> identity_unchanged() const {
        return desktop::ensure_identity_unchanged(m_in.app, m_in.window, m_in.identity);
    }

    // Authorises the key, follows the checked redirect to the storage and opens the body there.
    DownloadStatus open_storage(std::optional<net::Response>& storage) {
        const std::string view_url = TRY(attachment_view_url(m_in.identity.service_origin, m_in.storage_key));
        auto client = build_transfer_client(m_in.make_client, m_in.net, m_in.net.timeouts.download);
        if (!client) return Err(kHttpUnavailable);

        Url storage_url = TRY(authorise(*client, view_url));

        // The storage gets no header of ours: no Cookie, no Origin.
        net::Request request;
        request.method = "GET";
        request.url = storage_url.href();
        auto answer = client->send(std::move(request), m_stop.token());
        if (!answer) return Err(kNetworkFailed);
        TRY(identity_unchanged());
        if (answer->status() < 200 || answer->status() > 299) return Err(kDownloadFailed);

        DownloadInfo info;
        info.expected_size = answer->content_length();
        if (info.expected_size && *info.expected_size > kMaxDownloadBytes) return Err(kTooLarge);
        std::optional<std::string_view> content_type = net::first_header(answer->headers(), "content-type");
        info.content_type = content_type && is_visible_header_text(*content_type)
                                ? std::string(*content_type)
                                : std::string(kDefaultContentType);
        m_expected_size = info.expected_size;
        storage.emplace(std::move(*answer));
        return info;
    }

    // The service's authorisation of the key: a 302 whose Location passes the storage URL check. Its
    // body is never read; the answer (and its connection) goes when this returns.
    Result<Url> authorise(const net::HttpClient& client, const std::string& view_url) {
        net::Request request;
        request.method = "GET";
        request.url = view_url;
        request.headers = {{"Cookie", m_in.identity.cookie_header}, {"Origin", desktop::local_origin()}};
        auto answer = client.send(std::move(request), m_stop.token());
        if (!answer) return Err(kNetworkFailed);
        TRY(identity_unchanged());
        const int status = answer->status();
        if (status == 401 || status == 403) {
            desktop::mark_remote_auth_rejected(m_in.app, m_in.generation);
            return Err(kRemoteAuthRejected);
        }
        if (status != 302) return Err(kAuthorizationFailed);
        std::optional<std::string_view> location = net::first_header(answer->headers(), "location");
        if (!location || !is_visible_header_text(*location))
            return Err(std::string(kAttachmentRedirectDenied));
        return check_storage_url(*location, m_in.storage_key);
    }

    // One reply per piece request, in the order the requests come, until the body has been handed
    // out, a reply was an error, the read that asked has gone or no read can ask any more.
    void serve(net::Response& storage) {
        for (;;) {
            fw::Received<PieceReplySender> request = m_in.requests.receive(&m_abort);
            if (request.status != fw::ChannelStatus::Ok || !request.value) return;
            PieceReplySender reply = std::move(*request.value);
            PieceReply piece = next_piece(storage);
            if (aborted()) return;
            const bool last = !piece.has_value() || piece->done;
            if (reply.send(std::move(piece), &m_abort) != fw::ChannelStatus::Ok || last) return;
        }
    }

    PieceReply next_piece(net::Response& storage) {
        TRY(identity_unchanged());
        if (m_offset == m_buffer.size()) {
            NetworkPart part = read_part(storage);
            if (part.failed) return Err(kReadFailed);
            if (part.bytes.empty()) {
                if (m_expected_size && *m_expected_size != m_delivered) return Err(kSizeMismatch);
                TRY(identity_unchanged());
                return DownloadPiece{{}, true};
            }
            if (m_delivered + part.bytes.size() > kMaxDownloadBytes) return Err(kTooLarge);
            m_buffer = std::move(part.bytes);
            m_offset = 0;
        }
        TRY(identity_unchanged());
        const std::size_t count = std::min(m_buffer.size() - m_offset, kMaxDownloadPieceBytes);
        const auto first = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_offset);
        DownloadPiece piece{net::Bytes(first, first + static_cast<std::ptrdiff_t>(count)), false};
        m_offset += count;
        m_delivered += count;
        if (m_offset == m_buffer.size()) {
            m_buffer = {};
            m_offset = 0;
        }
        return piece;
    }

    // Reads the network until a part of about 240 KiB has arrived or the body ends. Bytes that came
    // before a failure are handed out first; the failure answers the read after them.
    NetworkPart read_part(net::Response& storage) {
        NetworkPart part;
        if (m_read_failed) {
            part.failed = true;
            return part;
        }
        if (m_body_ended) {
            part.ended = true;
            return part;
        }
        while (part.bytes.size() <= kDownloadNetworkPartBytes) {
            auto more = storage.read_into(part.bytes, m_stop.token());
            if (!more) {
                m_read_failed = true;
                part.failed = part.bytes.empty();
                return part;
            }
            if (!*more) {
                m_body_ended = true;
                part.ended = true;
                return part;
            }
        }
        return part;
    }

    DownloadWorkerInputs m_in;
    const fw::AbortHandle m_abort;
    const fw::AbortStopSource m_stop;
    std::optional<std::uint64_t> m_expected_size;
    // Received and not yet handed out: m_buffer from m_offset on.
    net::Bytes m_buffer;
    std::size_t m_offset = 0;
    std::uint64_t m_delivered = 0;
    bool m_body_ended = false;
    bool m_read_failed = false;
};

}  // namespace

void to_json(Json& json, const DownloadInfo& info) {
    json = Json::object();
    json["contentType"] = info.content_type;
    if (info.expected_size) {
        json["expectedSize"] = *info.expected_size;
    } else {
        json["expectedSize"] = nullptr;
    }
}

std::string_view typescript_type(std::type_identity<DownloadInfo>) {
    return "{ contentType: string; expectedSize: number | null }";
}

std::string download_piece_json(const DownloadPiece& piece) {
    static constexpr std::string_view kHead = "{\"bytes\":";
    static constexpr std::string_view kNotDone = ",\"done\":false}";
    std::string text;
    // At most four characters per byte with its comma: the whole answer is written into one buffer
    // instead of being copied from a separate array text and grown again for its end.
    text.reserve(kHead.size() + 2 + 4 * piece.bytes.size() + kNotDone.size());
    text += kHead;
    append_byte_array(text, piece.bytes);
    text += piece.done ? ",\"done\":true}" : kNotDone;
    return text;
}

Result<std::string> attachment_view_url(std::string_view service_origin, std::string_view storage_key) {
    Result<Url> origin = Url::parse(service_origin);
    if (!origin) return Err(kInvalidOrigin);
    // The path replaces whatever path, query and fragment the origin text carries.
    Result<Url> view = Url::parse(kAttachmentViewPath, &*origin);
    if (!view) return Err(kInvalidOrigin);
    const std::string query = serialize_form_urlencoded({{"key", std::string(storage_key)}});
    Result<Url> with_key = Url::parse(view->href() + "?" + query);
    if (!with_key) return Err(kInvalidOrigin);
    return with_key->href();
}

void run_attachment_download(DownloadWorkerInputs inputs, fw::TaskContext& task) {
    DownloadWorker worker(std::move(inputs), task);
    worker.run();
}

}  // namespace korvane::transfer
