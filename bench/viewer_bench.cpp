// viewer_bench.cpp: how soon the real histview window shows what the user asked for, on a
// colour photo of 4000 x 3000 (12 megapixels) under Xvfb, whose GL is Mesa's software renderer.
//
// Each step waits for a still screen, sends its events through XTest and, at each change the X
// server's Damage extension reports, reads the parts of the screen that must change until they
// have: the time from the event to the picture, redrawing included. The steps: a region of most of
// the image dragged over the original image, from the button's release to the last plot's label
// naming it; a wheel step of the image panels, in and out through every zoom, twice (the first
// pass makes the reductions), until both image panels show it; a drag step of 20 pixels at 8 x,
// the same; and CLAHE's clip limit halved and doubled, from the key to the enhanced panel's new
// picture. Prints, per step, the median and the largest time in milliseconds; exits 1 when the
// viewer does not start or a step shows nothing within 10 seconds.
//
// Usage: histview_viewer_bench [RUNS [CPUS]]   (RUNS of each step, 7 when not given; CPUS, a
// list like 0-3, the CPUs the viewer and the X server are pinned to, the bench itself then running
// on the others)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "xharness.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int W = 4000, H = 3000;
constexpr int SCREEN_W = 1920, SCREEN_H = 1080;

// A photo-like colour image: smooth shading in each channel, with mild noise and a flat sky.
void writePhoto(const std::string& path) {
    const int stride = (3 * W + 3) / 4 * 4;
    std::vector<unsigned char> header(54, 0);
    auto put32 = [&](int at, unsigned v) {
        for (int i = 0; i < 4; ++i) header[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    header[0] = 'B';
    header[1] = 'M';
    put32(2, 54 + stride * H);
    put32(10, 54);
    put32(14, 40);
    put32(18, W);
    put32(22, H);
    header[26] = 1;
    header[28] = 24;
    put32(34, stride * H);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), 54);
    std::vector<unsigned char> row(stride, 0);
    unsigned noise = 12345;
    for (int y = H - 1; y >= 0; --y) {
        for (int x = 0; x < W; ++x) {
            noise = noise * 1103515245u + 12345u;
            const int n = static_cast<int>(noise >> 27) - 16;
            const bool sky = y < H / 3;
            const int r = sky ? 90 : 120 + 80 * x / W + n;
            const int g = sky ? 140 : 90 + 100 * y / H + n;
            const int b = sky ? 200 : 60 + 40 * ((x + y) % 97) / 97 + n;
            row[3 * x] = static_cast<unsigned char>(std::clamp(b, 0, 255));
            row[3 * x + 1] = static_cast<unsigned char>(std::clamp(g, 0, 255));
            row[3 * x + 2] = static_cast<unsigned char>(std::clamp(r, 0, 255));
        }
        out.write(reinterpret_cast<const char*>(row.data()), stride);
    }
}

// XTest's calls, from libXtst (which xdotool itself uses) opened at run time, so that an event
// is sent from here and timed from the moment it goes out.
struct XTest {
    using Button = int (*)(Display*, unsigned int, int, unsigned long);
    using Motion = int (*)(Display*, int, int, int, unsigned long);
    using Key = int (*)(Display*, unsigned int, int, unsigned long);
    Button button = nullptr;
    Motion motion = nullptr;
    Key key = nullptr;
    bool open() {
        void* library = dlopen("libXtst.so.6", RTLD_NOW);
        if (!library) return false;
        button = reinterpret_cast<Button>(dlsym(library, "XTestFakeButtonEvent"));
        motion = reinterpret_cast<Motion>(dlsym(library, "XTestFakeMotionEvent"));
        key = reinterpret_cast<Key>(dlsym(library, "XTestFakeKeyEvent"));
        return button && motion && key;
    }
};

// The Damage extension's calls, from libXdamage (which GLX itself needs) opened at run time: the
// server says when a window's pixels change, so that the screen is read only then. Reading it in
// a loop instead takes the single-threaded server's time (and, with the viewer on few CPUs, theirs)
// from the drawing it times.
struct XDamage {
    using Query = int (*)(Display*, int*, int*);
    using Create = unsigned long (*)(Display*, Drawable, int);
    using Subtract = void (*)(Display*, unsigned long, unsigned long, unsigned long);
    static constexpr int REPORT_NON_EMPTY = 3;  // XDamageReportNonEmpty
    Create create = nullptr;
    Subtract subtract = nullptr;
    int eventBase = 0;
    bool open(Display* d) {
        void* library = dlopen("libXdamage.so.1", RTLD_NOW);
        if (!library) return false;
        const auto query = reinterpret_cast<Query>(dlsym(library, "XDamageQueryExtension"));
        create = reinterpret_cast<Create>(dlsym(library, "XDamageCreate"));
        subtract = reinterpret_cast<Subtract>(dlsym(library, "XDamageSubtract"));
        int errorBase = 0;
        return query && create && subtract && query(d, &eventBase, &errorBase);
    }
};

// One event: a pointer move to (x, y), a button pressed or released, or a key typed (pressed and
// released), by its keysym's name.
struct Event {
    enum Kind { MOVE, PRESS, RELEASE, KEY } kind;
    int x = 0, y = 0;  // MOVE: where; PRESS, RELEASE: x is the button
    const char* key = "";
};

struct Bench {
    xharness::Xvfb xvfb;
    xharness::Process viewer;
    XTest xtest;
    XDamage damage;
    std::vector<unsigned long> watched;  // the damage of the main window and of each panel
    std::vector<double> times;

    void send(const Event& e) {
        Display* d = xvfb.display();
        switch (e.kind) {
            case Event::MOVE:
                xtest.motion(d, 0, e.x, e.y, CurrentTime);
                break;
            case Event::PRESS:
            case Event::RELEASE:
                xtest.button(d, static_cast<unsigned>(e.x), e.kind == Event::PRESS, CurrentTime);
                break;
            case Event::KEY: {
                const unsigned code = XKeysymToKeycode(d, XStringToKeysym(e.key));
                xtest.key(d, code, True, CurrentTime);
                xtest.key(d, code, False, CurrentTime);
                break;
            }
        }
        XFlush(d);
    }
    void send(const std::vector<Event>& events) {
        for (const Event& e : events) send(e);
        XSync(xvfb.display(), False);
    }

    // The bytes of the screen's rectangle at (x, y), w x h, as the server holds them.
    std::vector<char> grab(int x, int y, int w, int h) {
        XImage* image =
            XGetImage(xvfb.display(), DefaultRootWindow(xvfb.display()), x, y,
                      static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
        if (!image) return {};
        std::vector<char> bytes(image->data, image->data + image->bytes_per_line * h);
        XDestroyImage(image);
        return bytes;
    }

    // Waits up to seconds for the server to report damage to the main window or its panels, the
    // reports taken and the damage cleared; false if none came.
    bool damaged(double seconds) {
        Display* d = xvfb.display();
        const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(seconds));
        for (;;) {
            bool any = false;
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                any = any || e.type == damage.eventBase;  // XDamageNotify
            }
            if (any) {
                for (unsigned long w : watched) damage.subtract(d, w, 0, 0);
                XFlush(d);
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p = {ConnectionNumber(d), POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<long long>(left.count() / 1000 + 1, 100)));
        }
    }

    // A rectangle of the screen: at (x, y), w x h.
    struct Rect {
        int x, y, w, h;
    };

    // Sends events, then waits until each rectangle differs from what it showed before, reading
    // them after each damage the server reports; records the time from the first event's going
    // out to the report of the last change. False when they had not all changed within 10
    // seconds.
    bool timed(const std::vector<Event>& events, const std::vector<Rect>& rects) {
        // From a still screen: what earlier events drew is not this step's picture.
        XSync(xvfb.display(), False);
        const Clock::time_point settling = Clock::now();
        while (damaged(0.05) && Clock::now() - settling < std::chrono::seconds(2)) {
        }
        std::vector<std::vector<char>> before;
        for (const Rect& r : rects) before.push_back(grab(r.x, r.y, r.w, r.h));
        std::vector<bool> changed(rects.size(), false);
        const Clock::time_point start = Clock::now();
        send(events);
        for (;;) {
            const double left = 10 - std::chrono::duration<double>(Clock::now() - start).count();
            if (left <= 0 || !damaged(left)) return false;
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            bool all = true;
            for (std::size_t i = 0; i < rects.size(); ++i) {
                const Rect& r = rects[i];
                changed[i] = changed[i] || grab(r.x, r.y, r.w, r.h) != before[i];
                all = all && changed[i];
            }
            if (all) {
                times.push_back(ms);
                return true;
            }
        }
    }

    void report(const char* step) {
        if (times.empty()) return;
        std::vector<double> t = times;
        std::sort(t.begin(), t.end());
        std::printf("%-44s %4zu  %8.1f  %8.1f\n", step, t.size(), t[t.size() / 2], t.back());
        times.clear();
    }
};

// The CPUs of a list like "0-3" or "0,2,5-6", in set; false for another text or a CPU past the
// set's size.
bool cpusOf(const std::string& list, cpu_set_t& set) {
    CPU_ZERO(&set);
    const char* p = list.c_str();
    for (;;) {
        char* end = nullptr;
        const long first = std::strtol(p, &end, 10);
        long last = first;
        if (end == p) return false;
        if (*end == '-') {
            p = end + 1;
            last = std::strtol(p, &end, 10);
            if (end == p) return false;
        }
        if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
        for (long cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
        if (*end == '\0') return true;
        if (*end != ',') return false;
        p = end + 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    // The viewer and the X server on the CPUs asked for, as a machine of that many would run
    // them; the bench itself, which only waits and reads the screen, on the others.
    cpu_set_t all, pinned;
    sched_getaffinity(0, sizeof all, &all);
    const bool pinning = argc > 2;
    if (pinning && (!cpusOf(argv[2], pinned) || sched_setaffinity(0, sizeof pinned, &pinned))) {
        std::fprintf(stderr, "%s: not a list of this machine's CPUs, like 0-3\n", argv[2]);
        return 1;
    }
    Bench b;
    if (!b.xvfb.start(SCREEN_W, SCREEN_H)) {
        std::fprintf(stderr, "%s\n", b.xvfb.error().c_str());
        return 1;
    }
    const std::string dir = std::filesystem::temp_directory_path() / "histview-viewer-bench";
    std::filesystem::create_directories(dir);
    const std::string photo = dir + "/photo.bmp";
    writePhoto(photo);
    Window main = 0;
    const bool started = b.viewer.start({HISTVIEW_PATH, photo}, {"DISPLAY=" + b.xvfb.name()}, dir,
                                        dir + "/stdout.txt", dir + "/stderr.txt");
    if (pinning) {
        cpu_set_t others;
        CPU_XOR(&others, &all, &pinned);
        CPU_AND(&others, &others, &all);
        sched_setaffinity(0, sizeof others, CPU_COUNT(&others) > 0 ? &others : &all);
    }
    if (!started ||
        !xharness::waitFor(
            [&] { return (main = xharness::findTopLevel(b.xvfb.display(), HISTVIEW_PATH)) != 0; },
            60)) {
        std::fprintf(stderr, "the viewer did not start\n");
        return 1;
    }
    // The panels' size, from the first panel's window: the image is shown reduced to it.
    std::vector<Window> panels;
    xharness::waitFor(
        [&] { return (panels = xharness::children(b.xvfb.display(), main)).size() >= 6; }, 10);
    const xharness::Geometry first = xharness::geometry(b.xvfb.display(), panels.at(0));
    const int PANEL_W = first.width, PANEL_H = first.height;
    if (!b.xtest.open()) {
        std::fprintf(stderr, "libXtst.so.6 (libxtst6, which xdotool needs too) is missing\n");
        return 1;
    }
    if (!b.damage.open(b.xvfb.display())) {
        std::fprintf(stderr, "libXdamage.so.1 (libxdamage1) or the server's Damage is missing\n");
        return 1;
    }
    b.watched.push_back(b.damage.create(b.xvfb.display(), main, XDamage::REPORT_NON_EMPTY));
    for (Window panel : panels)
        b.watched.push_back(b.damage.create(b.xvfb.display(), panel, XDamage::REPORT_NON_EMPTY));
    // Let it draw; the pointer over the original image gives the keys to the viewer.
    xharness::waitFor([] { return false; }, 1.0);
    bool ok = true;
    std::printf("%-44s %4s  %8s  %8s\n", "step (ms from the event to the picture)", "runs",
                "median", "largest");
    using E = Event;
    const E IN = {E::PRESS, 4}, IN_UP = {E::RELEASE, 4}, OUT = {E::PRESS, 5},
            OUT_UP = {E::RELEASE, 5};

    // A region of most of the image, a different one each time; the label of the cumulative
    // equalized plot, the last panel drawn, names it.
    for (int i = 0; i < runs && ok; ++i) {
        b.send({{E::MOVE, 3 + i, 3 + i},
                {E::PRESS, 1},
                {E::MOVE, PANEL_W / 2, PANEL_H / 2},
                {E::MOVE, PANEL_W - 3 - i, PANEL_H - 3 - i}});
        ok = b.timed({{E::RELEASE, 1}}, {{2 * PANEL_W, PANEL_H, PANEL_W, 42}});
    }
    b.report("region: plots redrawn after the drag ends");
    b.send({{E::KEY, 0, 0, "r"}});

    // Every zoom in and out, twice; the second pass from the reductions made in the first. A step
    // ends when both image panels show it.
    const std::vector<Bench::Rect> images = {{0, 14, PANEL_W, 300},
                                             {0, PANEL_H + 14, PANEL_W, 300}};
    for (int pass = 0; pass < 2 && ok; ++pass) {
        b.send({{E::MOVE, 300, 200}});
        for (int i = 0; i < 8 && ok; ++i) ok = b.timed({IN, IN_UP}, images);
        for (int i = 0; i < 8 && ok; ++i) ok = b.timed({OUT, OUT_UP}, images);
        b.report(pass ? "zoom step, reductions made" : "zoom step, first pass");
    }

    // Drags of 20 pixels at 8 x.
    b.send({{E::MOVE, 300, 200},
            IN,
            IN_UP,
            IN,
            IN_UP,
            IN,
            IN_UP,
            IN,
            IN_UP,
            IN,
            IN_UP,
            IN,
            IN_UP,
            {E::MOVE, 100, 100},
            {E::PRESS, 3}});
    for (int i = 0; i < runs && ok; ++i) ok = b.timed({{E::MOVE, 100 + 20 * (i + 1), 100}}, images);
    b.send({{E::RELEASE, 3}, {E::KEY, 0, 0, "0"}});
    b.report("pan step of 20 pixels at 8 x");

    // CLAHE, then its clip limit halved and doubled in turn.
    const std::vector<Bench::Rect> enhanced = {{0, PANEL_H + 20, PANEL_W, 300}};
    ok = ok && b.timed({{E::KEY, 0, 0, "m"}}, enhanced);
    b.times.clear();
    for (int i = 0; i < runs && ok; ++i)
        ok = b.timed({{E::KEY, 0, 0, i % 2 ? "bracketright" : "bracketleft"}}, enhanced);
    b.report("CLAHE shown after [ or ]");

    b.send({{E::KEY, 0, 0, "Escape"}});
    int status = -1;
    b.viewer.waitExit(10, &status);
    std::filesystem::remove_all(dir);
    if (!ok) std::fprintf(stderr, "a step showed nothing within 10 seconds\n");
    return ok ? 0 : 1;
}
