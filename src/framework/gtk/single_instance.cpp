/*
 * Lets one process per identifier run as the primary and has later starts pass it their arguments
 * and working directory. A file lock decides the role, and a Unix socket beside it carries the
 * message. The primary binds the socket and reads each connection asynchronously until the sender
 * closes its writing side, then answers one character and calls the handler. A later start fails
 * to get the lock, sends its message and waits for that character. The lock has to be taken before
 * the socket path is touched and given up after it is removed.
 */
#include "framework/gtk/single_instance.h"

#include <fcntl.h>
#include <gio/gunixsocketaddress.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "framework/instance_message.h"

namespace korvane::gtk {

namespace {

Result<std::filesystem::path> instance_folder(const std::string& identifier) {
    // A relative value is ignored, since it would name a different folder for each working
    // directory and two starts would not meet.
    if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        return std::filesystem::path(runtime);
    }
    // The user id keeps the users of a shared temporary folder apart: identifier "app" and uid
    // 1000 give "app-1000".
    std::filesystem::path folder =
        std::filesystem::path(g_get_tmp_dir()) / (identifier + "-" + std::to_string(getuid()));
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return Err("cannot create " + folder.string() + ": " + std::strerror(errno));
    }
    // Another user could have made the folder first; it must be ours and private.
    struct stat info {};
    // lstat does not follow a symbolic link, so a link fails the directory test. The mask 077
    // covers every group and other bit: mode 0755 leaves 055 and is refused, 0700 leaves 0 and
    // passes.
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
        (info.st_mode & 077) != 0) {
        return Err("unsafe instance folder " + folder.string());
    }
    return folder;
}

// Arguments and paths are plain bytes on Linux. Bytes that are not UTF-8 become U+FFFD, so such an
// argument reaches the primary altered.
std::string valid_utf8(const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
    std::string out = valid;
    g_free(valid);
    return out;
}

Result<void> hand_over(const std::filesystem::path& socket_path, const std::string& message,
                       std::chrono::seconds answer_wait) {
    // At least 1, because GSocketClient takes a timeout of 0 as no timeout at all.
    const auto wait_seconds = static_cast<guint>(std::max<std::chrono::seconds::rep>(answer_wait.count(), 1));
    // The first process may hold the lock but not yet listen; give it a moment.
    GError* error = nullptr;
    // With the 40 ms pause below, 50 attempts give the primary about two seconds to start
    // listening, plus the time the attempts take. The error of the last attempt is kept for the
    // message at the end.
    for (int attempt = 0; attempt < 50; ++attempt) {
        g_clear_error(&error);
        GSocketClient* client = g_socket_client_new();
        // A stopped or hung first process still has its connections accepted by the system, but never
        // reads or answers: every step on the socket (connect, write, the read of the confirmation)
        // gives up after this long instead of blocking the launch for ever.
        g_socket_client_set_timeout(client, wait_seconds);
        GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
        GSocketConnection* connection =
            g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &error);
        g_object_unref(address);
        g_object_unref(client);
        if (connection != nullptr) {
            GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
            GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
            // Closing just the writing side marks the end of the message, which the primary waits
            // for before it parses anything, and leaves the reading side open for its answer.
            bool sent =
                g_output_stream_write_all(out, message.data(), message.size(), nullptr, nullptr, &error) &&
                g_socket_shutdown(g_socket_connection_get_socket(connection), FALSE, TRUE, &error);
            char ack = 0;
            bool confirmed = sent && g_input_stream_read(in, &ack, 1, nullptr, &error) == 1 && ack == '1';
            g_object_unref(connection);
            if (confirmed) return {};
            // Once connected there is no second try, whatever went wrong: the primary may already
            // have taken the message, and sending it again could deliver it twice.
            break;
        }
        // A connection that timed out reached a process that is not answering; only a socket that is
        // not there yet is worth another try.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        g_clear_error(&error);
        return Err("another instance is running but did not answer within " + std::to_string(wait_seconds) +
                   " s (it may be stopped or hung); end it or wait for it, then start again");
    }
    // No error is set when the primary answered something other than '1' or closed without
    // answering.
    std::string text = error != nullptr ? error->message : "no answer";
    g_clear_error(&error);
    return Err("cannot reach the running instance: " + text);
}

// One connection while its message is being read. `connection` is an owned reference without a
// destructor behind it, so each path that ends the read must unref it.
struct Incoming {
    std::weak_ptr<SingleInstance::Handler> handler;
    GSocketConnection* connection;
    std::string buffer;
};

void finish_incoming(std::unique_ptr<Incoming> incoming) {
    std::optional<fw::InstanceMessage> message = fw::parse_instance_message(incoming->buffer);
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(incoming->connection));
    g_output_stream_write_all(out, message ? "1" : "0", 1, nullptr, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(incoming->connection), nullptr, nullptr);
    g_object_unref(incoming->connection);
    // The answer is sent and the connection closed before the handler runs, so the sender does not
    // wait for it. The locked pointer keeps the function alive during the call, even if the
    // handler leads to release().
    auto handler = incoming->handler.lock();
    if (message && handler) (*handler)(std::move(message->args), std::move(message->cwd));
}

// Ownership of `incoming` passes to the callback as a raw pointer and is taken back on its first
// line. Each read hands over what has arrived, up to 65536 bytes, so a message of 100000 takes at
// least two reads and then an empty one.
void read_more(std::unique_ptr<Incoming> incoming) {
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(incoming->connection));
    g_input_stream_read_bytes_async(
        in, 65536, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Incoming> self(static_cast<Incoming*>(data));
            GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr);
            // A failed read or too long a message drops the connection without an answer, so the
            // sender fails. The size is tested before the new chunk is added, which bounds the
            // buffer to the limit plus one chunk.
            if (bytes == nullptr || self->buffer.size() > fw::kMaxInstanceMessage) {
                if (bytes != nullptr) g_bytes_unref(bytes);
                g_object_unref(self->connection);
                return;
            }
            gsize size = 0;
            const auto* data_ptr = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            self->buffer.append(data_ptr, size);
            g_bytes_unref(bytes);
            // An empty chunk is the end of the stream: the sender has shut down its writing side
            // and the message is complete.
            if (size == 0) return finish_incoming(std::move(self));
            read_more(std::move(self));
        },
        incoming.release());
}

}  // namespace

Result<InstanceRole> SingleInstance::acquire(const std::string& identifier,
                                             const std::vector<std::string>& args, Handler handler,
                                             const std::filesystem::path& folder_override,
                                             std::chrono::seconds answer_wait) {
    std::filesystem::path folder = folder_override;
    if (folder.empty()) folder = TRY(instance_folder(identifier));
    std::filesystem::path lock_path = folder / (identifier + ".instance.lock");
    std::filesystem::path socket_path = folder / (identifier + ".instance.sock");

    // Close-on-exec matters: a program started from here would otherwise inherit the descriptor
    // and keep the lock after this process has ended.
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Err("cannot open " + lock_path.string() + ": " + std::strerror(errno));
    // The system drops a flock when its last descriptor closes, even after a crash, so a lock file
    // left on disk blocks nobody and needs no removal.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        if (errno != EWOULDBLOCK)
            return Err("cannot lock " + lock_path.string() + ": " + std::strerror(errno));
        std::vector<std::string> valid_args;
        for (const auto& arg : args)
            valid_args.push_back(valid_utf8(arg));
        gchar* cwd = g_get_current_dir();
        const std::string message = fw::instance_message_text(valid_args, valid_utf8(cwd));
        g_free(cwd);
        // Secondary is returned only once the primary has confirmed the message; the caller gets
        // an error otherwise.
        TRY(hand_over(socket_path, message, answer_wait));
        return InstanceRole::Secondary;
    }

    if (m_before_listening) m_before_listening();
    // We hold the lock, so a socket file left here belongs to a process that has ended.
    unlink(socket_path.c_str());
    GError* error = nullptr;
    GSocketService* service = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
    // Binding creates the socket file and fails if the path exists, which is why the old one is
    // removed first.
    gboolean listening =
        g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                      G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
    g_object_unref(address);
    if (!listening) {
        std::string text = error->message;
        g_error_free(error);
        g_object_unref(service);
        close(fd);
        return Err("cannot listen on " + socket_path.string() + ": " + text);
    }
    chmod(socket_path.c_str(), 0600);
    // Shared so that each connection can hold a weak pointer: a read that ends after release()
    // then finds no handler instead of a dangling one.
    m_handler = std::make_shared<Handler>(std::move(handler));
    m_lock_fd = fd;
    m_service = service;
    m_socket_path = socket_path;
    // The service keeps a bare `this`, so the object must stay at its address until release()
    // disconnects it.
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), this);
    g_socket_service_start(service);
    return InstanceRole::Primary;
}

gboolean SingleInstance::on_incoming(GSocketService*, GSocketConnection* connection, GObject*,
                                     gpointer data) {
    auto* self = static_cast<SingleInstance*>(data);
    auto incoming = std::make_unique<Incoming>();
    incoming->handler = self->m_handler;
    // The service gives up its own reference after the signal, so the asynchronous read needs one
    // of its own.
    incoming->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
    read_more(std::move(incoming));
    return TRUE;
}

void SingleInstance::release() {
    if (m_service != nullptr) {
        g_socket_service_stop(m_service);
        g_socket_listener_close(G_SOCKET_LISTENER(m_service));
        g_signal_handlers_disconnect_by_data(m_service, this);
        g_object_unref(m_service);
        m_service = nullptr;
        m_handler.reset();
        // Must come before the lock is closed: a new primary could otherwise bind its socket in
        // between, and this would delete it.
        unlink(m_socket_path.c_str());
    }
    if (m_lock_fd >= 0) {
        close(m_lock_fd);
        m_lock_fd = -1;
    }
}

}  // namespace korvane::gtk
