// view.h: the viewer's window, drawn from a Model: a GLUT main window of 3 x 2 panels,
//
//     original image      | original histogram  | cumulative histogram
//     enhanced image      | equalized histogram | cumulative equalized histogram
//
// each with its label, and the numbers under the pointer in a box at a panel's bottom edge. GL,
// GLUT and X are used here only; the view reads the model and changes nothing of it.
//
// A panel is panelX x panelY pixels: the model's shown size times an integer zoom, above 1 only
// for small images. Panel coordinates: one unit per pixel, x from 0 (left) to panelX, y from 0
// (bottom) to panelY.
#ifndef VIEWER_VIEW_H
#define VIEWER_VIEW_H

#include <initializer_list>
#include <string>

#include "model.h"
#include "panel_fit.h"

namespace viewer {

// What a panel shows.
enum class Kind { ORIGINAL_IMAGE, ENHANCED_IMAGE, HISTOGRAM, CUMULATIVE };

class View {
  public:
    static constexpr int PANEL_COUNT = 6;
    // The keyboard callback of all seven windows: the key's character.
    using KeyCallback = void (*)(unsigned char key);

    explicit View(const Model& model) : model_(model) {}
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // Initializes GLUT with the command line; chooses the zoom and the panel size for the screen
    // and the GL limits, printing the one notice line when the image is shown reduced; creates
    // the main window (3 x 2 panels at screen position (0, 0), titled argv[0]) and its six
    // panels; registers the callbacks, onKey for the keys. Returns the main window's id. The
    // model must be loaded. GLUT's callbacks carry no pointer of ours: they reach this view, the
    // one a process has, through a pointer kept here.
    int initGLUT(int argc, char** argv, KeyCallback onKey);
    // The size of the images the panels draw, chosen by initGLUT: the model's showAt is to be
    // given it before the main loop starts.
    panelfit::Size shownSize() const { return shown_; }

    // Requests a redisplay of every panel of the given kinds, or of the window that is current
    // (the one a key was typed in).
    void redraw(std::initializer_list<Kind> kinds);
    void redrawCurrent();
    // Takes the readouts away until the pointer moves: their numbers changed.
    void clearReadouts();

  private:
    // What changes of a panel as the program runs: its window id, and the readout under the
    // pointer (empty when there is none). What it shows is fixed, in view.cpp's table, by index.
    struct PanelState {
        int window = 0;
        std::string readout;
    };
    static void displayCB();
    static void displayPanelCB();
    static void reshapeCB(int width, int height);
    static void keyboardCB(unsigned char key, int x, int y);
    static void motionCB(int x, int y);
    static void entryCB(int state);
    static void mouseCB(int button, int state, int x, int y);
    static void initGL();

    // The index of the panel whose window is current; -1 in the main window.
    int currentPanel() const;
    std::string labelOf(int panel) const;
    void drawImage(int panel) const;
    void drawPlot(int panel) const;
    void displayPanel(int panel) const;
    std::string readoutAt(int panel, int x, int y) const;

    static View* active_;

    const Model& model_;
    KeyCallback onKey_ = nullptr;
    panelfit::Size shown_;
    int zoom_ = 1;    // screen pixels per shown pixel, each way
    int panelX_ = 0;  // width of every panel in pixels: zoom * shown width
    int panelY_ = 0;  // height of every panel in pixels: zoom * shown height
    int mainWin_ = 0;
    PanelState panels_[PANEL_COUNT];
};

}  // namespace viewer

#endif
