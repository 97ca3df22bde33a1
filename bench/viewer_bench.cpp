// viewer_bench.cpp: how soon the real histview window shows what the user asked for, on a
// colour photo of 4000 x 3000 (12 megapixels) under Xvfb, whose GL is Mesa's software renderer.
//
// Each step sends its events through XTest and reads the part of the screen that must change until
// it has: the time from the event to the picture, redrawing included. The steps: a region of most
// of the image dragged over the original image, from the button's release to the last plot's label
// naming it; a wheel step of the image panels, in and out through every zoom, twice (the first
// pass makes the reductions); a drag step of 20 pixels at 8 x; and CLAHE's clip limit halved and
// doubled, from the key to the enhanced panel's new picture. Prints, per step, the median and the
// largest time in milliseconds; exits 1 when the viewer does not start or a step shows nothing
// within 10 seconds.
//
// Usage: histview_viewer_bench [RUNS]   (RUNS of each step, 7 when not given)
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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

    // The screen's rectangle at (x, y), w x h.
    xharness::Shot grab(int x, int y, int w, int h) {
        return xharness::grab(xvfb.display(), x, y, w, h);
    }

    // Sends events, then waits until the rectangle differs from what it showed before; records
    // the time from the first event's going out. False when nothing changed within 10 seconds.
    bool timed(const std::vector<Event>& events, int x, int y, int w, int h) {
        const xharness::Shot before = grab(x, y, w, h);
        const Clock::time_point start = Clock::now();
        send(events);
        for (;;) {
            const xharness::Shot now = grab(x, y, w, h);
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (now.pixels != before.pixels) {
                times.push_back(ms);
                return true;
            }
            if (ms > 10000) return false;
            // A pause, so that reading the screen takes little of the time the viewer needs.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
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

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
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
    if (!b.viewer.start({HISTVIEW_PATH, photo}, {"DISPLAY=" + b.xvfb.name()}, dir,
                        dir + "/stdout.txt", dir + "/stderr.txt") ||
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
        ok = b.timed({{E::RELEASE, 1}}, 2 * PANEL_W, PANEL_H, PANEL_W, 42);
    }
    b.report("region: plots redrawn after the drag ends");
    b.send({{E::KEY, 0, 0, "r"}});

    // Every zoom in and out, twice; the second pass from the reductions made in the first.
    for (int pass = 0; pass < 2 && ok; ++pass) {
        b.send({{E::MOVE, 300, 200}});
        for (int i = 0; i < 8 && ok; ++i) ok = b.timed({IN, IN_UP}, 0, 14, PANEL_W, 300);
        for (int i = 0; i < 8 && ok; ++i) ok = b.timed({OUT, OUT_UP}, 0, 14, PANEL_W, 300);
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
    for (int i = 0; i < runs && ok; ++i)
        ok = b.timed({{E::MOVE, 100 + 20 * (i + 1), 100}}, 0, 14, PANEL_W, 300);
    b.send({{E::RELEASE, 3}, {E::KEY, 0, 0, "0"}});
    b.report("pan step of 20 pixels at 8 x");

    // CLAHE, then its clip limit halved and doubled in turn.
    ok = ok && b.timed({{E::KEY, 0, 0, "m"}}, 0, PANEL_H + 20, PANEL_W, 300);
    b.times.clear();
    for (int i = 0; i < runs && ok; ++i)
        ok = b.timed({{E::KEY, 0, 0, i % 2 ? "bracketright" : "bracketleft"}}, 0, PANEL_H + 20,
                     PANEL_W, 300);
    b.report("CLAHE shown after [ or ]");

    b.send({{E::KEY, 0, 0, "Escape"}});
    int status = -1;
    b.viewer.waitExit(10, &status);
    std::filesystem::remove_all(dir);
    if (!ok) std::fprintf(stderr, "a step showed nothing within 10 seconds\n");
    return ok ? 0 : 1;
}
