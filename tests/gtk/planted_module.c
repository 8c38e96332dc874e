/* A stranger's module planted in the program's web-process module folder by the gate's test
 * (navigation_gate_test.cpp): if a web process ever loads it, its constructor leaves a line in the
 * file named by KORVANE_PLANTED_MARKER. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void korvane_planted_module_ran(void) {
    const char* marker = getenv("KORVANE_PLANTED_MARKER");
    if (marker == NULL) return;
    int fd = open(marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[64];
    int length = snprintf(line, sizeof line, "ran in %d\n", (int)getpid());
    if (length > 0) (void)!write(fd, line, (size_t)length);
    close(fd);
}
