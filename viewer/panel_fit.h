// panel_fit.h: the size of the viewer's six panels on a given screen, and the area-averaged
// reduction of an image to that size. Pure functions, no GL, no window system.
//
// Sizes are in pixels. An image is width * height pixels of 1 byte (gray) or 3 bytes (R G B), top
// row first, rows packed.
#ifndef VIEWER_PANEL_FIT_H
#define VIEWER_PANEL_FIT_H

#include <functional>
#include <string>

namespace panelfit {

// Screen room kept free for the window manager's title bar and the desktop's panels: none across
// (the window stands at x = 0 and a frame's side borders are a pixel or two), 120 rows down (a
// 32-row top bar, a 40-row title bar and a 48-row bottom panel), so that a 1920 x 1080 screen
// holds a grid of 640 x 480 panels.
constexpr int SCREEN_MARGIN_X = 0;
constexpr int SCREEN_MARGIN_Y = 120;

// X window positions and sizes are 16-bit on the wire, positions signed: no window coordinate of
// the grid may pass 32767.
constexpr int MAX_WINDOW_COORD = 32767;

// The grid is 3 panels across and 2 down.
constexpr int GRID_COLUMNS = 3;
constexpr int GRID_ROWS = 2;

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size& o) const { return width == o.width && height == o.height; }
};

// Images of at most MAX_MAGNIFIED pixels on both sides are shown magnified towards
// MAGNIFIED_SIDE pixels, so that a 3 x 3 icon is not a 9 x 6 window.
constexpr int MAX_MAGNIFIED = 128;
constexpr int MAGNIFIED_SIDE = 256;

// The integer zoom of an image of image pixels under limit (panelLimit): for an image of at most
// MAX_MAGNIFIED pixels each way, min(MAGNIFIED_SIDE / W, MAGNIFIED_SIDE / H), lowered until the
// magnified image is within limit; 1 for larger images and when even 2 does not fit.
int magnification(Size image, Size limit);

// The largest panel that keeps the grid, and reservedRows under it (the window's status line),
// within a screen of screen pixels (less the margins), within the GL implementation's largest
// viewport, and within window coordinates of MAX_WINDOW_COORD. Each side is at least 1, however
// small the screen.
Size panelLimit(Size screen, Size maxViewport, int reservedRows = 0);

// The size an image of image pixels is shown at under limit, and the block each shown pixel is
// drawn as: magnified (block = magnification() above 1) for a small image, else its own size or
// its reduction by choosePanelSize (block 1).
Size fitImage(Size image, Size limit, int* block);

// Panels are at least MIN_PANEL pixels on each side, so that a plot and its text can be read
// however thin the image: a 20000 x 300 panorama's 640 x 9 image stands in a 640 x 128 panel.
constexpr int MIN_PANEL = 128;

// The panel for images drawn at drawn pixels (within limit): each side at least MIN_PANEL, or the
// limit's where that is smaller.
Size panelFor(Size drawn, Size limit);

// The panel size for an image of image pixels (both sides at least 1) under limit: the image's
// own size when it is within limit; otherwise W' x H' = max(1, floor(W s)) x max(1, floor(H s))
// for the largest s at which they are within limit, that is for s just below
// min((limit.width + 1) / W, (limit.height + 1) / H). Computed in integers, exactly.
Size choosePanelSize(Size image, Size limit);

// The one console line that says the image is shown reduced, like "Shown at 1/6.25 scale: a 3 x 2
// grid of 4000 x 3000 panels does not fit the 1920 x 1080 screen.", or an empty text when the
// image's own panels are within panelLimit(screen, maxViewport, reservedRows). The scale is the
// side that bounds the reduction over the same side of the panel, with up to three decimals.
std::string reductionNotice(Size image, Size screen, Size maxViewport, int reservedRows = 0);

// Writes the dst.width x dst.height area-averaged reduction of the src.width x src.height image
// src of channels (1 or 3) bytes per pixel to out: the image is laid over the reduction, and each
// channel of an output pixel is the mean of that channel of the image pixels it covers, each
// weighted by its covered area, rounded to nearest (halves up).
// Exact: areas and sums are integers in units of 1 / (dst.width * dst.height) of an image pixel.
// One pass over src, top to bottom: each output row sums its rows down the columns, then across
// once; three rows of src.width sums.
// Returns false, writing nothing, for a null pointer, a side below 1, dst larger than src on
// either side, or another channel count.
bool reduceArea(const unsigned char* src, Size srcSize, unsigned char* out, Size dst,
                int channels = 1);

// As reduceArea, with the image given row by row and only output rows firstRow .. endRow - 1
// written (out is still output row 0), so that bands of rows go to threads of their own and an
// image made as it is read needs no buffer of its whole: row(y) gives row y of the image,
// srcSize.width * channels bytes, valid until its next call; each row is asked for once, but for
// a row that the first output row shares with the one before, asked for again. False, writing
// nothing, where reduceArea refuses, or for rows outside the output.
bool reduceAreaRows(const std::function<const unsigned char*(int y)>& row, Size srcSize,
                    unsigned char* out, Size dst, int channels, int firstRow, int endRow);

// Writes the reduction of the src.width x src.height image src of channels (1 or 3) bytes per
// pixel to 1 / 2^halvings of its size, ceil(W / 2^halvings) x ceil(H / 2^halvings), to out: each
// channel of an output pixel is the mean of that channel over the block of 2^halvings x
// 2^halvings image pixels it stands for (fewer at the right and bottom edges), rounded to nearest
// (halves up). The zoomed-out views of the viewer's image panels; one pass over src. Returns
// false, writing nothing, for a null pointer, a side below 1, halvings outside 1 .. 30 or another
// channel count.
bool reduceBlocks(const unsigned char* src, Size srcSize, unsigned char* out, int halvings,
                  int channels = 1);

// A rectangle of an output image: columns x0 .. x1 - 1 of rows y0 .. y1 - 1.
struct Part {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// As reduceBlocks, with the image given row by row and only part of the output written, out still
// being output row 0, so that a zoom makes only what it shows and bands go to threads of their
// own: row(y) gives the pixels of row y that the part's blocks cover, columns x0 * 2^halvings to
// x1 * 2^halvings - 1 (within the image), channels bytes each, valid until its next call; each row
// is asked for once. False, writing nothing, where reduceBlocks refuses or for a part outside the
// output.
bool reduceBlocksPart(const std::function<const unsigned char*(int y)>& row, Size srcSize,
                      unsigned char* out, int halvings, int channels, Part part);

// The size reduceBlocks gives.
Size blocksSize(Size srcSize, int halvings);

}  // namespace panelfit

#endif
