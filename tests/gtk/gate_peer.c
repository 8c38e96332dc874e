/* A web process as the navigation gate's test plays it (navigation_gate_test.cpp): connects to the
 * gate's address, makes the calls its arguments name, one after another on that one connection, and
 * writes one line per call to the output file, then "end".
 *
 *   korvane-gate-peer [--orphan] OUTPUT ADDRESS CALL...
 *   CALL: open SECRET MODULE | announce PAGE | decide PAGE URL
 *
 * Lines: "connect refused", "open ok", "announce ok", "decide yes", "decide no", "<call> refused"; the
 * first refusal ends the calls (the gate closes the connection after it).
 * --orphan: the process first leaves its parent, which ends at once, and goes on only once it has
 * been handed to another parent: it is then no process that the test started. */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* const kObjectPath = "/net/korvane/NavigationGate";
static const char* const kInterface = "net.korvane.NavigationGate";

static GVariant* call(GDBusConnection* connection, const char* method, GVariant* parameters,
                      const GVariantType* reply_type) {
    return g_dbus_connection_call_sync(connection, NULL, kObjectPath, kInterface, method, parameters,
                                       reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START, 20000, NULL, NULL);
}

int main(int argc, char** argv) {
    int at = 1;
    int orphan = 0;
    if (at < argc && strcmp(argv[at], "--orphan") == 0) {
        orphan = 1;
        ++at;
    }
    if (argc - at < 2) {
        fprintf(stderr, "usage: korvane-gate-peer [--orphan] OUTPUT ADDRESS CALL...\n");
        return 2;
    }
    const char* output = argv[at++];
    const char* address = argv[at++];
    if (orphan) {
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child < 0) return 1;
        if (child > 0) return 0;
        /* The parent is gone once this process has been handed to another (init or a subreaper). */
        while (getppid() == parent)
            usleep(1000);
    }
    FILE* out = fopen(output, "w");
    if (out == NULL) return 1;
    setvbuf(out, NULL, _IOLBF, 0);

    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, NULL, NULL, NULL);
    if (connection == NULL) {
        fputs("connect refused\n", out);
    } else {
        while (at < argc) {
            const char* what = argv[at];
            GVariant* reply = NULL;
            if (strcmp(what, "open") == 0 && at + 2 < argc) {
                reply = call(connection, "Open", g_variant_new("(ss)", argv[at + 1], argv[at + 2]),
                             G_VARIANT_TYPE_UNIT);
                at += 3;
            } else if (strcmp(what, "announce") == 0 && at + 1 < argc) {
                reply = call(connection, "Announce",
                             g_variant_new("(t)", (guint64)g_ascii_strtoull(argv[at + 1], NULL, 10)),
                             G_VARIANT_TYPE_UNIT);
                at += 2;
            } else if (strcmp(what, "decide") == 0 && at + 2 < argc) {
                reply = call(connection, "Decide",
                             g_variant_new("(ts)", (guint64)g_ascii_strtoull(argv[at + 1], NULL, 10),
                                           argv[at + 2]),
                             G_VARIANT_TYPE("(b)"));
                at += 3;
            } else {
                fprintf(out, "%s unknown\n", what);
                break;
            }
            if (reply == NULL) {
                fprintf(out, "%s refused\n", what);
                break;
            }
            if (strcmp(what, "decide") == 0) {
                gboolean allowed = FALSE;
                g_variant_get(reply, "(b)", &allowed);
                fprintf(out, "decide %s\n", allowed ? "yes" : "no");
            } else {
                fprintf(out, "%s ok\n", what);
            }
            g_variant_unref(reply);
        }
        g_dbus_connection_close_sync(connection, NULL, NULL);
        g_object_unref(connection);
    }
    fputs("end\n", out);
    fclose(out);
    return 0;
}
