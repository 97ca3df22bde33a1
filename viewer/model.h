// model.h: what the viewer shows, without GL or a window system: the picture of one file, the
// tables of its gray, the enhanced images of the methods computed so far, and what is shown.
//
// Images are top row first, rows packed: gray one byte a pixel, colour R G B. Each exists at full
// size (imageX x imageY), from which the tables, the readouts and a save are made, and at the
// shown size (shownX x shownY), its area-averaged reduction, which the panels draw; while the two
// sizes are equal the shown image is the full-size one. Everything is computed before it is
// shown; drawing reads and computes nothing.
//
// A method's images and a save are made in the background, on threads of their own (worker.h),
// from the picture as read, which they share and never change: the model's calls return at once,
// and poll(), called on the model's thread, takes in what they made.
#ifndef VIEWER_MODEL_H
#define VIEWER_MODEL_H

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "histogram.h"
#include "method_table.h"
#include "panel_fit.h"
#include "plots.h"
#include "worker.h"

namespace viewer {

using Table = std::array<unsigned int, dip::LEVELS>;

// The histogram and cumulative histogram of one image, at full size, and their statistics. map
// is the level each level becomes where one table takes the original image to the enhanced one
// (global equalization), null otherwise and for the enhanced image's tables.
struct Tables {
    Table histogram{};
    Table cumulative{};
    const unsigned char* map = nullptr;
    plots::Stats stats;
};

// The bytes of one image, from array new and not initialized; empty (null) by default.
class Pixels {
  public:
    Pixels() = default;
    explicit Pixels(std::size_t size) : data_(new unsigned char[size]), size_(size) {}
    Pixels(std::unique_ptr<unsigned char[]> data, std::size_t size)
        : data_(std::move(data)), size_(data_ ? size : 0) {}
    unsigned char* data() { return data_.get(); }
    const unsigned char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

  private:
    std::unique_ptr<unsigned char[]> data_;
    std::size_t size_ = 0;
};

// The methods m cycles through in the enhanced panel: the rows of the programs' method table
// (app::methods()) that need no reference image, the viewer having none to give, in the table's
// order; its first row, global equalization, is shown at start. A method whose reference is
// optional runs without one (exact matching: a flat histogram). Each runs with its row's defaults
// for the image.
const std::vector<const app::Method*>& cycledMethods();

class Model {
  public:
    Model() = default;
    // Not copied or moved: the original tables point into the model, and the background's
    // endings reach it.
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Reads fileName and computes, at full size, the tables of its gray and the enhanced image of
    // global equalization with its tables; the images to draw follow with showAt. False, with
    // one sentence in error, when the file cannot be read or the memory cannot be had; the model
    // is then empty.
    bool load(const std::string& fileName, std::string& error);
    // Sets the shown size (1 .. the image's size on each side) and makes what the panels draw at
    // it: the reductions, and the enhanced colour image of a colour file. False, with one
    // sentence in error, when the memory cannot be had.
    bool showAt(int shownX, int shownY, std::string& error);
    // Releases every buffer; the model is then empty. Work in the background goes on with what it
    // shares, and what it makes is dropped.
    void clearSharedMem();

    // The picture, as load gave it.
    const std::string& fileName() const { return fileName_; }
    int imageX() const { return imageX_; }
    int imageY() const { return imageY_; }
    int shownX() const { return shownX_; }
    int shownY() const { return shownY_; }
    // The images the panels draw, shownX x shownY: colour while colourShown(), else gray.
    const unsigned char* originalShown() const;
    const unsigned char* enhancedShown() const;
    const Tables& originalTables() const { return originalTables_; }
    const Tables& equalizedTables() const { return shown_.tables; }

    // What is shown: the log scale of the two histogram plots; colour or gray (a gray file has no
    // colour to show); the method of the enhanced panel.
    bool logScale() const { return logScale_; }
    void toggleLogScale() { logScale_ = !logScale_; }
    bool colourShown() const { return showColour_ && hasColour(); }
    void toggleColour() { showColour_ = !showColour_; }
    const app::Method& method() const { return *cycledMethods()[method_]; }
    // The settings the shown method runs with.
    const app::Settings& settings() const { return settings_[method_]; }
    // The method in the enhanced image's label: empty for the table's first row (the default);
    // a row with parameters by its label and their values, like " (CLAHE 8x8, clip 2)"; any
    // other by its name, short in a narrow panel, like " (exact)".
    std::string methodSuffix() const;

    // Asks for the method after the one asked for last (the one shown, unless one is being
    // made): shown at once when it was shown before, else made in the background, at full size,
    // and shown by the poll() after it is made. Presses while a method is made queue: it is
    // kept, and the one asked for last follows it. When its memory cannot be had, poll() says so
    // and what is shown stays.
    void nextMethod();
    // Saves the enhanced image as shown (its method; colour or gray) at full size in the
    // background, as NAME-equalized.png in the working folder, or NAME-equalized-2.png, -3, ...
    // when that name is taken, NAME being the file name's without folder and extension; never
    // replaces a file. poll() gives its line: "Saved the enhanced image as NAME.", or the reason
    // it was not saved.
    void saveEnhanced();
    // What the background does, like "Computing CLAHE 8x8, clip 2 ..." or "Saving ...", else the
    // last line poll() gave; for the status line.
    std::string activity() const;
    // Whether work in the background runs, waits, or has ended without poll() taking it in.
    bool busy() const;
    // Takes in what the background has done: a method made, shown when it is the one asked for;
    // a save's line. True when what the panels show changed; the lines to print, in order,
    // go to the end of lines (failures start "[ERROR] ").
    bool poll(std::vector<std::string>& lines);
    // Wait until the work in the background has ended (all of it; the saves); poll() then takes
    // it in.
    void finish();
    void finishSaves();

    // The readout of the full-size image's pixel (x, y), from the top-left: its gray level and
    // the enhanced level, like "(12, 7) gray 40 -> 96"; for a colour file, its R G B and the
    // enhanced R G B after them, like "(12, 7) gray 40 -> 96, RGB 60 30 20 -> 116 86 76".
    std::string pixelReadout(int x, int y) const;
    // The readout of level of a plot of tables (originalTables() or equalizedTables()): its
    // count, the cumulative count and its share, and the level it becomes where tables has a
    // map, like "40: 310, cum 5200 (8.67%) -> 96".
    std::string levelReadout(const Tables& tables, int level) const;

  private:
    // The picture as read, shared with the background's work, which reads it; never changed.
    struct Source {
        int width = 0, height = 0;
        Pixels gray, rgb;  // rgb empty for a gray file
        Table histogram{};
    };
    // The images and tables of one method: its enhanced gray at full size (shared with a save),
    // its reduction (empty while not reduced) and its colour at the shown size (empty for a gray
    // file); the settings it was made with; ready once complete.
    struct Enhanced {
        std::shared_ptr<const Pixels> full;
        Pixels shown, rgbShown;
        Tables tables;
        // The level each level becomes, for a method of one table (Tables::map), else unused.
        unsigned char map[dip::LEVELS] = {};
        bool hasMap = false;
        app::Settings settings;
        bool ready = false;
    };
    struct Job;

    bool hasColour() const { return source_ && !source_->rgb.empty(); }
    bool reduced() const { return shownX_ != imageX_ || shownY_ != imageY_; }
    // The making of a method's images, on any thread, from source alone.
    static bool computeEnhanced(const Source& source, const app::Method& method,
                                const app::Settings& settings, Enhanced& e);
    static bool makeEnhanced(const Source& source, const app::Method& method,
                             const app::Settings& settings, panelfit::Size shown, Enhanced& e);
    static void showEnhanced(const Source& source, panelfit::Size shown, Enhanced& e);
    // Exchanges the shown method's images and tables with e's; allocates nothing.
    void swapShown(Enhanced& e);
    // Shows the method asked for where it is ready, else starts making it unless a method is
    // being made.
    void advance();
    void startJob(std::size_t method);
    void endJob(Job& job);
    static bool sameSettings(const app::Settings& a, const app::Settings& b);

    std::string fileName_;
    int imageX_ = 0;  // image width in pixels
    int imageY_ = 0;  // image height in pixels
    int shownX_ = 0;  // width of the images the panels draw: imageX, or less when reduced
    int shownY_ = 0;  // height of the same

    std::shared_ptr<const Source> source_;
    // The file's gray and colour reductions, empty while the image is shown at its size.
    Pixels grayShown_, rgbShown_;
    Tables originalTables_;
    Enhanced shown_;  // the shown method's

    bool logScale_ = false;
    bool showColour_ = true;
    std::size_t method_ = 0;               // the shown method's index in cycledMethods()
    std::size_t asked_ = 0;                // the method asked for last
    std::vector<app::Settings> settings_;  // by method, its row's defaults for the image
    // The methods not shown that were made before, by method; the shown method's entry is empty.
    std::vector<Enhanced> kept_;

    // The background: one thread for the methods, one for the saves, so that a save never waits
    // for a method, nor quitting for either but a save.
    Worker methods_, saves_;
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::size_t making_ = NONE;  // the method being made
    bool changed_ = false;       // since the last poll()
    std::vector<std::string> lines_;
    std::string lastLine_;
};

}  // namespace viewer

#endif
