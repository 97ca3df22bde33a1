#!/usr/bin/env bash
# Usage: scripts/viewer_bench.sh [RUNS [CPUS]]
# Builds the Release viewer and bench/viewer_bench.cpp (build-bench/) and times the real window
# under Xvfb (Mesa's software renderer) on a 12-megapixel colour photo: a region's plots after the
# drag ends, each zoom step, a drag step, and CLAHE after [ or ], in milliseconds from the event
# to the picture (medians and the largest of RUNS, default 7). CPUS, a list like 0-3 or 0, pins the
# viewer and the X server to those CPUs (as a machine of that many runs both), the bench itself
# then waiting on the others. The targets: 16 ms for a region, a zoom and a drag step, 100 ms for
# CLAHE on one CPU and 40 ms on four.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}" "${VIEWER_MEMORY_PACKAGES[@]}"

cmake --preset bench >/dev/null
cmake --build build-bench -j"$(nproc)" --target histview_viewer_bench >/dev/null
echo "Processor: $(grep -m 1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')," \
    "$(nproc) threads, the viewer and Xvfb on ${2:-all of them}; GL: Mesa's software renderer" \
    "under Xvfb"
build-bench/bench/histview_viewer_bench "${1:-7}" ${2:+"$2"}
