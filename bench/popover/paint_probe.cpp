// The pop-over benchmark's stopwatch: presses Control+Shift+K through XTest and watches the screen in
// the pop-over's rectangle until the page is painted there. Prints one JSON line:
//   {"shown_ms": time until anything changed in the rectangle (the window mapped, with whatever it
//    shows first), "painted_ms": time until the page is drawn (its white background over at least half
//    of the rectangle's top band, with dark text in it), "cpu_ms": CPU time that the given processes
//    and their descendants spent meanwhile}
// A time is -1 when it did not happen within the timeout.
//   paint-probe X Y W H TIMEOUT_MS PID...
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// utime + stime of `pid` in clock ticks, and its children's pids.
long long ticks_of(int pid, std::set<int>& seen) {
    if (!seen.insert(pid).second) return 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::atoll(field.c_str());
    }
    // Descendants: every process whose parent is pid.
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            const int child = std::atoi(entry->d_name);
            if (child <= 0) continue;
            std::ifstream child_stat("/proc/" + std::to_string(child) + "/stat");
            std::string child_text((std::istreambuf_iterator<char>(child_stat)),
                                   std::istreambuf_iterator<char>());
            const std::size_t end = child_text.rfind(')');
            if (end == std::string::npos) continue;
            std::istringstream rest(child_text.substr(end + 2));
            std::string state;
            int parent = 0;
            rest >> state >> parent;
            if (parent == pid) ticks += ticks_of(child, seen);
        }
        closedir(proc);
    }
    return ticks;
}

long long cpu_ticks(const std::vector<int>& pids) {
    std::set<int> seen;
    long long total = 0;
    for (int pid : pids)
        total += ticks_of(pid, seen);
    return total;
}

struct Look {
    bool painted = false;
    std::vector<unsigned long> pixels;
};

Look look(Display* display, Window root, int x, int y, int width, int height) {
    Look result;
    XImage* image = XGetImage(display, root, x, y, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return result;
    long white = 0;
    long dark = 0;
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            const unsigned long pixel = XGetPixel(image, column, row);
            result.pixels.push_back(pixel);
            const int r = (pixel >> 16) & 0xff;
            const int g = (pixel >> 8) & 0xff;
            const int b = pixel & 0xff;
            if (r > 235 && g > 235 && b > 235) ++white;
            if (r < 90 && g < 90 && b < 90) ++dark;
        }
    }
    XDestroyImage(image);
    const long all = static_cast<long>(width) * height;
    result.painted = white * 2 > all && dark * 300 > all;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s X Y W H TIMEOUT_MS PID...\n", argv[0]);
        return 2;
    }
    const int x = std::atoi(argv[1]);
    const int y = std::atoi(argv[2]);
    const int width = std::atoi(argv[3]);
    const int height = std::atoi(argv[4]);
    const auto timeout = std::chrono::milliseconds(std::atoi(argv[5]));
    std::vector<int> pids;
    for (int i = 6; i < argc; ++i)
        pids.push_back(std::atoi(argv[i]));
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 1;
    const Window root = DefaultRootWindow(display);
    const Look before = look(display, root, x, y, width, height);

    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    const KeyCode k = XKeysymToKeycode(display, XK_k);
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XTestFakeKeyEvent(display, shift, True, CurrentTime);
    const long long ticks_before = cpu_ticks(pids);
    const Clock::time_point start = Clock::now();
    XTestFakeKeyEvent(display, k, True, CurrentTime);
    XTestFakeKeyEvent(display, k, False, CurrentTime);
    XTestFakeKeyEvent(display, shift, False, CurrentTime);
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    XFlush(display);

    double shown = -1;
    double painted = -1;
    while (Clock::now() - start < timeout) {
        const Look now = look(display, root, x, y, width, height);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (shown < 0 && now.pixels != before.pixels) shown = ms;
        if (now.painted) {
            painted = ms;
            if (shown < 0) shown = ms;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const long long ticks = cpu_ticks(pids) - ticks_before;
    const double cpu_ms = 1000.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("{\"shown_ms\": %.1f, \"painted_ms\": %.1f, \"cpu_ms\": %.0f}\n", shown, painted, cpu_ms);
    XCloseDisplay(display);
    return 0;
}
