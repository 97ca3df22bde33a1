// xharness.h: a private X server, child processes and screen read-back for the window tests.
//
// Every wait polls with a deadline; every process started here is ended, by its id, when its
// object goes away.
#ifndef TESTS_WINDOW_XHARNESS_H
#define TESTS_WINDOW_XHARNESS_H

#include <X11/Xlib.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace xharness {

// Calls done every 20 ms until it returns true or seconds have passed; returns its last answer.
bool waitFor(const std::function<bool()>& done, double seconds);

// One child process, started with execvp. The destructor kills it (SIGKILL) if it still runs.
class Process {
  public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Runs argv[0] with argv in folder cwd (empty: this process's), with env ("NAME=value")
    // added to this process's environment, standard output to outPath and standard error to
    // errPath (empty: /dev/null). False if the process could not be started.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& cwd, const std::string& outPath, const std::string& errPath);
    bool running();
    // Waits up to seconds for the process to end. True with its exit status in *status when it
    // exited normally; false if it still runs or was ended by a signal.
    bool waitExit(double seconds, int* status);
    // SIGTERM, then SIGKILL if it has not ended within a second.
    void stop();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int rawStatus_ = 0;
};

// Xvfb with one 24-bit screen on a display number it finds free itself.
class Xvfb {
  public:
    Xvfb() = default;
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // Starts the server with a screen of width x height pixels and connects to it; false, with
    // the reason in error(), if either fails.
    bool start(int width, int height);
    Display* display() const { return display_; }
    // The DISPLAY value of this server, like ":3".
    const std::string& name() const { return name_; }
    const std::string& error() const { return error_; }

  private:
    Process server_;
    Display* display_ = nullptr;
    std::string name_;
    std::string error_;
};

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator!=(const Rgb& o) const { return !(*this == o); }
};

// A rectangle of the screen's pixels, (0, 0) its top-left pixel, y down.
class Shot {
  public:
    int width = 0;
    int height = 0;
    std::vector<Rgb> pixels;  // top row first

    const Rgb& at(int x, int y) const { return pixels[y * width + x]; }
};

// Reads the w x h pixels at (x, y) of the root window, in root coordinates.
Shot grab(Display* display, int x, int y, int w, int h);

// The glyphs of the viewer's font, GLUT's 8 x 13, as this server's GL draws them, to read the
// text of a window back from the screen.
class Font {
  public:
    // Runs the glyph sheet program (tests/window/glyph_sheet.cpp) on the X server display; false,
    // with the reason in error, when it fails.
    bool load(const std::string& program, const std::string& display, std::string& error);
    // The text of one line of the shot, its first glyph's cell from column x and its baseline
    // just under row baseline (the lowest row of a letter without descender), at most maxChars
    // cells of 8 columns, up to the shot's edge: a pixel other than black is lit, a cell matching
    // no glyph reads '?', and the spaces at the end are dropped.
    std::string read(const Shot& shot, int x, int baseline, int maxChars) const;

  private:
    std::vector<std::vector<unsigned>> glyphs_;  // by character from ' ', a row mask each
    int top_ = 0, bottom_ = 0;  // the rows any glyph lights, from the baseline row, y down
};

// The viewable top-level window titled title, or 0 if there is none.
Window findTopLevel(Display* display, const std::string& title);

struct Geometry {
    int x, y, width, height;  // x, y relative to the parent window
    bool operator==(const Geometry& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

Geometry geometry(Display* display, Window window);
// The child windows of window, bottom of the stacking order first.
std::vector<Window> children(Display* display, Window window);

// Moves the pointer to (x, y) on the screen and waits until it is there.
bool movePointer(Display* display, const std::string& name, int x, int y);

// Runs xdotool with args on the X server named display; true when it exits with status 0
// within 10 seconds.
bool xdotool(const std::string& display, const std::vector<std::string>& args);

}  // namespace xharness

#endif
