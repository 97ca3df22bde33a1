// keys.cpp: the viewer's key table; see keys.h.
#include "keys.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace viewer {

namespace {

// The same value as the octal \033 that opens the first row of KEYS, so namesOf can recognise it
// and print a name instead of a control character.
constexpr unsigned char ESC = 27;

// The methods m cycles through, from the method table, like "global equalization, CLAHE (8x8
// tiles, clip limit 2), exact equalization".
std::string cycleHelp() {
    // Runs while KEYS is being initialized, as part of the help of the m row, so cycledMethods()
    // must already work during static initialization, before main has set anything up.
    std::string text;
    for (const app::Method* m : cycledMethods()) {
        if (!text.empty()) text += ", ";
        text += m->label;
        const app::Settings& s = m->defaults;
        std::string values;
        // The parameters are bit flags, tested one by one: a method may show tiles, a clip limit,
        // both or neither, and with neither it gets no parentheses.
        if (m->parameters & app::GRID)
            values = std::to_string(s.tilesX) + "x" + std::to_string(s.tilesY) + " tiles";
        if (m->parameters & app::CLIP) {
            char clip[48];
            // %g drops trailing zeros, so a limit of 2.0 reads "clip limit 2"; the buffer holds
            // the longest text %g can give here.
            std::snprintf(clip, sizeof clip, "clip limit %g", s.clipLimit);
            values += (values.empty() ? "" : ", ") + std::string(clip);
        }
        if (!values.empty()) text += " (" + values + ")";
    }
    return text;
}

// Steps the shown method's parameter, when it has one, and shows what follows.
void stepMethod(Model& model, View& view, Model::Step step) {
    // When step() returns false, nothing is polled or redrawn for the key press.
    if (model.step(step)) takeIn(model, view);
}

// In the order --help lists them; the row of every other key last.
const Key KEYS[] = {
    {"\033qQ", "quit (exit status 0), at once but for a save, which ends first",
     [](Model& model, View& view) {
         // A method being made is dropped; a save ends, so that no file is left half made.
         model.finishSaves();
         // Must come after finishSaves() and before the exit: it prints the messages still waiting
         // in the model, which would otherwise be lost.
         takeIn(model, view);
         // Called explicitly because std::exit does not unwind the stack, so destructors of local
         // objects in the callers do not run.
         model.clearSharedMem();
         std::exit(0);
     }},
    {"l", "toggle a log scale on the two histograms",
     [](Model& model, View& view) {
         model.toggleLogScale();
         // Only the histogram windows depend on the scale, so the image panels are left alone.
         view.redraw({Kind::HISTOGRAM});
     }},
    {"c", "toggle colour and gray (colour images)",
     [](Model& model, View& view) {
         model.toggleColour();
         view.redraw({Kind::ORIGINAL_IMAGE, Kind::ENHANCED_IMAGE});
     }},
    {"h",
     "cycle the plots between the histograms of the gray (luma) and of R, G and B (colour images)",
     [](Model& model, View& view) {
         model.nextChannel();
         view.plotsChanged();
     }},
    {"m",
     "cycle the method of the enhanced image and its histograms: " + cycleHelp() +
         "; a method not shown before is computed in the background, and presses meanwhile "
         "queue",
     [](Model& model, View& view) {
         model.nextMethod();
         takeIn(model, view);
     }},
    {"[", "while CLAHE is shown: halve its clip limit (down to 1/16), computed in the background",
     [](Model& model, View& view) { stepMethod(model, view, Model::CLIP_DOWN); }},
    {"]", "while CLAHE is shown: double its clip limit (up to 64)",
     [](Model& model, View& view) { stepMethod(model, view, Model::CLIP_UP); }},
    {"-", "while CLAHE is shown: a coarser grid (4, 8, 16 or 32 tiles a side)",
     [](Model& model, View& view) { stepMethod(model, view, Model::GRID_DOWN); }},
    {"+=", "while CLAHE is shown: a finer grid",
     [](Model& model, View& view) { stepMethod(model, view, Model::GRID_UP); }},
    {"s",
     "save the enhanced image as shown (any method), at full size, as NAME-equalized.png in the "
     "working folder (NAME-equalized-2.png, ... when taken), in the background; a 16-bit file's "
     "at 16 bits",
     [](Model& model, View& view) {
         model.saveEnhanced();
         takeIn(model, view);
     }},
    {"e",
     "write the plotted tables as NAME-histogram.csv in the working folder, the columns of "
     "bmpequalize --csv (NAME-histogram-2.csv, ... when taken); a row a level, 65536 for a 16-bit "
     "file",
     [](Model& model, View& view) {
         model.saveTables();
         takeIn(model, view);
     }},
    {"y", "copy the plotted tables' rows to the clipboard, tab-separated, for a spreadsheet",
     [](Model& model, View& view) {
         std::string error;
         const std::string rows = model.tablesText('\t');
         if (view.copy(rows, error)) {
             // Counts line ends, so a row is counted only if it ends in a newline, and a heading
             // line would count as a row too.
             const auto count = std::count(rows.begin(), rows.end(), '\n');
             model.note("Copied " + std::to_string(count) + " rows to the clipboard.");
         } else {
             std::cout << "[ERROR] " << error << std::endl;
             // The failure goes both to the console and, through the note and the redraw below, to
             // the status.
             model.note(error);
         }
         view.redrawStatus();
     }},
    {"n",
     "open the next image file of the folder, by name, keeping the method and the view; read in "
     "the background",
     [](Model& model, View& view) {
         model.openNext(true, view.panelSize());
         takeIn(model, view);
     }},
    {"p", "open the previous image file of the folder",
     [](Model& model, View& view) {
         model.openNext(false, view.panelSize());
         takeIn(model, view);
     }},
    {"r", "clear the region the plots are of, back to the whole image",
     [](Model& model, View& view) { selectRegion(model, view, Region()); }},
    {"0", "back to the fitted view of the images, after the wheel zoomed them",
     [](Model&, View& view) { view.resetZoom(); }},
    {" ", "hold to show the original image in the enhanced panel; release to return",
     [](Model&, View& view) { view.compare(true); },
     [](Model&, View& view) { view.compare(false); }},
    {"", "redraw the window it is typed in", [](Model&, View& view) { view.redrawCurrent(); }},
};

// The characters of a row as --help names them, like "ESC, q, Q".
std::string namesOf(const Key& key) {
    // Empty characters mark the catch-all row, which keyFor returns for keys no other row has.
    if (!*key.characters) return "other";
    std::string names;
    for (const char* c = key.characters; *c; ++c) {
        if (!names.empty()) names += ", ";
        const unsigned char k = static_cast<unsigned char>(*c);
        names += k == ESC   ? std::string("ESC")
                 : k == ' ' ? std::string("space")
                            : std::string(1, *c);
    }
    return names;
}

}  // namespace

// Polls the model for finished work and passes the outcome to the view: a changed file first, then
// a changed enhanced image, then the messages to the console. The status is redrawn even when
// nothing changed. Actions call it right after a request, so a result that is ready at once shows
// without delay.
void takeIn(Model& model, View& view) {
    std::vector<std::string> lines;
    const bool changed = model.poll(lines);
    if (model.fileChanged()) view.imageChanged();
    if (changed) view.enhancedChanged();
    for (const std::string& line : lines) std::cout << line << std::endl;
    view.redrawStatus();
    // Work still running will need another poll, so the view is told to keep watching.
    if (model.busy()) view.watch();
}

// A default-constructed Region stands for the whole image, as the r key uses it. Only the plots
// are refreshed, and the model is not polled.
void selectRegion(Model& model, View& view, const Region& region) {
    model.setRegion(region);
    view.plotsChanged();
}

const Key& keyFor(unsigned char c) {
    // The first row that contains c wins. The test for 0 matters: strchr also finds the
    // terminating null, so a zero character would match the first row and quit the viewer.
    for (const Key& key : KEYS)
        if (c != 0 && std::strchr(key.characters, c)) return key;
    // The catch-all row has to stay last in KEYS, since it is picked by position.
    return KEYS[std::size(KEYS) - 1];
}

void printKeys(std::ostream& out) {
    // "  NAMES      help", the help text in words up to the last column, later lines under it.
    constexpr std::size_t INDENT = 13;
    constexpr std::size_t COLUMNS = 80;
    for (const Key& key : KEYS) {
        std::string line = "  " + namesOf(key);
        // Pads to the help column but keeps at least two spaces after the names: "  ESC, q, Q" is
        // 11 characters and becomes 13, "  other" is 7 and becomes 13 as well. Longer names would
        // push their first help line to the right.
        line.resize(std::max(line.size() + 2, INDENT), ' ');
        bool first = true;
        const std::string help = key.help;
        for (std::size_t at = 0; at < help.size();) {
            std::size_t end = help.find(' ', at);
            if (end == std::string::npos) end = help.size();
            const std::string word = help.substr(at, end - at);
            // The 1 is the space before the word: at 74 characters a word of 5 still fits, giving
            // 80, and one of 6 wraps. The first word on a line is never wrapped, so an overlong
            // word runs past the edge instead of leaving an empty line before it.
            if (!first && line.size() + 1 + word.size() > COLUMNS) {
                out << line << '\n';
                line = std::string(INDENT, ' ');
                first = true;
            }
            line += (first ? "" : " ") + word;
            first = false;
            // Steps over the space; after the last word this is past the end of the text, which
            // ends the loop.
            at = end + 1;
        }
        // Writes the last, partly filled line, which the wrapping above never prints.
        out << line << '\n';
    }
}

}  // namespace viewer
