// main.cpp: histview, a viewer of histogram equalization.
//
// Reads one image file, computes its gray image's histogram, its cumulative histogram and its
// equalized copy with the tables of that copy, all before any window opens, then shows them in a
// GLUT window of six panels and a status line under them:
//
//     original image      | original histogram  | cumulative histogram
//     enhanced image      | equalized histogram | cumulative equalized histogram
//
// The images are shown at their size when that grid fits the screen and the GL and X limits;
// otherwise both are reduced by area averaging to the largest size that fits (panel_fit.h). An
// image of at most 128 x 128 is shown magnified by an integer zoom; a panel is at least 128 x 128
// where the screen has room. The plots draw the full-size tables over the panel's whole width
// (plots.h), with a level axis under them. A colour file is shown in colour, its enhanced
// image with the equalized luma and the file's chroma; the histograms are those of the gray, or
// of R, G or B (h). A file of more than 8 bits in use is read and enhanced at 16 bits, and shown
// at 8 (model.h).
// m cycles the method of the enhanced image through the rows of the programs' method table
// (app/method_table.h) that need no reference image; its histogram and cumulative histogram
// follow.
//
// The parts: the model (model.h) holds the picture, the tables, the methods computed and what is
// shown, and makes the methods' images, the saves and other files in the background (worker.h);
// the view (view.h) draws the panels from it and takes the mouse (zoom, drag, region); the key
// table (keys.h) says what each key does. The pointer over a panel shows the numbers under it in
// the status line under the grid, and a left click prints them.
// Closing the main window, or its destruction by another client, also ends the program with
// status 0. A file that cannot be shown ends the program with an "[ERROR] " line and exit
// status 1.

#include <GL/freeglut.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "io.h"
#include "keys.h"
#include "model.h"
#include "picture.h"
#include "replace.h"
#include "version.h"
#include "view.h"

namespace {

const char* FILE_NAME = "tavi.bmp";  // relative to the working directory

// The sample installed with the program: FILE_NAME in HISTVIEW_SAMPLE_DIR, the install's data
// folder as a path from its bin folder, taken from the program's own place so that an install
// made under any prefix, or moved, finds its own. Empty when that place is unknown.
std::string installedSample() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "";
    return (program.parent_path() / HISTVIEW_SAMPLE_DIR / FILE_NAME).lexically_normal().string();
}

// The file shown without a file argument: FILE_NAME in the working directory when there is one
// there, else the installed sample when there is one; else FILE_NAME, whose reading then fails
// with the reason.
std::string defaultFile() {
    std::error_code error;
    if (std::filesystem::exists(FILE_NAME, error)) return FILE_NAME;
    const std::string sample = installedSample();
    if (!sample.empty() && std::filesystem::exists(sample, error)) return sample;
    return FILE_NAME;
}

// Prints the usage lines and what the window shows and does, for -h and --help.
void printHelp(const char* program) {
    std::cout
        << "Usage: " << program << " <image-file>\n"
        << "       " << program << " -h | --help | --version\n"
        << "\n"
           "Shows an image ("
        << Image::formatList()
        << ") and its histogram-equalized\n"
           "copy, with the histogram and the cumulative histogram of each, in one window of six\n"
           "panels:\n"
           "  original image | original histogram  | cumulative histogram\n"
           "  enhanced image | equalized histogram | cumulative equalized histogram\n"
           "A colour image is shown in colour, its enhanced copy with the equalized luma and the\n"
           "original chroma; the histograms are those of its gray, or of R, G or B (h).\n"
           "A file of more than 8 bits in use (a 16-bit PNG or TIFF, a PGM, PPM or PAM of\n"
           "maxval above 255) is read and enhanced at 16 bits: the original panel shows its\n"
           "range in use spread over 0..255, as its label says, the enhanced panel and the\n"
           "colours the top byte of their 16-bit levels; the plots span the levels in use, and\n"
           "the readouts, s, e and y give 16-bit levels.\n"
           "\n"
           "Keys, in any of the windows:\n";
    viewer::printKeys(std::cout);
    std::cout
        << "Pointer: the numbers under it show in the status line under the panels (with the\n"
           "R G B of a colour pixel), and the panel marks what they read (the column of a plot,\n"
           "the outline of a magnified pixel); a left click prints them. Over the image\n"
           "panels: the wheel zooms both about the pointer, from the fitted view to blocks of\n"
           "32 x 32 pixels; the middle or right button drags them; a drag with the left button\n"
           "makes the plots those of the region it covers. The status line also says what runs\n"
           "in the background. Closing the window also quits with status 0.\n"
           "\n"
           "Without a file, or with more than one argument, loads tavi.bmp from the working\n"
           "folder or, when it has none, the sample installed with the program:\n"
           "share/histview/tavi.bmp under the install prefix (/usr/share/histview/tavi.bmp from\n"
           "the package). A file whose name starts with '-' is given as ./-name. Exit status 1\n"
           "when the file cannot be shown.\n";
}

}  // namespace

int main(int argc, char** argv) {
    // No file and no connection to the display takes the number of a closed standard descriptor.
    app::holdStandardDescriptors();
    // Options are only ever the one argument, and are answered before any file is read or the
    // toolkit starts.
    const std::string option = argc == 2 ? argv[1] : "";
    if (option == "-h" || option == "--help") {
        printHelp(argv[0]);
        return 0;
    }
    if (option == "--version") {
        std::cout << "histview " HISTVIEW_VERSION "\n";
        return 0;
    }
    std::string fileName;
    if (argc == 2) {
        fileName = argv[1];
    } else {
        std::cout << "Usage: " << argv[0] << " <image-file>\n";
        fileName = defaultFile();
        std::cout << "\nUse default image \"" << fileName << "\"" << std::endl;
    }

    // A save in progress leaves no temporary file behind on SIGTERM or Ctrl-C, and one past the
    // file size limit fails with a message instead of SIGXFSZ ending the viewer.
    app::installSignalCleanup();
    // dip shares the viewer's image among every CPU the process may run on.
    dip::setThreadCount(0);
    // For the life of the process: GLUT's callbacks reach them until it exits.
    static viewer::Model model;
    static viewer::View view(model);
    std::string error;
    if (!model.load(fileName, error)) {
        std::cout << "[ERROR] " << error << std::endl;
        return 1;
    }
    // The toolkit sees the command line only now, after the image is loaded.
    const viewer::View::Callbacks callbacks = {
        [](unsigned char key) { viewer::keyFor(key).action(model, view); },
        [](unsigned char key) {
            if (const auto release = viewer::keyFor(key).release) release(model, view);
        },
        [] { viewer::takeIn(model, view); },
        [](const viewer::Region& region) { viewer::selectRegion(model, view, region); }};
    view.initGLUT(argc, argv, callbacks);
    const panelfit::Size shown = view.shownSize();
    if (!model.showAt(shown.width, shown.height, error)) {
        model.clearSharedMem();
        std::cout << "[ERROR] " << error << std::endl;
        return 1;
    }
    // Returns when the window manager closes the main window.
    glutMainLoop();
    model.clearSharedMem();
    return 0;
}
