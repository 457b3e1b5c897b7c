#!/usr/bin/env bash
# run.sh — installs what the build needs, builds ostelsrv and runs it on its embedded
# defaults, with its home and data directory inside the project (var/), so no root is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake -S . -B build-run -G Ninja -DOSTEL_TESTS=OFF -DOSTEL_BENCH=OFF >/dev/null
ninja -C build-run ostelsrv
root=$PWD/var
mkdir -p "$root/home"
chmod 700 "$root" "$root/home"
if [ ! -e "$root/home/ostel.conf" ]; then
  # The server's own default file, with the data directory moved into var/.
  ( umask 077; cat > "$root/home/ostel.conf" <<INI
[global]
dataDir = $root/data

[Log]
debug = false

[WEB]
adminPassword =
httpPort = 8888
httpsPort = 9999
ctlPort = 8899
INI
  )
fi
port=$(sed -n 's/^[[:space:]]*httpPort[[:space:]]*=[[:space:]]*\([0-9]*\).*/\1/p' "$root/home/ostel.conf")
echo "ostelsrv: INI file $root/home/ostel.conf, data in $root/data"
echo "ostelsrv: the console listens on http://127.0.0.1:${port:-8888}/ (Ctrl-C stops the server)"
HOME=$root/home exec ./build-run/src/cmd/ostelsrv/ostelsrv
