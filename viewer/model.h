// model.h: what the viewer shows, without GL or a window system: the picture of one file, the
// tables of its gray, the enhanced images of the methods computed so far, and what is shown.
//
// Images are top row first, rows packed: gray one byte a pixel, colour R G B. Each exists at full
// size (imageX x imageY), from which the tables, the readouts and a save are made, and at the
// shown size (shownX x shownY), its area-averaged reduction, which the panels draw; while the two
// sizes are equal the shown image is the full-size one. Everything is computed before it is
// shown, but for what shows only on demand: the zoom's reductions (layer()), made in tiles as
// they are drawn, and the shown image of colour or gray not shown when it was computed, made
// when c first shows it; the plots of a region or a channel are counted when it is chosen.
//
// A file of more than 8 bits in use is read at 16 bits (sixteen()): its images at full size are
// then 16-bit samples, two bytes each, which the methods take and a save writes, and the panels
// draw 8-bit pictures made from them (at the shown size, the zoom's reductions, and at full size
// only the part drawn): the original's gray its range in use spread over 0 .. 255, the other
// images their top byte. Its tables count 65536 levels.
//
// A method's images, a save, an export and another file are made in the background, on threads
// of their own (worker.h), from the picture as read, which they share and never change: the
// model's calls return at once, and poll(), called on the model's thread, takes in what they
// made. Long loops over an image's rows share dip's threads (oneTBB's, dip::threadCount() of
// them), up to 8.
#ifndef VIEWER_MODEL_H
#define VIEWER_MODEL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "histogram.h"
#include "method_table.h"
#include "panel_fit.h"
#include "picture.h"
#include "plots.h"
#include "worker.h"

namespace viewer {

using Table = std::array<unsigned int, dip::LEVELS>;

// The histogram and cumulative histogram of one image, at full size, and their statistics. map
// is the level each level becomes where one table takes the original image to the enhanced one
// (global and full-range equalization, the stretch, gamma), null otherwise and for the enhanced
// image's tables.
struct Tables {
    Table histogram{};
    Table cumulative{};
    const unsigned char* map = nullptr;
    plots::Stats stats;
    // The levels the plots span: 0 .. 255 at 8 bits; at 16, the range in use of the histogram.
    plots::Axis axis;
    // At 16 bits, in place of histogram, cumulative and map (then unused): 65536 counts each, and
    // the table of 65536 levels; empty and null at 8 bits.
    std::vector<unsigned int> histogram16, cumulative16;
    const std::uint16_t* map16 = nullptr;
    bool sixteen() const { return !histogram16.empty(); }
};

// The samples of one image (bytes, or 16-bit samples), from array new and not initialized; empty
// (null) by default. size counts samples.
template <typename Sample>
class Buffer {
  public:
    Buffer() = default;
    explicit Buffer(std::size_t size) : data_(new Sample[size]), size_(size) {}
    Buffer(std::unique_ptr<Sample[]> data, std::size_t size)
        : data_(std::move(data)), size_(data_ ? size : 0) {}
    Sample* data() { return data_.get(); }
    const Sample* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

  private:
    std::unique_ptr<Sample[]> data_;
    std::size_t size_ = 0;
};
using Pixels = Buffer<unsigned char>;
using Samples = Buffer<std::uint16_t>;

// The methods m cycles through in the enhanced panel: the rows of the programs' method table
// (app::methods()) that need no reference image, the viewer having none to give, in the table's
// order; its first row, global equalization, is shown at start. A method whose reference is
// optional runs without one (exact matching: a flat histogram). Each runs with its row's defaults
// for the image.
const std::vector<const app::Method*>& cycledMethods();

// A rectangle of the image, in its pixels from the top-left.
struct Region {
    int x = 0, y = 0;
    int width = 0, height = 0;
    bool operator==(const Region& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

// The picture of an image panel at a zoom, as drawn: width x height pixels of channels bytes, top
// row first, rows packed; pixels null where there is none (memory could not be had).
struct Layer {
    const unsigned char* pixels = nullptr;
    int width = 0, height = 0, channels = 1;
};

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
    // Whether it was read at 16 bits: a file of more than 8 bits in use.
    bool sixteen() const { return source_ && !source_->gray16.empty(); }
    // What the original image's label adds: at 16 bits the range in use and how it shows, like
    // " (16-bit, 812..3907 as 0..255)", or " (16-bit, level 812)" for an image of one level;
    // nothing at 8 bits.
    std::string originalSuffix() const;
    // The 8-bit gray of level of a plot of the original (original) or enhanced image as its panel
    // shows it, for the plot's level axis: level itself at 8 bits; at 16, the original's gray as
    // spread over its range, else the level's top byte.
    int levelShade(bool original, int level) const;
    int imageX() const { return imageX_; }
    int imageY() const { return imageY_; }
    int shownX() const { return shownX_; }
    int shownY() const { return shownY_; }
    // The images the panels draw, shownX x shownY: colour while colourShown(), else gray; a
    // reduction made as it is first asked for but for the one shown when it was computed. Null
    // when its memory cannot be had.
    const unsigned char* originalShown() const;
    const unsigned char* enhancedShown() const;
    // The pictures of the image panels at any zoom, colour while colourShown(), else gray, by
    // reduction: FITTED, the shown images; 0, the image itself (the enhanced colour image has
    // none: enhancedColour makes the part drawn); n from 1, its reduction to 1 / 2^n by
    // panelfit::reduceBlocks, made in tiles as they are asked for and kept with its method. part,
    // in the picture's pixels, is what the caller reads of a reduction: the rest may be unmade.
    // Pixels null where memory cannot be had.
    static constexpr int FITTED = -1;
    Layer layer(bool original, int reduction, panelfit::Part part) const;
    // Writes the enhanced colour image's w x h pixels from (x, y) of the full-size image, R G B,
    // rows packed, to out.
    void enhancedColour(int x, int y, int w, int h, unsigned char* out) const;
    // Whether an image panel's picture at full size (layer 0) exists only as drawn: the enhanced
    // colour of an 8-bit file, and both images of a 16-bit file shown reduced. drawnPart then
    // writes its w x h pixels from (x, y), as layer would hold them, rows packed, to out.
    bool madeAsDrawn(bool original) const;
    void drawnPart(bool original, int x, int y, int w, int h, unsigned char* out) const;
    // The tables the plots draw, of the original and of the enhanced image: of the whole image,
    // or of the region while one is set; of the channel plotted.
    const Tables& originalTables() const { return plotted_ ? plots_[0] : originalTables_; }
    const Tables& equalizedTables() const { return plotted_ ? plots_[1] : shown_.tables; }
    // The channel the plots are of: the gray (the luma, the one the methods change) or, of a
    // colour file, its R, G or B, of the original and of the enhanced colour image. h cycles
    // them; a gray file has only the gray.
    enum Channel { GRAY, RED, GREEN, BLUE, CHANNELS };
    int channel() const { return channel_; }
    void nextChannel();
    // The plots and their statistics of region alone (within the image), or, for a region of
    // no pixels, of the whole image again. Kept as the method changes; a new file clears it.
    void setRegion(const Region& region);
    const Region& region() const { return region_; }
    bool hasRegion() const { return region_.width > 0; }

    // What is shown: the log scale of the two histogram plots; colour or gray (a gray file has no
    // colour to show); the method of the enhanced panel.
    bool logScale() const { return logScale_; }
    void toggleLogScale() { logScale_ = !logScale_; }
    bool colourShown() const { return showColour_ && hasColour(); }
    void toggleColour() { showColour_ = !showColour_; }
    const app::Method& method() const { return *cycledMethods()[method_]; }
    // The settings the shown method's image was made with.
    const app::Settings& settings() const { return shown_.settings; }
    // The shown method's parameters changed a step, for a method that has them: CLIP_DOWN and
    // CLIP_UP halve and double the clip limit (within 1/16 .. 64), GRID_DOWN and GRID_UP make the
    // grid a step coarser or finer among 4, 8, 16 and 32 tiles a side (no more than the image's
    // pixels). The method is made again in the background and shown once made, as nextMethod()
    // would; a switch of method asked for and not yet shown is dropped. False, and nothing
    // changes, when the shown method has no such parameter or is at the end of its steps.
    enum Step { CLIP_DOWN, CLIP_UP, GRID_DOWN, GRID_UP };
    bool step(Step step);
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
    // Opens the image file after (forward) or before the one shown in its folder, by name (byte
    // order, going round at the end), in the background: the files named as images are (.bmp,
    // .png, .jpg, .jpeg, .tif, .tiff, .webp, .gif, .pnm, .pbm, .pgm, .ppm, .pam, any case),
    // those that cannot be read passed over, each with a line from poll(). The method shown stays,
    // with its clip limit and grid; the log scale, colour and channel too (a gray file plots its
    // gray); the region goes. The image is fitted into panel pixels, as panelfit::fitImage fits
    // it. poll() shows it once read and made, and fileChanged() then says so once.
    void openNext(bool forward, panelfit::Size panel);
    bool fileChanged();
    // The block each shown pixel of a file opened so is drawn as, in the fitted view: above 1 for
    // a small image.
    int fittedBlock() const { return fittedBlock_; }

    // The plotted tables as rows of text, the columns of bmpequalize's --csv: a header row, then
    // per level its count, cumulative count, the level it becomes (empty but for a method of
    // one table on the gray), the count and cumulative count of the enhanced image; the cells
    // parted by separator.
    std::string tablesText(char separator) const;
    // Writes tablesText(',') in the background as NAME-histogram.csv in the working folder, or
    // NAME-histogram-2.csv, -3, ... when that name is taken; poll() gives its line: "Wrote the
    // tables as NAME.", or the reason they were not written.
    void saveTables();
    // What the background does, like "Computing CLAHE 8x8, clip 2 ..." or "Saving ...", else the
    // last line poll() gave or note() was given; for the status line.
    std::string activity() const;
    void note(const std::string& line);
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
    // The same of the levels first .. end - 1 of 16-bit tables, a plot column's: their count,
    // the cumulative count at the last, and what the first and the last become, like
    // "13000..13255: 310, cum 5200 (8.67%) -> 40123..40500"; a single level or level it becomes
    // as one number.
    std::string groupReadout(const Tables& tables, int first, int end) const;

  private:
    // The picture as read, shared with the background's work, which reads it; never changed.
    struct Source {
        int width = 0, height = 0;
        Pixels gray, rgb;  // rgb empty for a gray file; both empty at 16 bits
        Table histogram{};
        // At 16 bits, empty at 8: the gray and colour as read (Image::Picture's gray16 and
        // rgb16), the gray's counts, and the 8-bit gray each of its levels shows as in the
        // original panel; the bits in use and where they lie, which CLAHE bins by.
        Samples gray16, rgb16;
        std::vector<unsigned int> histogram16;
        std::vector<unsigned char> shades;
        int bits = 8, levelShift = 0;
    };
    // A zoom's reduction of one image by 2^n, made in tiles as they are drawn: room for all of
    // it, written tile by tile, and which tiles are made, row by row.
    struct Reduction {
        Pixels pixels;
        std::vector<char> made;
    };
    // The images and tables of one method: its enhanced gray at full size (shared with a save),
    // its gray reduction (empty while not reduced) and its colour at the shown size (empty for
    // a gray file), the one shown made with it and the other as it is drawn; the settings it was
    // made with; ready once complete. At 16 bits full16 holds the enhanced gray (full is null),
    // and the pictures at the shown size are made at any size, the 8-bit pictures of full16.
    struct Enhanced {
        std::shared_ptr<const Pixels> full;
        std::shared_ptr<const Samples> full16;
        mutable Pixels shown, rgbShown;
        Tables tables;
        // The level each level becomes, for a method of one table (Tables::map), else unused;
        // map16 at 16 bits (empty at 8).
        unsigned char map[dip::LEVELS] = {};
        std::vector<std::uint16_t> map16;
        bool hasMap = false;
        app::Settings settings;
        bool ready = false;
        // Its reductions by 2^n, gray and colour, by n; made as they are drawn.
        mutable std::vector<Reduction> grayLayers, rgbLayers;
    };
    struct Job;
    struct Opening;
    // Reads and makes, on any thread, what opening's file shows.
    static void open(Opening& opening);
    void endOpening(Opening& opening);

    bool hasColour() const { return source_ && (!source_->rgb.empty() || !source_->rgb16.empty()); }
    bool reduced() const { return shownX_ != imageX_ || shownY_ != imageY_; }
    // The source of a picture read (its buffers taken) and its tables, on any thread.
    static std::shared_ptr<Source> sourceOf(Image::Picture& picture);
    static void tabulateSource(const Source& source, Tables& tables);
    // Makes the original's picture at the shown size, of its colour (for colour and a colour
    // file) into rgb or else of its gray into gray, unless it is made: its reduction, none (left
    // empty) at 8 bits while not reduced. Throws std::bad_alloc.
    static void showOriginal(const Source& source, panelfit::Size shown, bool colour, Pixels& gray,
                             Pixels& rgb);
    // The making of a method's images, on any thread, from source alone.
    static bool computeEnhanced(const Source& source, const app::Method& method,
                                const app::Settings& settings, Enhanced& e);
    // Makes e's images and tables, the picture at the shown size of its colour or, for !colour
    // or a gray file, of its gray.
    static bool makeEnhanced(const Source& source, const app::Method& method,
                             const app::Settings& settings, panelfit::Size shown, bool colour,
                             Enhanced& e);
    // Makes e's picture at the shown size, of its colour or its gray, unless it is made. Throws
    // std::bad_alloc.
    static void showEnhanced(const Source& source, panelfit::Size shown, bool colour,
                             const Enhanced& e);
    // Gives row y of an image from column x0 to x1 - 1: a pointer to column x0's bytes, buffer
    // having room for those columns for a row made as it is asked for.
    using RowPart =
        std::function<const unsigned char*(int y, int x0, int x1, unsigned char* buffer)>;
    // Makes the tiles of reduction that part (in its pixels) covers and that are not made yet:
    // the reduction by 2^n of the size-sized image of channels bytes a pixel whose rows row
    // gives. Returns its pixels; throws std::bad_alloc, the tiles made so far kept.
    static const unsigned char* madeFor(Reduction& reduction, int n, panelfit::Part part,
                                        const RowPart& row, panelfit::Size size, int channels);
    // At 16 bits: the same as computeEnhanced and showEnhanced; the tables of a 16-bit image;
    // pixels x .. x + w - 1 of row y of the original (enhanced null) or the enhanced image as the
    // panels show them, gray or colour, to out.
    static bool computeEnhanced16(const Source& source, const app::Method& method,
                                  const app::Settings& settings, Enhanced& e);
    static void showEnhanced16(const Source& source, panelfit::Size shown, bool colour,
                               const Enhanced& e);
    static void tabulate16(const std::uint16_t* gray, int width, int height, Tables& tables);
    static void shownRow16(const Source& source, const std::uint16_t* enhanced, bool colour, int x,
                           int y, int w, unsigned char* out);
    Layer layer16(bool original, int reduction, panelfit::Part part) const;
    void replot16();
    // Exchanges the shown method's images and tables with e's; allocates nothing but the
    // region's tables.
    void swapShown(Enhanced& e);
    // Makes the plotted tables of what is asked for: the region's, the channel's.
    void replot();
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
    // The file's gray and colour reductions, empty while the image is shown at its size; its
    // reductions by 2^n, by n, made as they are drawn.
    mutable Pixels grayShown_, rgbShown_;
    mutable std::vector<Reduction> grayLayers_, rgbLayers_;
    Tables originalTables_;
    Enhanced shown_;  // the shown method's
    Region region_;   // none while empty
    int channel_ = GRAY;
    // The tables plotted in place of the whole image's, original and enhanced, when plotted_.
    Tables plots_[2];
    bool plotted_ = false;

    bool logScale_ = false;
    bool showColour_ = true;
    std::size_t method_ = 0;  // the shown method's index in cycledMethods()
    std::size_t asked_ = 0;   // the method asked for last
    std::vector<app::Settings>
        settings_;                // by method: its row's defaults for the image, or as stepped
    std::vector<int> gridSides_;  // by method: the tiles a side asked for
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
    int fittedBlock_ = 1;
    bool fileChanged_ = false;
};

}  // namespace viewer

#endif
