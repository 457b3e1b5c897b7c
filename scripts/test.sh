#!/usr/bin/env bash
# test.sh — installs everything the build and the tests need, builds, starts the test
# services (PostgreSQL, slapd, dnsmasq on loopback), runs every test, then runs the unit
# tests again under AddressSanitizer + UndefinedBehaviorSanitizer and each libFuzzer
# target briefly on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# Cache hits across checkouts in other folders (CI clones the repository afresh).
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
jobs=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-15}
started=$(date +%s)
stamp() { echo "== $* ($(( $(date +%s) - started )) s)"; }

stamp "installing packages"
bash scripts/install-deps.sh all

stamp "building"
cmake -S . -B build -G Ninja >/dev/null
ninja -C build

export SVC_DIR=${SVC_DIR:-/tmp/ostel-test-services-$$}
trap 'bash "$root/scripts/test-services.sh" stop >/dev/null 2>&1 || true' EXIT
stamp "starting test services"
bash scripts/test-services.sh start
# shellcheck disable=SC1091
source "$SVC_DIR/env"

stamp "running tests"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

stamp "building with sanitizers"
cmake -S . -B build-asan -G Ninja -DOSTEL_SANITIZE=ON -DOSTEL_BENCH=OFF >/dev/null
ninja -C build-asan
stamp "running unit tests with sanitizers"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -LE integration --timeout 900)

stamp "building fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DOSTEL_FUZZ=ON >/dev/null
ninja -C build-fuzz fuzz_targets
for f in build-fuzz/fuzz/*/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f"); name=${name#fuzz_}
  work=$(mktemp -d)
  [ -d "fuzz/$name/corpus" ] && cp -r "fuzz/$name/corpus/." "$work/"
  stamp "fuzzing $name for ${FUZZ_SECONDS}s"
  "$f" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 "$work" 2>"$work.log" || {
    tail -50 "$work.log"; echo "fuzz target $name failed"; exit 1; }
  rm -rf "$work" "$work.log"
done
stamp "all tests passed"
