// clipboard.h: the X clipboard (the CLIPBOARD selection) held with a text, so that other programs
// paste it: a spreadsheet the tab-separated rows of the viewer's tables.
//
// X keeps no copy of a selection: its owner answers every request for it. The clipboard has a
// connection to the display of its own, whose requests serve() answers on the thread that calls
// it, so that GLUT's connection and loop stay as they are.
#ifndef VIEWER_CLIPBOARD_H
#define VIEWER_CLIPBOARD_H

#include <X11/Xlib.h>

#include <string>

namespace viewer {

class Clipboard {
  public:
    Clipboard() = default;
    ~Clipboard();
    Clipboard(const Clipboard&) = delete;
    Clipboard& operator=(const Clipboard&) = delete;

    // Takes the CLIPBOARD selection with text, UTF-8 (here ASCII). False, with one sentence in
    // error, when the display cannot be reached or the selection cannot be had.
    bool own(const std::string& text, std::string& error);
    // Answers the requests other clients made of the selection since the last call; true while
    // it is still held, false once another client took it.
    bool serve();

  private:
    void answer(const XSelectionRequestEvent& request);

    Display* display_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = 0, targets_ = 0, utf8_ = 0, text_ = 0;
    std::string held_;
    bool owned_ = false;
};

}  // namespace viewer

#endif
