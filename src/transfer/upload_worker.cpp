#include "transfer/upload_worker.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/diagnostics.h"
#include "base/json.h"
#include "net/http_client.h"
#include "transfer/service_procedure.h"
#include "transfer/storage_checks.h"

namespace korvane::transfer {

namespace {

// A member of the authorisation answer that must be a JSON string.
Result<std::string> string_member(const Json& answer, std::string_view key) {
    if (!answer.is_object()) return Err(kUploadResponseInvalid);
    auto found = answer.find(std::string(key));
    if (found == answer.end() || !found->is_string()) return Err(kUploadResponseInvalid);
    return found->get<std::string>();
}

// The steps of the worker up to its outcome; the first failure ends them.
Result<std::string> run_upload_steps(UploadJob& job, const fw::AbortHandle& abort) {
    const desktop::RemoteIdentity& identity = *job.identity;
    net::NetResult<net::HttpClient> client =
        build_transfer_client(job.make_client, job.net, job.net.timeouts.upload);
    if (!client) return Err(kHttpUnavailable);

    Json authorisation = Json::object();
    authorisation["thingId"] = job.thing_id;
    authorisation["attachmentId"] = job.attachment_id;
    authorisation["fileName"] = job.file_name;
    authorisation["contentType"] = job.content_type;
    authorisation["size"] = job.declared_size;
    const Json answer = TRY(call_trpc_procedure(job.app, job.window, identity, job.generation, *client,
                                                "attachments.createUploadUrl", authorisation, &abort));

    const std::string key = TRY(string_member(answer, "key"));
    TRY(check_storage_key(key, identity.owner_id));
    const std::string upload_url = TRY(string_member(answer, "uploadUrl"));
    const Url target = TRY(check_storage_url(upload_url, key));
    TRY(desktop::ensure_identity_unchanged(job.app, job.window, identity));

    if (job.status.channel().send(UploadStatus{}, &abort) != fw::ChannelStatus::Ok)
        return Err(kUploadAborted);

    // The storage gets exactly the two headers of the signed request: Content-Type as given (an
    // empty one included) and the declared length as Content-Length, which the client writes from
    // the body's length, so the body is never sent chunked. No Cookie, no Origin, no Accept.
    auto body = std::make_shared<UploadBodyStream>(job.app, job.window, job.identity, job.declared_size,
                                                   std::move(job.chunks), abort);
    net::Request put;
    put.method = "PUT";
    put.url = target.href();
    put.headers = {{"Content-Type", job.content_type}};
    put.streamed_body = net::StreamedBody{
        [body](std::span<std::uint8_t> buffer) { return body->next(buffer); }, job.declared_size};
    // An empty body gives the client nothing to ask for; it waits for finish's end marker here.
    if (!body->await_end_of_empty_body()) return Err(kUploadFailed);
    int status = 0;
    {
        const fw::AbortStopSource stop(&abort);
        net::NetResult<net::Response> stored = client->send(std::move(put), stop.token());
        if (!stored) return Err(kUploadFailed);
        // The storage's answer body is of no use; the connection goes with the answer.
        status = stored->status();
    }
    TRY(desktop::ensure_identity_unchanged(job.app, job.window, identity));
    if (status < 200 || status > 299) return Err(kUploadFailed);

    Json confirmation = Json::object();
    confirmation["thingId"] = job.thing_id;
    confirmation["attachmentId"] = job.attachment_id;
    if (!call_trpc_procedure(job.app, job.window, identity, job.generation, *client,
                             "attachments.confirmUpload", confirmation, &abort)) {
        // The storage holds the file and the service's reservation stays open; the service reconciles
        // it, and the page still gets its key.
        if (!abort.is_aborted()) diag(kConfirmationFailedLine);
    }
    TRY(desktop::ensure_identity_unchanged(job.app, job.window, identity));
    return key;
}

}  // namespace

UploadBodyStream::UploadBodyStream(fw::App app, fw::WindowHandle window,
                                   std::shared_ptr<const desktop::RemoteIdentity> identity,
                                   std::uint64_t declared_size, ChannelEnd<UploadChunk> chunks,
                                   fw::AbortHandle abort)
    : m_app(std::move(app)),
      m_window(std::move(window)),
      m_identity(std::move(identity)),
      m_declared_size(declared_size),
      m_chunks(std::move(chunks)),
      m_abort(std::move(abort)) {}

Result<std::size_t> UploadBodyStream::fail(std::string code) {
    m_finished = true;
    m_failure = code;
    m_pending.clear();
    return Err(std::move(code));
}

Result<std::size_t> UploadBodyStream::take_next_message() {
    fw::Received<UploadChunk> message = m_chunks.channel().receive(&m_abort);
    if (message.status == fw::ChannelStatus::Aborted) return fail(kUploadAborted);
    if (Result<void> same = desktop::ensure_identity_unchanged(m_app, m_window, *m_identity); !same)
        return fail(same.error());
    if (message.status != fw::ChannelStatus::Ok) return fail(kUploadIncomplete);
    if (message.value->end) {
        if (m_bytes_sent != m_declared_size) return fail(kUploadIncomplete);
        m_finished = true;
        return std::size_t{0};
    }
    net::Bytes& chunk = message.value->bytes;
    if (chunk.size() > m_declared_size - m_bytes_sent) return fail(kUploadIncomplete);
    m_bytes_sent += chunk.size();
    m_pending = std::move(chunk);
    m_pending_offset = 0;
    return m_pending.size();
}

Result<std::size_t> UploadBodyStream::next(std::span<std::uint8_t> buffer) {
    while (true) {
        if (m_pending_offset < m_pending.size()) {
            const std::size_t count = std::min(buffer.size(), m_pending.size() - m_pending_offset);
            // The client stops asking once the declared length is out, and the storage would take
            // the file as complete: its last bytes wait for the end marker, so nothing is stored
            // before the page has finished the upload.
            const bool last_bytes =
                m_pending_offset + count == m_pending.size() && m_bytes_sent == m_declared_size;
            if (last_bytes && !m_finished) {
                TRY(take_next_message());
                if (!m_finished) return fail(kUploadIncomplete);
            }
            std::memcpy(buffer.data(), m_pending.data() + m_pending_offset, count);
            m_pending_offset += count;
            return count;
        }
        if (m_finished) return std::size_t{0};
        const std::size_t taken = TRY(take_next_message());
        if (taken == 0 && m_finished) return std::size_t{0};
    }
}

Result<void> UploadBodyStream::await_end_of_empty_body() {
    if (m_declared_size != 0) return {};
    TRY(take_next_message());
    if (!m_finished) return Err(std::string(kUploadIncomplete));
    return {};
}

void run_attachment_upload(UploadJob job, const fw::AbortHandle& abort) {
    // The chunk channel closes when the steps end, whoever still holds its receiving end (the body
    // may live on inside the finished transfer), so a write after the end fails at once.
    const std::shared_ptr<fw::BoundedChannel<UploadChunk>> chunk_channel = job.chunks.shared_channel();
    UploadOutcome outcome = run_upload_steps(job, abort);
    job.chunks.reset();
    chunk_channel->close();
    if (abort.is_aborted()) return;

    if (!outcome) (void)job.status.channel().send(UploadStatus(Err(outcome.error())), &abort);
    (void)job.result.channel().send(std::move(outcome), &abort);
}

}  // namespace korvane::transfer
