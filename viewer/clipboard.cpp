// clipboard.cpp: the CLIPBOARD selection held and served; see clipboard.h.
#include "clipboard.h"

#include <X11/Xatom.h>

namespace viewer {

Clipboard::~Clipboard() {
    if (display_) XCloseDisplay(display_);
}

bool Clipboard::own(const std::string& text, std::string& error) {
    if (!display_) {
        display_ = XOpenDisplay(nullptr);
        if (!display_) {
            error = "The display cannot be reached for the clipboard.";
            return false;
        }
        // An unmapped window of its own that owns the selection and receives its requests.
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        targets_ = XInternAtom(display_, "TARGETS", False);
        utf8_ = XInternAtom(display_, "UTF8_STRING", False);
        text_ = XInternAtom(display_, "TEXT", False);
    }
    held_ = text;
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    owned_ = XGetSelectionOwner(display_, clipboard_) == window_;
    if (!owned_) error = "The clipboard could not be had.";
    XFlush(display_);
    return owned_;
}

bool Clipboard::serve() {
    if (!display_) return false;
    while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionRequest) answer(event.xselectionrequest);
        if (event.type == SelectionClear && event.xselectionclear.selection == clipboard_)
            owned_ = false;
    }
    return owned_;
}

// Gives the requestor the text (as UTF8_STRING, STRING or TEXT) or the list of those targets,
// in the property it named, and says so; refuses any other target (property None).
void Clipboard::answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply = {};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // A client of the old conventions names no property: the target stands for it.
    const Atom property = request.property == None ? request.target : request.property;
    if (owned_ && request.selection == clipboard_) {
        if (request.target == targets_) {
            const Atom targets[] = {targets_, utf8_, XA_STRING, text_};
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(targets), 4);
            reply.property = property;
        } else if (request.target == utf8_ || request.target == XA_STRING ||
                   request.target == text_) {
            const Atom type = request.target == text_ ? utf8_ : request.target;
            XChangeProperty(display_, request.requestor, property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(held_.data()),
                            static_cast<int>(held_.size()));
            reply.property = property;
        }
    }
    XEvent event = {};
    event.xselection = reply;
    XSendEvent(display_, request.requestor, False, NoEventMask, &event);
    XFlush(display_);
}

}  // namespace viewer
