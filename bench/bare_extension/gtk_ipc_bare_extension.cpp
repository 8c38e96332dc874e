// The web-process half of the page boundary's bare memfd route (gtk_ipc_bare memfd): the least a
// program does to move bytes between a page and its UI process through shared memory, with nothing of
// the program. The page's top frame gets `window.bareBytes(kind, value, into, done)`:
//   "to-native"  value: a Uint8Array, written into a new memfd, sealed, sent to the view with the memfd
//                (message "bare-bytes"); done(the size the view answers)
//   "to-page"    value: a size; the view answers with a sealed memfd of that many bytes ("bare-read"),
//                mapped here and copied into `into`; done(a view of `into`'s first bytes)
// Built as a module of its own; gtk_ipc_bare points its web context's extension folder here.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "bare_memfd.h"

namespace {

using korvane::gtkbench::kBareSeals;
using korvane::gtkbench::write_all;

struct Pending {
    JSCValue* done;
    JSCValue* into;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    WebKitUserMessage* reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
    JSCContext* context = jsc_value_get_context(pending->done);
    JSCValue* answer = nullptr;
    if (reply != nullptr) {
        guint64 size = 0;
        g_variant_get(webkit_user_message_get_parameters(reply), "(t)", &size);
        GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
        if (fds == nullptr || pending->into == nullptr) {
            answer = jsc_value_new_number(context, static_cast<double>(size));
        } else {
            const int fd = g_unix_fd_list_get(fds, 0, nullptr);
            struct stat st {};
            const int seals = fcntl(fd, F_GET_SEALS);
            if (seals != -1 && (static_cast<unsigned>(seals) & kBareSeals) == kBareSeals &&
                fstat(fd, &st) == 0 && static_cast<guint64>(st.st_size) == size &&
                jsc_value_typed_array_get_size(pending->into) >= size) {
                void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
                if (mapped != MAP_FAILED) {
                    std::memcpy(jsc_value_typed_array_get_data(pending->into, nullptr), mapped, size);
                    munmap(mapped, size);
                    JSCValue* buffer = jsc_value_typed_array_get_buffer(pending->into);
                    answer = jsc_value_new_typed_array_with_buffer(buffer, JSC_TYPED_ARRAY_UINT8, 0,
                                                                   static_cast<gssize>(size));
                    g_object_unref(buffer);
                }
            }
            if (fd >= 0) close(fd);
        }
        g_object_unref(reply);
    }
    if (answer == nullptr) answer = jsc_value_new_null(context);
    JSCValue* returned = jsc_value_function_call(pending->done, JSC_TYPE_VALUE, answer, G_TYPE_NONE);
    if (returned != nullptr) g_object_unref(returned);
    g_object_unref(answer);
    g_object_unref(pending->done);
    if (pending->into != nullptr) g_object_unref(pending->into);
    delete pending;
}

void bare_bytes(GPtrArray* arguments, gpointer data) {
    if (arguments->len < 4) return;
    auto* page = static_cast<WebKitWebPage*>(data);
    JSCValue* kind = JSC_VALUE(g_ptr_array_index(arguments, 0));
    JSCValue* value = JSC_VALUE(g_ptr_array_index(arguments, 1));
    JSCValue* into = JSC_VALUE(g_ptr_array_index(arguments, 2));
    JSCValue* done = JSC_VALUE(g_ptr_array_index(arguments, 3));
    char* name = jsc_value_to_string(kind);
    const bool to_native = std::strcmp(name, "to-native") == 0;
    g_free(name);
    WebKitUserMessage* message = nullptr;
    if (to_native) {
        const std::size_t size = jsc_value_typed_array_get_size(value);
        const int fd = memfd_create("bare-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        write_all(fd, static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(value, nullptr)), size);
        fcntl(fd, F_ADD_SEALS, kBareSeals);
        GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
        message =
            webkit_user_message_new_with_fd_list("bare-bytes", g_variant_new("(t)", guint64{size}), fds);
        g_object_unref(fds);
    } else {
        message = webkit_user_message_new(
            "bare-read", g_variant_new("(t)", static_cast<guint64>(jsc_value_to_double(value))));
    }
    auto* pending =
        new Pending{JSC_VALUE(g_object_ref(done)), to_native ? nullptr : JSC_VALUE(g_object_ref(into))};
    webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, pending);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* function = jsc_value_new_function_variadic(context, "bareBytes", G_CALLBACK(bare_bytes), page,
                                                         nullptr, G_TYPE_NONE);
    jsc_context_set_value(context, "bareBytes", function);
    g_object_unref(function);
    g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
