#include "panel_fit.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>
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

// One axis of the reduction: source pixel k spans [k * dstLength, (k + 1) * dstLength) and
// output pixel i spans [i * srcLength, (i + 1) * srcLength), in units of 1 / dstLength of a source
// pixel. Since dstLength <= srcLength, source pixel k overlaps output pixel first[k] by part[k]
// units and output pixel first[k] + 1 by the rest, dstLength - part[k] (0 when it ends inside).
struct Spans {
    std::vector<int> first;
    std::vector<int> part;
};

Spans spans(int srcLength, int dstLength) {
    Spans s;
    s.first.resize(srcLength);
    s.part.resize(srcLength);
    for (int k = 0; k < srcLength; ++k) {
        const std::int64_t start = static_cast<std::int64_t>(k) * dstLength;
        const std::int64_t i = start / srcLength;
        const std::int64_t boundary = (i + 1) * srcLength;
        s.first[k] = static_cast<int>(i);
        s.part[k] = static_cast<int>(std::min<std::int64_t>(start + dstLength, boundary) - start);
    }
    return s;
}

}  // namespace

Size panelLimit(Size screen, Size maxViewport) {
    const int width = std::min({(screen.width - SCREEN_MARGIN_X) / GRID_COLUMNS, maxViewport.width,
                                MAX_WINDOW_COORD / GRID_COLUMNS});
    const int height = std::min({(screen.height - SCREEN_MARGIN_Y) / GRID_ROWS, maxViewport.height,
                                 MAX_WINDOW_COORD / GRID_ROWS});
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

std::string reductionNotice(Size image, Size screen, Size maxViewport) {
    const Size limit = panelLimit(screen, maxViewport);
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
        GRID_ROWS * static_cast<std::int64_t>(image.height) > screen.height - SCREEN_MARGIN_Y) {
        reason = grid + "does not fit the " + size(screen) + " screen.";
    } else if (!fitsWithin(image, maxViewport)) {
        reason = grid + "exceeds the largest GL viewport, " + size(maxViewport) + ".";
    } else {
        reason = grid + "passes the X window coordinate limit of " +
                 std::to_string(MAX_WINDOW_COORD) + ".";
    }
    return "Shown at 1/" + factor + " scale: " + reason;
}

bool reduceArea(const unsigned char* src, Size srcSize, unsigned char* out, Size dst) {
    if (!src || !out || dst.width < 1 || dst.height < 1 || dst.width > srcSize.width ||
        dst.height > srcSize.height) {
        return false;
    }
    const Spans columns = spans(srcSize.width, dst.width);
    const Spans rows = spans(srcSize.height, dst.height);
    // Every output pixel covers srcSize.width * srcSize.height units of area.
    const std::uint64_t area = static_cast<std::uint64_t>(srcSize.width) * srcSize.height;

    // rowSum: one source row reduced across, in x units; acc: the output row being filled
    // (current) and the next one, in units of area. The extra entry takes the zero-weight
    // spill past the last column, so that the inner loop has no branch.
    const std::size_t n = static_cast<std::size_t>(dst.width) + 1;
    std::vector<std::uint64_t> rowSum(n), acc(n), next(n);
    int current = 0;
    auto emit = [&] {
        unsigned char* o = out + static_cast<std::size_t>(current) * dst.width;
        for (int i = 0; i < dst.width; ++i)
            o[i] = static_cast<unsigned char>((2 * acc[i] + area) / (2 * area));
    };
    for (int y = 0; y < srcSize.height; ++y) {
        // A source row is at most one output row high, so output rows come one after another.
        if (rows.first[y] != current) {
            emit();
            std::swap(acc, next);
            std::fill(next.begin(), next.end(), 0);
            current = rows.first[y];
        }
        // Raw pointers in the loops over pixels: they stay fast in unoptimized builds too.
        std::uint64_t* sum = rowSum.data();
        std::fill(sum, sum + n, 0);
        const unsigned char* p = src + static_cast<std::size_t>(y) * srcSize.width;
        const int* first = columns.first.data();
        const int* part = columns.part.data();
        const std::uint64_t width = static_cast<std::uint64_t>(dst.width);
        for (int x = 0; x < srcSize.width; ++x) {
            const std::uint64_t v = p[x];
            sum[first[x]] += v * static_cast<std::uint64_t>(part[x]);
            sum[first[x] + 1] += v * (width - static_cast<std::uint64_t>(part[x]));
        }
        const std::uint64_t here = static_cast<std::uint64_t>(rows.part[y]);
        const std::uint64_t below = static_cast<std::uint64_t>(dst.height) - here;
        std::uint64_t* a = acc.data();
        std::uint64_t* b = next.data();
        for (int i = 0; i < dst.width; ++i) {
            a[i] += sum[i] * here;
            b[i] += sum[i] * below;
        }
    }
    emit();
    return true;
}

}  // namespace panelfit
