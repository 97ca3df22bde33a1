// xharness.cpp: a private X server, child processes and screen read-back for the window tests.
#include "xharness.h"

#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace xharness {

namespace {

using Clock = std::chrono::steady_clock;

// The time seconds from now on the steady clock, so a change of the system's time moves no
// deadline. The cast is needed because a sum with a duration in double does not convert to Clock's
// own time_point.
Clock::time_point deadline(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// In the child after fork: opens path (or /dev/null) onto fd.
void redirect(const std::string& path, int fd) {
    int file = open(path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file >= 0) {
        dup2(file, fd);
        close(file);
    }
}

// Position of the lowest set bit of a colour mask.
int maskShift(unsigned long mask) {
    // For 0xff00 the loop shifts eight times and gives 8. A mask of 0 has no set bit to find: the
    // first test ends the loop and the shift is 0.
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}  // namespace

bool waitFor(const std::function<bool()>& done, double seconds) {
    const auto end = deadline(seconds);
    // done is asked before the clock is read, so it runs at least once even with seconds 0, and
    // once more after the last sleep.
    while (!done()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

Process::~Process() {
    // Once the child has been reaped its id may belong to another process, so ended_ must be set
    // wherever a wait succeeds. The waitpid after the kill leaves no zombie.
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &rawStatus_, 0);
    }
}

bool Process::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& cwd, const std::string& outPath,
                    const std::string& errPath) {
    // Everything the child needs is built before fork: after it, only async-signal-safe calls.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // An inherited variable is dropped when an added one has its name, the '=' included:
        // DISPLAY=:3 compares the 8 characters of DISPLAY= and replaces DISPLAY=:0, but not
        // DISPLAY_X=1. Each added entry must contain '=': without it npos + 1 is 0, nothing is
        // compared and every inherited entry counts as replaced.
        for (const std::string& added : env)
            replaced = replaced ||
                       entry.compare(0, added.find('=') + 1, added, 0, added.find('=') + 1) == 0;
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    // The pointers are taken only once environment is complete, as a vector that grows moves its
    // strings.
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        // The folder changes before the redirections, so a relative outPath or errPath is resolved
        // in cwd.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        redirect(outPath, STDOUT_FILENO);
        redirect(errPath, STDERR_FILENO);
        execvpe(args[0], args.data(), envp.data());
        // Reached only when the program could not be run. start() still returns true in the
        // parent, which sees 127 from waitExit(). _exit leaves the exit handlers and unflushed
        // stdio buffers copied from the parent alone.
        _exit(127);
    }
    ended_ = false;
    return true;
}

bool Process::running() {
    if (pid_ <= 0 || ended_) return false;
    // With WNOHANG, waitpid gives 0 while the child runs and its id once, when it reaps it.
    // rawStatus_ then holds the final status, and ended_ prevents a second wait.
    if (waitpid(pid_, &rawStatus_, WNOHANG) == pid_) ended_ = true;
    return !ended_;
}

bool Process::waitExit(double seconds, int* status) {
    waitFor([this] { return !running(); }, seconds);
    // ended_ tells a timeout from an end, so the answer of waitFor is not needed. *status stays
    // untouched on false.
    if (!ended_ || !WIFEXITED(rawStatus_)) return false;
    *status = WEXITSTATUS(rawStatus_);
    return true;
}

void Process::stop() {
    if (!running()) return;
    kill(pid_, SIGTERM);
    if (!waitFor([this] { return !running(); }, 1.0)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &rawStatus_, 0);
        ended_ = true;
    }
}

Xvfb::~Xvfb() {
    // The connection closes while the server still runs: Xlib ends the whole process when it finds
    // its connection broken.
    if (display_) XCloseDisplay(display_);
    server_.stop();  // SIGTERM first, so that the server removes its lock file
}

bool Xvfb::start(int width, int height) {
    // -displayfd makes the server pick a free display number and write it to the pipe once it
    // accepts connections, so concurrent test processes never race for a number.
    int fds[2];
    if (pipe(fds) != 0) {
        error_ = "pipe failed";
        return false;
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const bool started = server_.start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen",
                                        "0", screen, "-nolisten", "tcp", "-noreset"},
                                       {}, "", "", "");
    // The server holds its own copy of the write end. With this one closed, a server that dies
    // early makes read return 0, instead of leaving the loop to wait out its 15 seconds.
    close(fds[1]);
    std::string number;
    const auto end = deadline(15.0);
    while (started && number.find('\n') == std::string::npos && Clock::now() < end) {
        pollfd p = {fds[0], POLLIN, 0};
        // The short timeout lets the loop look at its deadline again while the server is silent.
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[16];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        // The number can come in pieces, so only the newline shows that it is whole: a 1 may be
        // the start of 12.
        number.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (!started || number.find('\n') == std::string::npos) {
        error_ = "Xvfb did not start (is it installed?)";
        return false;
    }
    name_ = ":" + number.substr(0, number.find('\n'));
    // The assignment inside the condition keeps the connection that succeeds in display_; a failed
    // try leaves it null for the next.
    waitFor([this] { return (display_ = XOpenDisplay(name_.c_str())) != nullptr; }, 10.0);
    if (!display_) error_ = "cannot connect to Xvfb on " + name_;
    return display_ != nullptr;
}

Shot grab(Display* display, int x, int y, int w, int h) {
    Shot shot;
    // The rectangle must lie inside the root window, else the server answers with a BadMatch
    // error.
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), AllPlanes, ZPixmap);
    // The caller recognises a failure by the empty shot, of width and height 0.
    if (!image) return shot;
    const int rs = maskShift(image->red_mask), gs = maskShift(image->green_mask),
              bs = maskShift(image->blue_mask);
    shot.width = w;
    shot.height = h;
    shot.pixels.reserve(static_cast<std::size_t>(w) * h);
    for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            // With a red mask of 0xff0000, rs is 16 and the pixel 0x336699 gives red 0x33, or 51.
            const unsigned long p = XGetPixel(image, col, row);
            shot.pixels.push_back({static_cast<int>((p & image->red_mask) >> rs),
                                   static_cast<int>((p & image->green_mask) >> gs),
                                   static_cast<int>((p & image->blue_mask) >> bs)});
        }
    }
    XDestroyImage(image);
    return shot;
}

bool Font::load(const std::string& program, const std::string& display, std::string& error) {
    // An array, not a pointer to a literal, because mkdtemp writes the name it chose over the X's.
    char folder[] = "/tmp/histview-glyphs-XXXXXX";
    if (!mkdtemp(folder)) {
        error = "no temporary folder";
        return false;
    }
    const std::string out = std::string(folder) + "/glyphs.txt";
    Process p;
    int status = -1;
    // Mesa keeps some of its allocations to the end of the process: no leak check.
    const bool ran =
        p.start({program}, {"DISPLAY=" + display, "ASAN_OPTIONS=detect_leaks=0"}, "", out, "") &&
        p.waitExit(30.0, &status) && status == 0;
    std::ifstream in(out);
    // Each line: the character's code, then its rows from 11 above the baseline row to 4 below.
    constexpr int ROWS = 16, ABOVE = 11;
    std::vector<std::vector<unsigned>> rows;
    // When the program failed, ran keeps the loop from reading, and the count check below reports
    // 0 glyphs.
    for (int code = 0; ran && in >> code;) {
        std::vector<unsigned> glyph(ROWS);
        // The rows are hexadecimal but the codes decimal, so the stream goes back to decimal
        // before the next code is read.
        for (unsigned& r : glyph) in >> std::hex >> r >> std::dec;
        // Codes must follow one another from the space, since a glyph's index is later its
        // character: after three glyphs only 35 is accepted.
        if (code != ' ' + static_cast<int>(rows.size())) break;
        rows.push_back(glyph);
    }
    std::filesystem::remove_all(folder);
    // The printable ASCII characters, from 32 (space) to 126 (~).
    if (rows.size() != 95) {
        error = "the glyph sheet gave " + std::to_string(rows.size()) + " glyphs";
        return false;
    }
    int first = ROWS, last = -1;
    for (const auto& g : rows) {
        for (int r = 0; r < ROWS; ++r) {
            if (!g[r]) continue;
            first = std::min(first, r);
            last = std::max(last, r);
        }
    }
    // Rows are now counted from the baseline row: if glyphs light rows 2 to 13, top_ is -9 and
    // bottom_ is 2. Each glyph is cut to those 12 rows, the number read() collects per cell.
    top_ = first - ABOVE;
    bottom_ = last - ABOVE;
    glyphs_.clear();
    for (const auto& g : rows) glyphs_.emplace_back(g.begin() + first, g.begin() + last + 1);
    return true;
}

std::string Font::read(const Shot& shot, int x, int baseline, int maxChars) const {
    std::string text;
    // Only whole cells are read: in a shot 100 wide with x 10, at most 11. x must not be negative,
    // as columns are not checked on the left.
    for (int i = 0; i < maxChars && x + 8 * (i + 1) <= shot.width; ++i) {
        std::vector<unsigned> cell;
        for (int r = top_; r <= bottom_; ++r) {
            const int y = baseline + r;
            unsigned bits = 0;
            for (int c = 0; c < 8; ++c) {
                // Rows above or below the shot count as dark; the tests on y must come before
                // at(), which checks nothing.
                const bool lit =
                    y >= 0 && y < shot.height && shot.at(x + 8 * i + c, y) != Rgb{0, 0, 0};
                // The leftmost column ends in the highest of the 8 bits, so a row with only that
                // pixel lit is 0x80, and must match the glyph sheet's masks.
                bits = bits << 1 | (lit ? 1u : 0u);
            }
            cell.push_back(bits);
        }
        const auto found = std::find(glyphs_.begin(), glyphs_.end(), cell);
        // Index 33 gives ' ' + 33, which is 'A'.
        text += found == glyphs_.end() ? '?' : static_cast<char>(' ' + (found - glyphs_.begin()));
    }
    // For a text of spaces alone, npos + 1 is 0 and everything is erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

std::vector<Window> children(Display* display, Window window) {
    Window root = 0, parent = 0;
    Window* list = nullptr;
    unsigned count = 0;
    std::vector<Window> result;
    if (XQueryTree(display, window, &root, &parent, &list, &count)) {
        result.assign(list, list + count);
        // Xlib allocates the list, which is null for a window without children.
        if (list) XFree(list);
    }
    return result;
}

Window findTopLevel(Display* display, const std::string& title) {
    // Only direct children of the root are looked at, so a window that a window manager has put in
    // a frame is not found. Of several with the title, the lowest in the stack is returned.
    for (Window w : children(display, DefaultRootWindow(display))) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, w, &attributes) || attributes.map_state != IsViewable) {
            continue;
        }
        char* name = nullptr;
        const bool match = XFetchName(display, w, &name) && name && title == name;
        if (name) XFree(name);
        if (match) return w;
    }
    return 0;
}

Geometry geometry(Display* display, Window window) {
    XWindowAttributes a;
    // The negative size marks a failure, as no window has one.
    if (!XGetWindowAttributes(display, window, &a)) return {-1, -1, -1, -1};
    return {a.x, a.y, a.width, a.height};
}

bool xdotool(const std::string& display, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p;
    int status = -1;
    // If the 10 seconds pass, p's destructor kills xdotool on return.
    return p.start(argv, {"DISPLAY=" + display}, "", "", "") && p.waitExit(10.0, &status) &&
           status == 0;
}

bool movePointer(Display* display, const std::string& name, int x, int y) {
    // Not "mousemove --sync": it waits for a motion event, which never comes when the pointer
    // is already at (x, y).
    if (!xdotool(name, {"mousemove", std::to_string(x), std::to_string(y)})) return false;
    // name and display must mean the same server: xdotool moves the pointer over its own
    // connection, and this one asks where it is.
    return waitFor(
        [&] {
            Window root = 0, child = 0;
            int rootX = -1, rootY = -1, winX = 0, winY = 0;
            unsigned mask = 0;
            XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &winX,
                          &winY, &mask);
            return rootX == x && rootY == y;
        },
        10.0);
}

}  // namespace xharness
