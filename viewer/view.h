// view.h: the viewer's window, drawn from a Model: a GLUT main window of 3 x 2 panels,
//
//     original image      | original histogram  | cumulative histogram
//     enhanced image      | equalized histogram | cumulative equalized histogram
//
// each with its label, and under the grid a status line as wide as the window: the numbers
// under the pointer, which the panel marks (a cursor column on a plot, the pixel's outline on a
// magnified image), and what the model does in the background. GL, GLUT and X are used here only;
// the view reads the model and changes nothing of it.
//
// The images are the model's shown size times an integer zoom, above 1 only for small images;
// every panel is panelX x panelY pixels, their size or more, at least 128 on a side where the
// screen has room, the images centred in theirs on black and the plots across the whole panel.
// Panel coordinates: one unit per pixel, x from 0 (left) to panelX, y from 0 (bottom) to panelY.
#ifndef VIEWER_VIEW_H
#define VIEWER_VIEW_H

#include <initializer_list>
#include <string>
#include <vector>

#include "model.h"
#include "panel_fit.h"

namespace viewer {

// What a panel shows.
enum class Kind { ORIGINAL_IMAGE, ENHANCED_IMAGE, HISTOGRAM, CUMULATIVE };

class View {
  public:
    static constexpr int PANEL_COUNT = 6;
    // The keyboard callbacks of all the windows, of a key's press and of its release: the key's
    // character. A key held down is pressed once: the window system's repeats are ignored.
    using KeyCallback = void (*)(unsigned char key);
    // Called while the model works in the background, every POLL_MS milliseconds once watch()
    // is called, to take in what it did.
    using TickCallback = void (*)();
    static constexpr unsigned int POLL_MS = 15;

    explicit View(const Model& model) : model_(model) {}
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // Initializes GLUT with the command line; chooses the zoom and the panel size for the screen
    // and the GL limits, printing the one notice line when the image is shown reduced; creates
    // the main window (3 x 2 panels at screen position (0, 0), titled argv[0]) and its six
    // panels; registers the callbacks, onKey for the keys. Returns the main window's id. The
    // model must be loaded. GLUT's callbacks carry no pointer of ours: they reach this view, the
    // one a process has, through a pointer kept here.
    int initGLUT(int argc, char** argv, KeyCallback onKey, KeyCallback onKeyUp,
                 TickCallback onTick);
    // The size of the images the panels draw, chosen by initGLUT: the model's showAt is to be
    // given it before the main loop starts.
    panelfit::Size shownSize() const { return shown_; }

    // Requests a redisplay of every panel of the given kinds, or of the window that is current
    // (the one a key was typed in).
    void redraw(std::initializer_list<Kind> kinds);
    void redrawCurrent();
    // Whether the enhanced panel shows the original image instead, to compare the two.
    void compare(bool on);
    // Reads the numbers under the pointer again: they changed.
    void refreshReadout();
    // Redraws the status line: the readout, and what the model does in the background.
    void redrawStatus();
    // Calls the tick callback once after POLL_MS milliseconds, unless a call is already due.
    void watch();

  private:
    static void displayCB();
    static void displayPanelCB();
    static void reshapeCB(int width, int height);
    static void keyboardCB(unsigned char key, int x, int y);
    static void keyboardUpCB(unsigned char key, int x, int y);
    static void motionCB(int x, int y);
    static void entryCB(int state);
    static void mouseCB(int button, int state, int x, int y);
    static void initGL();
    static void tickCB(int);

    // The index of the panel whose window is current; -1 in the main window and the status line.
    int currentPanel() const;
    std::string labelOf(int panel) const;
    // A line of text of a panel: from column x, in colour.
    struct TextLine {
        std::string text;
        int x;
        const float* colour;
    };
    // The lines of text at the top of panel, each within the panel's width: its label; on a
    // plot, the statistics of a histogram and the count at the top of the bars.
    std::vector<TextLine> textOf(int panel) const;
    unsigned int largestOf(int panel) const;
    void drawAxis() const;
    // The rows of text at the top of every plot, under which their bars stand: as many lines
    // as the plot with the most has.
    int plotTextRows() const;
    void drawImage(int panel) const;
    void drawPlot(int panel) const;
    void drawCursor(int panel) const;
    void displayPanel(int panel) const;
    void displayStatus() const;
    // The pointer moved to (x, y), window pixels from the top-left corner of panel (-1: off
    // every panel): the readout and the cursor follow, and what they change is redrawn.
    void pointAt(int panel, int x, int y);
    std::string readoutAt(int panel, int x, int y) const;
    // The full-size image pixel under (x, y) of an image panel, false off the image.
    bool imagePixelAt(int x, int y, int& fx, int& fy) const;

    // Where the pointer is, in panel pixels from its top-left corner; panel -1 when off them.
    struct Pointer {
        int panel = -1;
        int x = 0, y = 0;
    };

    static View* active_;

    const Model& model_;
    KeyCallback onKey_ = nullptr;
    KeyCallback onKeyUp_ = nullptr;
    bool comparing_ = false;  // the enhanced panel shows the original image
    TickCallback onTick_ = nullptr;
    bool watching_ = false;  // a tick is due
    panelfit::Size shown_;
    int zoom_ = 1;  // screen pixels per shown pixel, each way
    // Every panel's size in pixels: the images' size, zoom times the shown size, or more, so
    // that a panel is at least panelfit::MIN_PANEL on each side where the screen has room.
    int panelX_ = 0;
    int panelY_ = 0;
    // Where the images' top-left corner stands in an image panel, in pixels from the panel's
    // top-left corner: centred.
    int left_ = 0;
    int top_ = 0;
    int statusY_ = 0;  // height of the status line under the grid, in pixels
    int mainWin_ = 0;
    int panelWindows_[PANEL_COUNT] = {};
    Pointer pointer_;
    std::string readout_;  // the status line: the numbers under the pointer, or empty
};

}  // namespace viewer

#endif
