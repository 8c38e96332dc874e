/* A libcurl.so.4 that lacks curl_multi_wakeup, as a copy older than 7.68 does; every other function
   that the HTTP client looks up is here and does nothing (its global set-up succeeds). The net tests
   put it on a child's library path (curl_loading_test.cpp). */
#include <stddef.h>

int curl_global_init(long flags) {
    (void)flags;
    return 0;
}
void* curl_easy_init(void) {
    return NULL;
}
void curl_easy_cleanup(void* easy) {
    (void)easy;
}
int curl_easy_setopt(void* easy, int option, ...) {
    (void)easy;
    (void)option;
    return 1;
}
int curl_easy_getinfo(void* easy, int info, ...) {
    (void)easy;
    (void)info;
    return 1;
}
const char* curl_easy_strerror(int code) {
    (void)code;
    return "stand-in";
}
int curl_easy_pause(void* easy, int bitmask) {
    (void)easy;
    (void)bitmask;
    return 1;
}
void* curl_multi_init(void) {
    return NULL;
}
int curl_multi_cleanup(void* multi) {
    (void)multi;
    return 1;
}
int curl_multi_add_handle(void* multi, void* easy) {
    (void)multi;
    (void)easy;
    return 1;
}
int curl_multi_remove_handle(void* multi, void* easy) {
    (void)multi;
    (void)easy;
    return 1;
}
int curl_multi_perform(void* multi, int* running) {
    (void)multi;
    (void)running;
    return 1;
}
void* curl_multi_info_read(void* multi, int* left) {
    (void)multi;
    (void)left;
    return NULL;
}
int curl_multi_poll(void* multi, void* extra, unsigned count, int timeout_ms, int* ready) {
    (void)multi;
    (void)extra;
    (void)count;
    (void)timeout_ms;
    (void)ready;
    return 1;
}
void* curl_slist_append(void* list, const char* text) {
    (void)list;
    (void)text;
    return NULL;
}
void curl_slist_free_all(void* list) {
    (void)list;
}
