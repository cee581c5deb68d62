#!/usr/bin/env bash
# SwitchUpload (s3, to the signature-checking double) against bare libcurl PUTs with the same
# headers: 16 threads x N uploads of 10 MiB, in one run. Prints MB/s, their ratio (goal >= 0.9)
# and the peak RSS. Not a test.
#   bench/upload.sh [uploads-per-thread]      BUILD_DIR picks the build folder (build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench}
scripts/install-deps
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLW_TESTS=OFF -DLW_BENCH=ON >/dev/null
cmake --build "$build" --target upload_bench >/dev/null
"$build/upload_bench" "${1:-20}"
