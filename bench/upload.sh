#!/usr/bin/env bash
# SwitchUpload (s3, to the signature-checking double) against bare libcurl PUTs with the same
# headers: 16 threads x N uploads of 10 MiB, in one run. Prints MB/s, their ratio (goal >= 0.9)
# and the peak RSS. Not a test.
#   bench/upload.sh [uploads-per-thread]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
scripts/install-deps run bench
scripts/build bench upload_bench
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/upload_bench" "${1:-20}" | tee "$out"
awk -v goal=0.9 '/^SwitchUpload:/ { ours = $2 } /^bare libcurl:/ { bare = $3 } END { r = ours / bare
  printf "RESULT name=upload ours=%.1f peer=%.1f ratio=%.2f goal=>=%s met=%s unit=MB/s\n", ours, bare, r, goal, (r >= goal ? "yes" : "no") }' "$out"
