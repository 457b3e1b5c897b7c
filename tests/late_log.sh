#!/usr/bin/env bash
# late_log.sh BUILD_DIR [MODULE...] — runs integration test modules (all of them by default),
# as many at once as there are cores, with the standard error of every ostelsrv they start
# delivered LATE_LOG_DELAY seconds (0.3 by default) after the server wrote it, as a loaded
# machine may deliver it. A test that reads the log once after an action instead of waiting
# for its line fails here. The test services must be running, with their env sourced
# (scripts/test-services.sh start; . "$SVC_DIR/env"). Each module's output is kept in
# LATE_LOG_OUT (a new temporary folder by default), and the failing ones are named.
set -euo pipefail
build=$(realpath "$1")
shift
cd "$(dirname "$0")"
delay=${LATE_LOG_DELAY:-0.3}
out=${LATE_LOG_OUT:-$(mktemp -d /tmp/ostel-late-log-XXXXXX)}
mkdir -p "$out"
wrap=$(mktemp -d)
trap 'rm -rf "$wrap"' EXIT
# The server keeps its pid (exec), its standard error going through a copy that holds each
# line back until the delay has passed since it arrived. The copy ends when the server's
# standard error does: the stop signals that reach the server's process group (Ctrl-C) pass
# it by, so that the server's last lines are copied too.
cat >"$wrap/ostelsrv" <<'EOF'
#!/bin/bash
exec "$LATE_LOG_OSTELSRV" "$@" 2> >(trap '' HUP INT TERM && exec /usr/bin/python3 -c '
import collections, os, sys, threading, time
# What the server inherits is its own (the lock of scripts/run.sh among it): the copy, which
# outlives the server by the delay, keeps none of it.
os.closerange(3, os.sysconf("SC_OPEN_MAX"))
delay = float(sys.argv[1])
lines, cv, ended = collections.deque(), threading.Condition(), []
def read():
    for line in sys.stdin.buffer:
        with cv:
            lines.append((time.monotonic() + delay, line))
            cv.notify()
    with cv:
        ended.append(True)
        cv.notify()
threading.Thread(target=read, daemon=True).start()
while True:
    with cv:
        cv.wait_for(lambda: lines or ended)
        if not lines:
            break
        due, line = lines.popleft()
    time.sleep(max(0.0, due - time.monotonic()))
    sys.stdout.buffer.write(line)
    sys.stdout.buffer.flush()
' "$LATE_LOG_DELAY" >&2)
EOF
chmod 755 "$wrap/ostelsrv"
export LATE_LOG_DELAY=$delay LATE_LOG_OSTELSRV=$build/src/cmd/ostelsrv/ostelsrv
export OSTELSRV=$wrap/ostelsrv OSTELCTL=$build/src/cmd/ostelctl/ostelctl OSTEL_BUILD_DIR=$build
OSTEL_WEBDAV_DOUBLE=$(find "$build" -name webdav_double -type f -perm -u+x | head -1)
export OSTEL_WEBDAV_DOUBLE
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
modules=("$@")
if ((${#modules[@]} == 0)); then
  for f in test_*.py; do modules+=("${f%.py}"); done
fi
# The modules that take turns on the well-known ports under ctest (their RESOURCE_LOCK in
# CMakeLists.txt) run one after another here too, beside the others.
mapfile -t locked < <(/usr/bin/python3 -c '
import re, sys
for block in re.findall(r"set_tests_properties\(([^)]*)\)", open(sys.argv[1]).read()):
    if "RESOURCE_LOCK" in block:
        print("\n".join(re.findall(r"integration\.(test_\w+)", block)))
' CMakeLists.txt)
in_turn=() at_once=()
for m in "${modules[@]}"; do
  if [[ " ${locked[*]} " == *" $m "* ]]; then in_turn+=("$m"); else at_once+=("$m"); fi
done
one() {
  if /usr/bin/python3 -m unittest -v "$1" >"$out/$1.log" 2>&1; then echo "passed $1"
  else echo "FAILED $1"; fi
}
export -f one
export out
echo "late_log.sh: ${#modules[@]} modules (${in_turn[*]:-none} one after another)," \
  "standard error ${delay} s late, output in $out"
{
  for m in "${in_turn[@]}"; do one "$m"; done &
  if ((${#at_once[@]})); then
    printf '%s\n' "${at_once[@]}" | xargs -P "$(nproc)" -I{} bash -c 'one "$1"' bash {}
  fi
  wait
} | tee "$out/summary"
! grep -q '^FAILED' "$out/summary"
