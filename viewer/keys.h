// keys.h: the viewer's keys, one row each: the characters that press it, its help line and its
// action on the model and the view. --help lists the rows; the keyboard callback of every window
// runs the row of the key typed. A key is added as one row of KEYS, in keys.cpp.
#ifndef VIEWER_KEYS_H
#define VIEWER_KEYS_H

#include <ostream>
#include <string>

#include "model.h"
#include "view.h"

namespace viewer {

struct Key {
    // The characters that run the action, 27 for ESC; empty for the row of every other key.
    const char* characters;
    // What it does, as --help says it: lower case, no full stop, wrapped when printed.
    std::string help;
    void (*action)(Model& model, View& view);
    // What its release does, for a key that is held; null for the others.
    void (*release)(Model& model, View& view) = nullptr;
};

// The row of the key character c: the first row that lists it, else the row of every other key.
const Key& keyFor(unsigned char c);

// Takes in what the model's background did (model.poll()): prints its lines, redraws what
// changed and the status line, and has the view call again while work goes on. Called after a key
// that starts work, and by the view's timer.
void takeIn(Model& model, View& view);

// The help lines of the keys, in the order of the rows: the characters (ESC for 27, "other" for
// the last row), then the help text wrapped to 80 columns.
void printKeys(std::ostream& out);

}  // namespace viewer

#endif
