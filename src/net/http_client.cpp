#include "net/http_client.h"
#include "base/blank_trim.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <string>
#include <type_traits>

#include "base/diagnostics.h"

namespace korvane::net {

namespace {

// A caller that stops reading holds at most this much in our buffer; libcurl is paused beyond it,
// so the server is held back by TCP instead of filling memory.
constexpr std::size_t kMaxBuffered = 256 * 1024;

// libcurl, with the libraries it brings (TLS, LDAP, SASL, SSH, RTMP and more), is loaded when the
// first HTTP client is made rather than with the program: loading them took about 17 ms of every
// start, and nothing on the way to the first window speaks HTTP. Its soname is the ABI these
// declarations are compiled against.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_easy_pause) easy_pause = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

constexpr const char* kCurlSoname = "libcurl.so.4";

// The loaded library, or why there is none.
struct CurlLoad {
    const CurlLibrary* library = nullptr;
    std::string failure;
};

std::string loader_error() {
    const char* error = dlerror();
    return error != nullptr ? error : "no reason given";
}

// Loads libcurl and looks up every function the client calls: a copy that lacks one (one older than
// the client needs, a damaged one) is not used at all.
CurlLoad load_curl() {
    const std::string cannot = std::string(kCurlSoname) + " cannot be loaded: ";
    void* handle = dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return {nullptr, cannot + loader_error()};
    CurlLibrary library;
    std::string missing;
    auto bind = [&](auto& slot, const char* name) {
        dlerror();
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name));
        if (slot == nullptr && missing.empty()) missing = loader_error();
    };
    bind(library.global_init, "curl_global_init");
    bind(library.easy_init, "curl_easy_init");
    bind(library.easy_cleanup, "curl_easy_cleanup");
    bind(library.easy_setopt, "curl_easy_setopt");
    bind(library.easy_getinfo, "curl_easy_getinfo");
    bind(library.easy_strerror, "curl_easy_strerror");
    bind(library.easy_pause, "curl_easy_pause");
    bind(library.multi_init, "curl_multi_init");
    bind(library.multi_cleanup, "curl_multi_cleanup");
    bind(library.multi_add_handle, "curl_multi_add_handle");
    bind(library.multi_remove_handle, "curl_multi_remove_handle");
    bind(library.multi_perform, "curl_multi_perform");
    bind(library.multi_info_read, "curl_multi_info_read");
    bind(library.multi_poll, "curl_multi_poll");
    bind(library.multi_wakeup, "curl_multi_wakeup");
    bind(library.slist_append, "curl_slist_append");
    bind(library.slist_free_all, "curl_slist_free_all");
    if (!missing.empty()) {
        dlclose(handle);
        return {nullptr, cannot + missing};
    }
    if (const CURLcode code = library.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        return {nullptr, cannot + "its global set-up failed (" + library.easy_strerror(code) + ")"};
    }
    static const CurlLibrary loaded = library;
    return {&loaded, {}};
}

// Loaded once, by whichever caller first needs it, and never unloaded: its handles live as long as
// the process. When it cannot be loaded no HTTP client is made, and one line says which library and
// why, since every caller only tells its page that the network is out of reach.
const CurlLoad& curl_load() {
    static const CurlLoad load = [] {
        CurlLoad attempt = load_curl();
        if (attempt.library == nullptr) diag_line("[net] ", attempt.failure);
        return attempt;
    }();
    return load;
}

// Every caller runs behind an HttpClient, which exists only once the library is loaded.
const CurlLibrary& curl() {
    return *curl_load().library;
}

bool is_url_text(std::string_view url) {
    if (url.empty()) return false;
    return std::all_of(url.begin(), url.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c > 0x20 && c < 0x7F;
    });
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && header_name_equals(text.substr(0, prefix.size()), prefix);
}

bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends to a curl_slist; false when libcurl runs out of memory.
bool append(Slist& list, const std::string& line) {
    curl_slist* grown = curl().slist_append(list.get(), line.c_str());
    if (!grown) return false;
    list.release();
    list.reset(grown);
    return true;
}

}  // namespace

// One libcurl transfer driven on the caller's thread through a private multi handle, so a wait can be
// woken from another thread (curl_multi_wakeup) and the body can be pulled piece by piece.
class Transfer {
public:
    explicit Transfer(Request request) : m_request(std::move(request)) {}

    ~Transfer() {
        if (m_multi && m_easy) curl().multi_remove_handle(m_multi, m_easy);
        if (m_easy) curl().easy_cleanup(m_easy);
        if (m_multi) curl().multi_cleanup(m_multi);
    }

    NetResult<void> setup(const NetConfig& config, const OperationTimeouts& timeouts);

    // Drives the transfer until `ready()` holds, the transfer ends or `stop` is triggered.
    template <typename Ready>
    void drive(std::stop_token stop, Ready ready);

    NetResult<std::optional<Bytes>> read_chunk(std::stop_token stop);
    NetResult<bool> read_into(Bytes& out, std::stop_token stop);

    bool head_done() const { return head.done; }
    bool finished() const { return m_finished; }
    const std::optional<NetError>& error() const { return m_error; }
    bool is_head_request() const { return m_head_request; }

    ResponseHead head;

private:
    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static size_t on_read(char* data, size_t size, size_t count, void* self);

    void header_line(std::string_view line);
    size_t body_piece(const char* data, size_t size);
    void finish(CURLcode code);
    void fail(NetErrorKind kind, std::string detail);
    bool connected() const;
    NetResult<void> set_method();

    Request m_request;
    CURL* m_easy = nullptr;
    CURLM* m_multi = nullptr;
    Slist m_header_list;
    Slist m_connect_to;
    char m_error_text[CURL_ERROR_SIZE] = {};

    bool m_head_request = false;
    bool m_finished = false;
    bool m_paused = false;
    bool m_cap_exceeded = false;
    bool m_supplier_failed = false;
    std::string m_supplier_error;
    std::optional<NetError> m_error;
    std::uint64_t m_received = 0;
    Bytes m_buffer;
    // Set while read_into drives the transfer: the body goes straight into the reader's buffer.
    Bytes* m_sink = nullptr;
};

NetResult<void> Transfer::set_method() {
    const std::string& method = m_request.method;
    CURL* e = m_easy;
    m_head_request = method == "HEAD";
    if (m_request.streamed_body) {
        const auto& streamed = *m_request.streamed_body;
        curl().easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
        curl().easy_setopt(e, CURLOPT_READDATA, this);
        const curl_off_t length = streamed.length ? static_cast<curl_off_t>(*streamed.length) : -1;
        if (method == "PUT") {
            curl().easy_setopt(e, CURLOPT_UPLOAD, 1L);
            curl().easy_setopt(e, CURLOPT_INFILESIZE_LARGE, length);
        } else {
            curl().easy_setopt(e, CURLOPT_POST, 1L);
            curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, length);
        }
    } else if (m_request.body) {
        const Bytes& body = *m_request.body;
        curl().easy_setopt(e, CURLOPT_POST, 1L);
        curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // libcurl would read a null pointer as "take strlen": an empty body needs a real pointer.
        static const char kEmpty[1] = {0};
        curl().easy_setopt(e, CURLOPT_POSTFIELDS,
                           body.empty() ? kEmpty : reinterpret_cast<const char*>(body.data()));
    } else if (m_head_request) {
        curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
        return {};
    } else {
        curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    const bool native = (method == "GET" && !m_request.body && !m_request.streamed_body) ||
                        (method == "POST" && (m_request.body || m_request.streamed_body)) ||
                        (method == "PUT" && m_request.streamed_body);
    if (!native) curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    return {};
}

NetResult<void> Transfer::setup(const NetConfig& config, const OperationTimeouts& timeouts) {
    if (!is_header_name(m_request.method)) return net_error(NetErrorKind::InvalidRequest, "bad method");
    if (!is_url_text(m_request.url)) return net_error(NetErrorKind::InvalidRequest, "bad URL");
    if (m_request.body && m_request.streamed_body)
        return net_error(NetErrorKind::InvalidRequest, "two bodies");

    bool has_accept = false, has_expect = false, has_content_type = false;
    for (const auto& [name, value] : m_request.headers) {
        if (!is_header_name(name) || !is_header_value(value))
            return net_error(NetErrorKind::InvalidRequest, "header cannot be sent: " + name);
        has_accept |= header_name_equals(name, "accept");
        has_expect |= header_name_equals(name, "expect");
        has_content_type |= header_name_equals(name, "content-type");
        // libcurl drops "name:" with a blank value; "name;" is its spelling of an empty header.
        const bool blank = trim_blanks(value).empty();
        if (!append(m_header_list, blank ? name + ";" : name + ": " + value))
            return net_error(NetErrorKind::Unavailable, "out of memory");
    }
    // An empty "name:" removes a header libcurl would add on its own.
    if ((!has_accept && !append(m_header_list, "Accept:")) ||
        (!has_expect && !append(m_header_list, "Expect:")) ||
        (!has_content_type && !append(m_header_list, "Content-Type:")))
        return net_error(NetErrorKind::Unavailable, "out of memory");
    for (const std::string& entry : config.connect_to) {
        if (!append(m_connect_to, entry)) return net_error(NetErrorKind::Unavailable, "out of memory");
    }

    m_easy = curl().easy_init();
    m_multi = curl().multi_init();
    if (!m_easy || !m_multi) return net_error(NetErrorKind::Unavailable, "libcurl handle");

    CURL* e = m_easy;
    curl().easy_setopt(e, CURLOPT_ERRORBUFFER, m_error_text);
    curl().easy_setopt(e, CURLOPT_URL, m_request.url.c_str());
    curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl().easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl().easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl().easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl().easy_setopt(e, CURLOPT_HTTPHEADER, m_header_list.get());
    curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl().easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl().easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
    curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    if (!config.ca_bundle_path.empty()) curl().easy_setopt(e, CURLOPT_CAINFO, config.ca_bundle_path.c_str());
    if (m_connect_to) curl().easy_setopt(e, CURLOPT_CONNECT_TO, m_connect_to.get());
    if (config.proxy == ProxyPolicy::Direct) curl().easy_setopt(e, CURLOPT_PROXY, "");
    if (auto method = set_method(); !method) return method;

    if (curl().multi_add_handle(m_multi, m_easy) != CURLM_OK)
        return net_error(NetErrorKind::Unavailable, "libcurl multi");
    return {};
}

template <typename Ready>
void Transfer::drive(std::stop_token stop, Ready ready) {
    std::stop_callback wake(stop, [multi = m_multi] { curl().multi_wakeup(multi); });
    while (!m_finished && !ready()) {
        if (stop.stop_requested()) {
            fail(NetErrorKind::Aborted, "aborted");
            return;
        }
        int running = 0;
        if (curl().multi_perform(m_multi, &running) != CURLM_OK) {
            fail(head.done ? NetErrorKind::ReadError : NetErrorKind::Transport, "libcurl multi");
            return;
        }
        int queued = 0;
        while (CURLMsg* message = curl().multi_info_read(m_multi, &queued)) {
            if (message->msg == CURLMSG_DONE) finish(message->data.result);
        }
        if (m_finished || ready()) return;
        if (curl().multi_poll(m_multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
            fail(head.done ? NetErrorKind::ReadError : NetErrorKind::Transport, "libcurl poll");
            return;
        }
    }
}

void Transfer::fail(NetErrorKind kind, std::string detail) {
    m_finished = true;
    if (!m_error) m_error = NetError{kind, std::move(detail)};
}

bool Transfer::connected() const {
    curl_off_t connect = 0;
    curl_off_t app_connect = 0;
    curl().easy_getinfo(m_easy, CURLINFO_CONNECT_TIME_T, &connect);
    curl().easy_getinfo(m_easy, CURLINFO_APPCONNECT_TIME_T, &app_connect);
    return starts_with_ascii_nocase(m_request.url, "https:") ? app_connect > 0 : connect > 0;
}

void Transfer::finish(CURLcode code) {
    std::string detail = m_error_text[0] ? m_error_text : curl().easy_strerror(code);
    // A piece refused for the cap while libcurl was unpaused fails only curl().easy_pause(); the
    // transfer itself may still end with CURLE_OK, so the cap is checked first.
    if (m_cap_exceeded) return fail(NetErrorKind::CapExceeded, "response body over the cap");
    if (code == CURLE_OK) {
        m_finished = true;
        if (!head.done) fail(NetErrorKind::Transport, "no answer");
        return;
    }
    if (m_supplier_failed) return fail(NetErrorKind::BodySource, m_supplier_error);
    if (code == CURLE_OPERATION_TIMEDOUT)
        return fail(connected() ? NetErrorKind::Timeout : NetErrorKind::ConnectTimeout, detail);
    if (head.done) return fail(NetErrorKind::ReadError, detail);
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return fail(NetErrorKind::ConnectFailed, detail);
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return fail(NetErrorKind::InvalidRequest, detail);
        default:
            return fail(is_tls_failure(code) ? NetErrorKind::Tls : NetErrorKind::Transport, detail);
    }
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
    const size_t length = size * count;
    static_cast<Transfer*>(self)->header_line(std::string_view(data, length));
    return length;
}

void Transfer::header_line(std::string_view line) {
    head.add_line(line);
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->body_piece(data, size * count);
}

size_t Transfer::body_piece(const char* data, size_t size) {
    if (m_sink == nullptr && !m_buffer.empty() && m_buffer.size() + size > kMaxBuffered) {
        m_paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // Compared before the piece is kept, so a body of exactly the cap passes.
    if (m_request.response_body_cap && m_received + size > *m_request.response_body_cap) {
        m_cap_exceeded = true;
        return 0;
    }
    m_received += size;
    Bytes& target = m_sink != nullptr ? *m_sink : m_buffer;
    target.insert(target.end(), data, data + size);
    return size;
}

size_t Transfer::on_read(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    const size_t capacity = size * count;
    auto written = transfer->m_request.streamed_body->supplier(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data), capacity));
    if (!written || *written > capacity) {
        transfer->m_supplier_failed = true;
        transfer->m_supplier_error = written ? "supplier overran the buffer" : written.error();
        return CURL_READFUNC_ABORT;
    }
    return *written;
}

NetResult<std::optional<Bytes>> Transfer::read_chunk(std::stop_token stop) {
    if (m_buffer.empty() && !m_finished) drive(stop, [this] { return !m_buffer.empty(); });
    if (!m_buffer.empty()) {
        Bytes piece = std::move(m_buffer);
        m_buffer.clear();
        if (m_paused) {
            m_paused = false;
            // May hand the held-back data to on_body at once, even after libcurl has read the end of
            // the body. Data refused there is dropped and the transfer goes on, so the error is
            // recorded here or the body would end short as if complete.
            const CURLcode resumed = curl().easy_pause(m_easy, CURLPAUSE_CONT);
            if (m_cap_exceeded) {
                fail(NetErrorKind::CapExceeded, "response body over the cap");
            } else if (resumed != CURLE_OK) {
                fail(NetErrorKind::ReadError, curl().easy_strerror(resumed));
            }
        }
        return std::optional<Bytes>(std::move(piece));
    }
    if (m_error) return Err(*m_error);
    return std::optional<Bytes>();
}

NetResult<bool> Transfer::read_into(Bytes& out, std::stop_token stop) {
    // What was held back while nobody read comes first, through the path that resumes the transfer.
    if (!m_buffer.empty()) {
        auto piece = read_chunk(stop);
        if (!piece) return Err(std::move(piece).error());
        out.insert(out.end(), (*piece)->begin(), (*piece)->end());
        return true;
    }
    const std::size_t before = out.size();
    if (!m_finished) {
        m_sink = &out;
        drive(stop, [&] { return out.size() != before; });
        m_sink = nullptr;
    }
    if (out.size() != before) return true;
    if (m_error) return Err(*m_error);
    return false;
}

Response::Response(std::unique_ptr<Transfer> transfer) : m_transfer(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const {
    return m_transfer->head.status;
}
const HeaderList& Response::headers() const {
    return m_transfer->head.headers;
}

std::optional<std::uint64_t> Response::content_length() const {
    auto value = first_header(m_transfer->head.headers, "content-length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t length = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (length > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        length = length * 10 + digit;
    }
    return length;
}

bool Response::carries_body() const {
    const int code = status();
    return !m_transfer->is_head_request() && code >= 200 && code != 204 && code != 304;
}

NetResult<std::optional<Bytes>> Response::read_chunk(std::stop_token stop) {
    // The answer to HEAD ends with its head, even when a body was sent with the request.
    if (m_transfer->is_head_request()) return std::optional<Bytes>();
    return m_transfer->read_chunk(stop);
}

NetResult<bool> Response::read_into(Bytes& out, std::stop_token stop) {
    if (m_transfer->is_head_request()) return false;
    return m_transfer->read_into(out, stop);
}

NetResult<Bytes> Response::read_to_end(std::stop_token stop) {
    Bytes body;
    while (true) {
        auto more = read_into(body, stop);
        if (!more) return Err(std::move(more).error());
        if (!*more) return body;
    }
}

NetResult<HttpClient> HttpClient::create(const NetConfig& config, OperationTimeouts timeouts) {
    if (const CurlLoad& load = curl_load(); load.library == nullptr)
        return net_error(NetErrorKind::Unavailable, load.failure);
    return HttpClient(config, timeouts);
}

NetResult<Response> HttpClient::send(Request request, std::stop_token stop) const {
    auto transfer = std::make_unique<Transfer>(std::move(request));
    if (auto ready = transfer->setup(m_config, m_timeouts); !ready) return Err(std::move(ready).error());
    transfer->drive(stop, [&] { return transfer->head_done(); });
    if (!transfer->head_done()) {
        if (transfer->error()) return Err(*transfer->error());
        return net_error(NetErrorKind::Transport, "no answer");
    }
    return Response(std::move(transfer));
}

}  // namespace korvane::net
