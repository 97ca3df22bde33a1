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

// Whether column sums whose weights add up to at most weight fit 16 or 32 bits for levels up to
// 255. The reductions sum each column of a band of rows first, in as few bits as hold the sums:
// bytes add into 16-bit lanes with half the work of 32-bit ones.
bool fits16(std::int64_t weight) {
    return weight <= static_cast<std::int64_t>(UINT16_MAX / 255);
}
bool fits32(std::int64_t weight) {
    return weight <= static_cast<std::int64_t>(UINT32_MAX / 255);
}

// The quotient n / d rounded down, for one d and many n below 2^63: from d's reciprocal in double,
// then set exact, as a division instruction of 64 bits costs more than the rest of a pixel. The
// estimate of a quotient as small as a level is off by one at most.
class Divider {
  public:
    explicit Divider(std::uint64_t d)
        : d_(static_cast<std::int64_t>(d)), inverse_(1.0 / static_cast<double>(d_)) {}
    std::uint64_t operator()(std::uint64_t n) const {
        const std::int64_t m = static_cast<std::int64_t>(n);
        const std::int64_t q = static_cast<std::int64_t>(static_cast<double>(m) * inverse_);
        const std::int64_t rest = m - q * d_;
        return static_cast<std::uint64_t>(rest < 0 ? q - 1 : rest >= d_ ? q + 1 : q);
    }

  private:
    std::int64_t d_;
    double inverse_;
};

// Output row o of the area reduction from sums, the column sums of the source rows it covers,
// each weighted by the units of the row it covers: each output pixel of channel ch is the sum of
// the columns it covers, each weighted by its units, over area, rounded to nearest (halves up).
template <typename Sum, int CHANNELS>
void reduceAcross(const Sum* sums, const Cuts& columns, std::uint64_t area, unsigned char* o) {
    const Divider byArea(2 * area);
    const std::size_t width = columns.at.size() - 1;
    const std::uint64_t unit = width;  // units in a whole source column
    for (std::size_t i = 0; i < width; ++i) {
        const std::int64_t left = columns.offset[i], right = columns.offset[i + 1];
        const std::int64_t first = columns.at[i], end = columns.at[i + 1];
        // The columns the pixel covers whole, all channels in one pass along them.
        std::uint64_t whole[CHANNELS] = {};
        for (std::int64_t k = first + (left > 0); k < end; ++k)
            for (int ch = 0; ch < CHANNELS; ++ch) whole[ch] += sums[k * CHANNELS + ch];
        for (int ch = 0; ch < CHANNELS; ++ch) {
            std::uint64_t sum = whole[ch] * unit;
            if (left > 0)
                sum += (unit - static_cast<std::uint64_t>(left)) * sums[first * CHANNELS + ch];
            if (right > 0) sum += static_cast<std::uint64_t>(right) * sums[end * CHANNELS + ch];
            o[i * CHANNELS + ch] = static_cast<unsigned char>(byArea(2 * sum + area));
        }
    }
}

// reduceAreaRows for CHANNELS, its arguments checked: output row j sums its source rows down each
// column first, whole rows unweighted, then reduces the one row of sums across. The share of the
// row that straddles its top cut is carried over from row j - 1, the one that straddles its
// bottom cut is split.
template <typename Whole, typename Sum, int CHANNELS>
void areaRows(const std::function<const unsigned char*(int y)>& row, Size srcSize,
              unsigned char* out, Size dst, int firstRow, int endRow) {
    const Cuts columns = cutsOf(srcSize.width, dst.width);
    const Cuts rows = cutsOf(srcSize.height, dst.height);
    // Every output pixel covers srcSize.width * srcSize.height units of area.
    const std::uint64_t area = static_cast<std::uint64_t>(srcSize.width) * srcSize.height;
    const Sum unit = static_cast<Sum>(dst.height);  // units in a source row
    const std::size_t n = static_cast<std::size_t>(srcSize.width) * CHANNELS;
    std::vector<Sum> sums(n), carry(n, 0);
    std::vector<Whole> whole(n);
    // The first row's carry, where the rows before it are another caller's.
    if (firstRow < endRow && rows.offset[firstRow] > 0) {
        const unsigned char* p = row(static_cast<int>(rows.at[firstRow]));
        const Sum rest = unit - static_cast<Sum>(rows.offset[firstRow]);
        for (std::size_t k = 0; k < n; ++k) carry[k] = rest * p[k];
    }
    for (int j = firstRow; j < endRow; ++j) {
        std::fill(whole.begin(), whole.end(), 0);
        for (std::int64_t y = rows.at[j] + (rows.offset[j] > 0); y < rows.at[j + 1]; ++y) {
            const unsigned char* p = row(static_cast<int>(y));
            Whole* w = whole.data();
            for (std::size_t k = 0; k < n; ++k) w[k] = static_cast<Whole>(w[k] + p[k]);
        }
        const Sum straddle = static_cast<Sum>(rows.offset[j + 1]);
        if (straddle > 0) {
            const unsigned char* p = row(static_cast<int>(rows.at[j + 1]));
            for (std::size_t k = 0; k < n; ++k) {
                sums[k] = carry[k] + unit * whole[k] + straddle * p[k];
                carry[k] = (unit - straddle) * p[k];
            }
        } else {
            for (std::size_t k = 0; k < n; ++k) {
                sums[k] = carry[k] + unit * whole[k];
                carry[k] = 0;
            }
        }
        reduceAcross<Sum, CHANNELS>(sums.data(), columns, area,
                                    out + static_cast<std::size_t>(j) * dst.width * CHANNELS);
    }
}

// The rounded means of count whole blocks of 2^n x 2^n pixels from sums, the column sums of their
// 2^n rows (CHANNELS interleaved), to out. The mean is a shift; with n known at compile time (the
// first zooms are 1 to 4) the loop along a block unrolls. A block's sum fits 32 bits up to n = 12.
template <int N, typename Sum, int CHANNELS>
void wholeBlocks(const Sum* sums, int count, unsigned char* out) {
    constexpr int SIDE = 1 << N;
    constexpr std::uint32_t HALF = 1u << (2 * N - 1);
    for (int i = 0; i < count; ++i) {
        const Sum* q = sums + static_cast<std::size_t>(i) * SIDE * CHANNELS;
        for (int ch = 0; ch < CHANNELS; ++ch) {
            std::uint32_t sum = 0;
            for (int x = 0; x < SIDE; ++x) sum += q[x * CHANNELS + ch];
            out[i * CHANNELS + ch] = static_cast<unsigned char>((sum + HALF) >> (2 * N));
        }
    }
}

template <typename Sum, int CHANNELS>
void wholeBlocks(const Sum* sums, int halvings, int count, unsigned char* out) {
    switch (halvings) {
        case 1:
            return wholeBlocks<1, Sum, CHANNELS>(sums, count, out);
        case 2:
            return wholeBlocks<2, Sum, CHANNELS>(sums, count, out);
        case 3:
            return wholeBlocks<3, Sum, CHANNELS>(sums, count, out);
        case 4:
            return wholeBlocks<4, Sum, CHANNELS>(sums, count, out);
    }
    const std::size_t side = std::size_t{1} << halvings;
    const std::uint64_t half = std::uint64_t{1} << (2 * halvings - 1);
    for (int i = 0; i < count; ++i) {
        const Sum* q = sums + i * side * CHANNELS;
        std::uint64_t sum[CHANNELS] = {};
        for (std::size_t x = 0; x < side; ++x)
            for (int ch = 0; ch < CHANNELS; ++ch) sum[ch] += q[x * CHANNELS + ch];
        for (int ch = 0; ch < CHANNELS; ++ch)
            out[i * CHANNELS + ch] = static_cast<unsigned char>((sum[ch] + half) >> (2 * halvings));
    }
}

// reduceBlocksPart for CHANNELS, its arguments checked: each output row sums its block's source
// rows down the columns the part covers, then each block's columns.
template <typename Sum, int CHANNELS>
void blocksPart(const std::function<const unsigned char*(int y)>& row, Size srcSize,
                unsigned char* out, int halvings, Part part) {
    const Size dst = blocksSize(srcSize, halvings);
    const std::size_t dstRow = static_cast<std::size_t>(dst.width) * CHANNELS;
    const std::int64_t x0 = static_cast<std::int64_t>(part.x0) << halvings;
    const std::int64_t x1 =
        std::min<std::int64_t>(srcSize.width, static_cast<std::int64_t>(part.x1) << halvings);
    const std::size_t n = static_cast<std::size_t>(x1 - x0) * CHANNELS;
    // The part's blocks of 2^n columns; the last may have fewer, at the image's right edge.
    const int wholeColumns = static_cast<int>((x1 - x0) >> halvings);
    std::vector<Sum> sums(n);
    for (int j = part.y0; j < part.y1; ++j) {
        std::fill(sums.begin(), sums.end(), 0);
        const int y0 = static_cast<int>(static_cast<std::int64_t>(j) << halvings);
        const int y1 = static_cast<int>(
            std::min<std::int64_t>(srcSize.height, static_cast<std::int64_t>(j + 1) << halvings));
        for (int y = y0; y < y1; ++y) {
            const unsigned char* p = row(y);
            Sum* s = sums.data();
            for (std::size_t k = 0; k < n; ++k) s[k] = static_cast<Sum>(s[k] + p[k]);
        }
        unsigned char* o = out + static_cast<std::size_t>(j) * dstRow;
        const std::uint64_t rows = static_cast<std::uint64_t>(y1 - y0);
        // Whole blocks, of 4^n pixels; then those of fewer columns or rows at the edges, which
        // divide.
        int i = part.x0;
        if (rows == std::uint64_t{1} << halvings && halvings <= 12) {
            wholeBlocks<Sum, CHANNELS>(sums.data(), halvings, wholeColumns,
                                       o + static_cast<std::size_t>(i) * CHANNELS);
            i += wholeColumns;
        }
        for (; i < part.x1; ++i) {
            const std::int64_t b0 = static_cast<std::int64_t>(i) << halvings;
            const std::int64_t b1 =
                std::min<std::int64_t>(x1, static_cast<std::int64_t>(i + 1) << halvings);
            std::uint64_t sum[CHANNELS] = {};
            for (std::int64_t x = b0; x < b1; ++x)
                for (int ch = 0; ch < CHANNELS; ++ch) sum[ch] += sums[(x - x0) * CHANNELS + ch];
            const std::uint64_t count = rows * static_cast<std::uint64_t>(b1 - b0);
            for (int ch = 0; ch < CHANNELS; ++ch)
                o[static_cast<std::size_t>(i) * CHANNELS + ch] =
                    static_cast<unsigned char>((2 * sum[ch] + count) / (2 * count));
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

Size fitImage(Size image, Size limit, int* block) {
    *block = magnification(image, limit);
    return *block > 1 ? image : choosePanelSize(image, limit);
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
    if (!src) return false;
    const std::size_t srcRow = static_cast<std::size_t>(srcSize.width) * channels;
    return reduceAreaRows([&](int y) { return src + static_cast<std::size_t>(y) * srcRow; },
                          srcSize, out, dst, channels, 0, dst.height);
}

bool reduceAreaRows(const std::function<const unsigned char*(int y)>& row, Size srcSize,
                    unsigned char* out, Size dst, int channels, int firstRow, int endRow) {
    if (!out || dst.width < 1 || dst.height < 1 || dst.width > srcSize.width ||
        dst.height > srcSize.height || (channels != 1 && channels != 3) || firstRow < 0 ||
        endRow > dst.height || firstRow > endRow) {
        return false;
    }
    // A column's whole rows of an output row, and all its rows weighted by their units.
    const std::int64_t whole = (srcSize.height + dst.height - 1) / dst.height;
    const auto reduce = [&](auto wholeSum, auto sum) {
        using Whole = decltype(wholeSum);
        using Sum = decltype(sum);
        if (channels == 1)
            areaRows<Whole, Sum, 1>(row, srcSize, out, dst, firstRow, endRow);
        else
            areaRows<Whole, Sum, 3>(row, srcSize, out, dst, firstRow, endRow);
    };
    if (!fits32(srcSize.height))
        reduce(std::uint64_t{}, std::uint64_t{});
    else if (fits16(whole))
        reduce(std::uint16_t{}, std::uint32_t{});
    else
        reduce(std::uint32_t{}, std::uint32_t{});
    return true;
}

Size blocksSize(Size srcSize, int halvings) {
    const std::int64_t side = std::int64_t{1} << halvings;
    return {static_cast<int>((srcSize.width + side - 1) / side),
            static_cast<int>((srcSize.height + side - 1) / side)};
}

bool reduceBlocks(const unsigned char* src, Size srcSize, unsigned char* out, int halvings,
                  int channels) {
    if (!src || srcSize.width < 1 || srcSize.height < 1 || halvings < 1 || halvings > 30)
        return false;
    const std::size_t srcRow = static_cast<std::size_t>(srcSize.width) * channels;
    const Size dst = blocksSize(srcSize, halvings);
    return reduceBlocksPart([&](int y) { return src + static_cast<std::size_t>(y) * srcRow; },
                            srcSize, out, halvings, channels, {0, 0, dst.width, dst.height});
}

bool reduceBlocksPart(const std::function<const unsigned char*(int y)>& row, Size srcSize,
                      unsigned char* out, int halvings, int channels, Part part) {
    if (!out || srcSize.width < 1 || srcSize.height < 1 || halvings < 1 || halvings > 30 ||
        (channels != 1 && channels != 3)) {
        return false;
    }
    const Size dst = blocksSize(srcSize, halvings);
    if (part.x0 < 0 || part.y0 < 0 || part.x1 > dst.width || part.y1 > dst.height ||
        part.x0 > part.x1 || part.y0 > part.y1) {
        return false;
    }
    if (part.x0 == part.x1) return true;
    // A column sums the rows of one block, 2^n but at the bottom edge.
    const std::int64_t rows = std::min<std::int64_t>(srcSize.height, std::int64_t{1} << halvings);
    const auto reduce = [&](auto sum) {
        using Sum = decltype(sum);
        if (channels == 1)
            blocksPart<Sum, 1>(row, srcSize, out, halvings, part);
        else
            blocksPart<Sum, 3>(row, srcSize, out, halvings, part);
    };
    if (fits16(rows))
        reduce(std::uint16_t{});
    else if (fits32(rows))
        reduce(std::uint32_t{});
    else
        reduce(std::uint64_t{});
    return true;
}

}  // namespace panelfit
