#!/usr/bin/env bash
# run.sh — installs what the build needs (apt-get, through sudo when not root), builds
# ostelsrv and runs it as the calling user, with its home and data directory inside the
# project (var/): only the installation needs root. The first run sets the server up through
# its own web console (scripts/first_run.py); later runs reuse what is there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake -S . -B build-run -G Ninja -DOSTEL_TESTS=OFF -DOSTEL_BENCH=OFF >/dev/null
ninja -C build-run ostelsrv
root=$PWD/var
mkdir -p "$root/home" "$root/data"
chmod 700 "$root" "$root/home" "$root/data"
python3 scripts/first_run.py ini "$root"
if [ -e /etc/ostel.conf ]; then
  echo "ostelsrv: /etc/ostel.conf exists and is read instead of $root/home/ostel.conf" >&2
  exit 1
fi

# Ctrl-C reaches the server from the terminal (it takes SIGINT even as a background job) and
# a second signal during its shutdown would end it uncleanly, so the script only notes it; a
# SIGTERM or SIGHUP sent to the script is handed on once.
server=
interrupted=
stop() { [ -n "$interrupted" ] || [ -z "$server" ] || kill -TERM "$server" 2>/dev/null || true; interrupted=1; }
trap 'interrupted=1' INT
trap stop TERM HUP
HOME=$root/home ./build-run/src/cmd/ostelsrv/ostelsrv &
server=$!
if ! python3 scripts/first_run.py setup "$root"; then
  echo "ostelsrv: the set-up did not finish; the server stops" >&2
  stop
  wait "$server" || true
  exit 1
fi
# A trapped signal ends a wait while the server is still stopping: wait again.
rc=0
while kill -0 "$server" 2>/dev/null; do
  rc=0
  wait "$server" || rc=$?
done
exit "$rc"
