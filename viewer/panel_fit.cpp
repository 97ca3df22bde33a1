#include "panel_fit.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace panelfit {

namespace {

// True when the width bounds the scale: (limit.width + 1) / W <= (limit.height + 1) / H.
bool widthBinds(Size image, Size limit) {
    return static_cast<std::int64_t>(limit.width + 1) * image.height <=
           static_cast<std::int64_t>(limit.height + 1) * image.width;
}

bool fitsWithin(Size image, Size limit) {
    return image.width <= limit.width && image.height <= limit.height;
}

// One axis of the reduction. Output pixel i spans [i * srcLength, (i + 1) * srcLength) and source
// pixel k spans [k * dstLength, (k + 1) * dstLength), in units of 1 / dstLength of a source pixel.
// Cut b, at b * srcLength (b = 0 .. dstLength), falls offset[b] units into source pixel at[b]. A
// source pixel is no longer than an output pixel, so it holds at most one cut: output pixel i
// takes the last dstLength - offset[i] units of pixel at[i] when offset[i] > 0, all of the pixels
// after it up to at[i + 1] - 1, and the first offset[i + 1] units of pixel at[i + 1].
struct Cuts {
    std::vector<std::int64_t> at;
    std::vector<std::int64_t> offset;
};

Cuts cutsOf(int srcLength, int dstLength) {
    Cuts c;
    for (std::int64_t b = 0; b <= dstLength; ++b) {
        c.at.push_back(b * srcLength / dstLength);
        c.offset.push_back(b * srcLength % dstLength);
    }
    return c;
}

// One source row p of interleaved channels reduced across: sums[i * channels + ch] = the sum of
// channel ch of its pixels times the units of output pixel i that they cover, for the
// width = columns.at.size() - 1 output pixels.
void reduceRow(const unsigned char* p, const Cuts& columns, int channels, std::uint64_t* sums) {
    const std::size_t width = columns.at.size() - 1;
    const std::uint64_t unit = width;  // units in a whole source pixel
    const std::int64_t n = channels;
    for (std::size_t i = 0; i < width; ++i) {
        const std::int64_t left = columns.offset[i], right = columns.offset[i + 1];
        const std::int64_t end = columns.at[i + 1];
        for (std::int64_t ch = 0; ch < n; ++ch) {
            std::uint64_t whole = 0;
            for (std::int64_t k = columns.at[i] + (left > 0); k < end; ++k) whole += p[k * n + ch];
            std::uint64_t sum = whole * unit;
            if (left > 0)
                sum += (unit - static_cast<std::uint64_t>(left)) * p[columns.at[i] * n + ch];
            if (right > 0) sum += static_cast<std::uint64_t>(right) * p[end * n + ch];
            sums[i * n + ch] = sum;
        }
    }
}

}  // namespace

int magnification(Size image, Size limit) {
    if (image.width > MAX_MAGNIFIED || image.height > MAX_MAGNIFIED) return 1;
    const int k = std::min({MAGNIFIED_SIDE / image.width, MAGNIFIED_SIDE / image.height,
                            limit.width / image.width, limit.height / image.height});
    return std::max(1, k);
}

Size panelLimit(Size screen, Size maxViewport, int reservedRows) {
    const int width = std::min({(screen.width - SCREEN_MARGIN_X) / GRID_COLUMNS, maxViewport.width,
                                MAX_WINDOW_COORD / GRID_COLUMNS});
    const int height =
        std::min({(screen.height - SCREEN_MARGIN_Y - reservedRows) / GRID_ROWS, maxViewport.height,
                  (MAX_WINDOW_COORD - reservedRows) / GRID_ROWS});
    return {std::max(1, width), std::max(1, height)};
}

Size choosePanelSize(Size image, Size limit) {
    if (fitsWithin(image, limit)) return image;
    // s just below num / den: floor(L * s) for s -> (num / den) from below is
    // ceil(L * num / den) - 1 = floor((L * num - 1) / den).
    const bool byWidth = widthBinds(image, limit);
    const std::int64_t num = byWidth ? limit.width + 1 : limit.height + 1;
    const std::int64_t den = byWidth ? image.width : image.height;
    auto scaled = [&](int length) {
        return static_cast<int>(std::max<std::int64_t>(1, (length * num - 1) / den));
    };
    return {scaled(image.width), scaled(image.height)};
}

Size panelFor(Size drawn, Size limit) {
    return {std::min(limit.width, std::max(drawn.width, MIN_PANEL)),
            std::min(limit.height, std::max(drawn.height, MIN_PANEL))};
}

std::string reductionNotice(Size image, Size screen, Size maxViewport, int reservedRows) {
    const Size limit = panelLimit(screen, maxViewport, reservedRows);
    if (fitsWithin(image, limit)) return "";
    const Size panel = choosePanelSize(image, limit);
    const double ratio = widthBinds(image, limit)
                             ? static_cast<double>(image.width) / panel.width
                             : static_cast<double>(image.height) / panel.height;
    char scale[32];
    std::snprintf(scale, sizeof scale, "%.3f", ratio);
    std::string factor = scale;
    factor.erase(factor.find_last_not_of('0') + 1);
    if (factor.back() == '.') factor.pop_back();

    auto size = [](Size s) { return std::to_string(s.width) + " x " + std::to_string(s.height); };
    const std::string grid = "a " + std::to_string(GRID_COLUMNS) + " x " +
                             std::to_string(GRID_ROWS) + " grid of " + size(image) + " panels ";
    std::string reason;
    if (GRID_COLUMNS * static_cast<std::int64_t>(image.width) > screen.width - SCREEN_MARGIN_X ||
        GRID_ROWS * static_cast<std::int64_t>(image.height) >
            screen.height - SCREEN_MARGIN_Y - reservedRows) {
        reason = grid + "does not fit the " + size(screen) + " screen.";
    } else if (!fitsWithin(image, maxViewport)) {
        reason = grid + "exceeds the largest GL viewport, " + size(maxViewport) + ".";
    } else {
        reason = grid + "passes the X window coordinate limit of " +
                 std::to_string(MAX_WINDOW_COORD) + ".";
    }
    return "Shown at 1/" + factor + " scale: " + reason;
}

bool reduceArea(const unsigned char* src, Size srcSize, unsigned char* out, Size dst,
                int channels) {
    if (!src || !out || dst.width < 1 || dst.height < 1 || dst.width > srcSize.width ||
        dst.height > srcSize.height || (channels != 1 && channels != 3)) {
        return false;
    }
    const Cuts columns = cutsOf(srcSize.width, dst.width);
    const Cuts rows = cutsOf(srcSize.height, dst.height);
    // Every output pixel covers srcSize.width * srcSize.height units of area.
    const std::uint64_t area = static_cast<std::uint64_t>(srcSize.width) * srcSize.height;
    const std::uint64_t unit = static_cast<std::uint64_t>(dst.height);  // units in a source row
    // Sums of one output row, channels interleaved as in the image.
    const std::size_t width = static_cast<std::size_t>(dst.width) * channels;
    const std::size_t srcRow = static_cast<std::size_t>(srcSize.width) * channels;

    // Output row j gathers the rows it covers, each reduced across once: the share of the row
    // that straddles its top cut is carried over from row j - 1, the one that straddles its bottom
    // cut is split.
    std::vector<std::uint64_t> rowSum(width), acc(width), carry(width, 0);
    auto addRow = [&](std::int64_t y, std::uint64_t weight) {
        reduceRow(src + static_cast<std::size_t>(y) * srcRow, columns, channels, rowSum.data());
        for (std::size_t i = 0; i < width; ++i) acc[i] += rowSum[i] * weight;
    };
    for (int j = 0; j < dst.height; ++j) {
        acc.swap(carry);
        std::fill(carry.begin(), carry.end(), 0);
        for (std::int64_t y = rows.at[j] + (rows.offset[j] > 0); y < rows.at[j + 1]; ++y)
            addRow(y, unit);
        const std::uint64_t straddle = static_cast<std::uint64_t>(rows.offset[j + 1]);
        if (straddle > 0) {
            addRow(rows.at[j + 1], straddle);
            for (std::size_t i = 0; i < width; ++i) carry[i] = rowSum[i] * (unit - straddle);
        }
        unsigned char* o = out + static_cast<std::size_t>(j) * width;
        for (std::size_t i = 0; i < width; ++i)
            o[i] = static_cast<unsigned char>((2 * acc[i] + area) / (2 * area));
    }
    return true;
}

}  // namespace panelfit
