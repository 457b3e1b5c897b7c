#!/usr/bin/env bash
# test.sh — installs everything the build and the tests need; builds the programs, the tests and
# the libFuzzer targets once with clang under AddressSanitizer + UndefinedBehaviorSanitizer
# (unoptimised, line tables only: CI time is compile time, and clang compiles this code in about
# 60% of g++'s time); starts the test services (PostgreSQL, slapd, dnsmasq on loopback), runs
# every unit and integration test on that build, then runs each fuzz target briefly on its seed
# corpus, one per core. Beside the build and the tests it checks that each file of the programs
# compiles on its own with the system compiler, as scripts/run.sh builds it (the front end only:
# scripts/compile-each.sh). Prints each stage's time. The optimised g++ build of scripts/run.sh
# and bench/ is not part of it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# Cache hits across checkouts in other folders (CI clones the repository afresh).
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
jobs=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-10}
BUILD_DIR=${BUILD_DIR:-build-ci}
started=$(date +%s)
stage_start=$started
stage_name=""
summary=""
stage() {
  local now; now=$(date +%s)
  if [ -n "$stage_name" ]; then
    summary+=$(printf '  %-34s %5d s' "$stage_name" $((now - stage_start)))$'\n'
  fi
  stage_name=$1; stage_start=$now
  echo "== $1 (at $((now - started)) s)"
}

stage "installing packages"
bash scripts/install-deps.sh all

# Each file of the programs is compiled on its own with the system compiler, as
# scripts/run.sh builds it (the sanitizer build compiles files in batches, where a file can
# borrow a neighbour's include). That check runs beside the build and the tests at the lowest
# priority, so it takes only the processor time they leave: the tests spend much of theirs
# waiting on servers and clients. It runs as a process group of its own (job control), so
# that a failed stage ends all of it, but in this session: the kernel weighs sessions against
# each other before it weighs priorities, so one of its own would take half the processor.
mkdir -p build-each
set -m
(
  start=$(date +%s) rc=0
  nice -n 19 bash scripts/compile-each.sh build-each || rc=$?
  echo "(done at $(($(date +%s) - start)) s)"
  exit $rc
) >build-each/check.log 2>&1 &
each_pid=$!
set +m
export SVC_DIR=${SVC_DIR:-/tmp/ostel-test-services-$$}
cleanup() {
  [ -z "${each_pid:-}" ] || kill -- -"$each_pid" 2>/dev/null || true
  bash "$root/scripts/test-services.sh" stop >/dev/null 2>&1 || true
}
trap cleanup EXIT

stage "building with sanitizers, fuzz targets too"
# The fuzz targets' coverage instrumentation reaches only the libraries they link (fuzz/); the
# tests that link those libraries run with it, which costs them nothing they would notice.
# The compilers are named on the command line: a build folder a g++ build made is set up anew.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DOSTEL_FUZZ=ON -DOSTEL_UNITY_LIBS=ON -DOSTEL_BENCH=OFF >/dev/null
ninja -C "$BUILD_DIR"

stage "starting test services"
bash scripts/test-services.sh start
# shellcheck disable=SC1091
source "$SVC_DIR/env"

stage "running tests"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
# One test per core: an integration test runs a sanitized server, often with a database and a
# client beside it, so on a machine that other work shares (or one of two cores) more at once
# only slow every test down; the tests' waits hold on whatever load there is.
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$jobs" --timeout 900)

stage "compiling each program file on its own (what is left of it)"
each_rc=0
wait "$each_pid" || each_rc=$?
each_pid=
cat build-each/check.log
((each_rc == 0)) || { echo "a program file does not compile on its own"; exit 1; }

# Each target runs alone on its own copy of its seed corpus, as many at once as there are cores
# (a target is one process on one core); a failing target prints the end of its log.
fuzz_one() {
  local f=$1 name work
  name=$(basename "$f"); name=${name#fuzz_}
  work=$(mktemp -d)
  [ -d "fuzz/$name/corpus" ] && cp -r "fuzz/$name/corpus/." "$work/"
  if "$f" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 "$work" 2>"$work.log"; then
    echo "   fuzz target $name passed"
    rm -rf "$work" "$work.log"
  else
    tail -50 "$work.log"; echo "fuzz target $name failed"; return 1
  fi
}
targets=()
for f in "$BUILD_DIR"/fuzz/*/fuzz_*; do [ -x "$f" ] && targets+=("$f"); done
stage "fuzzing ${#targets[@]} targets, ${FUZZ_SECONDS}s each, $jobs at once"
failed=0 running=0
for f in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$f" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
((failed == 0)) || { echo "fuzzing failed"; exit 1; }
stage "done"
echo "== stage times"
printf '%s' "$summary"
echo "== all tests passed in $(( $(date +%s) - started )) s"
