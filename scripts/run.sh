#!/usr/bin/env bash
# run.sh — installs what the build needs (apt-get, through sudo when not root), builds
# ostelsrv and runs it as the calling user on its embedded defaults, with its home and data
# directory inside the project (var/): only the installation needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake -S . -B build-run -G Ninja -DOSTEL_TESTS=OFF -DOSTEL_BENCH=OFF >/dev/null
ninja -C build-run ostelsrv
root=$PWD/var
ini=$root/home/ostel.conf
mkdir -p "$root/home"
chmod 700 "$root" "$root/home"
new_password=
if [ ! -e "$ini" ]; then
  # The server's own default file, with the data directory moved into var/ and an
  # administrator password of its own (an empty one admits nobody).
  new_password=$(openssl rand -hex 16)
  ( umask 077; cat > "$ini" <<INI
[global]
dataDir = $root/data

[Log]
debug = false

[WEB]
adminPassword = $new_password
httpPort = 8888
httpsPort = 9999
ctlPort = 8899
INI
  )
fi
port=$(sed -n 's/^[[:space:]]*httpPort[[:space:]]*=[[:space:]]*\([0-9]*\).*/\1/p' "$ini")
echo "ostelsrv: INI file $ini, data in $root/data"
if [ -e /etc/ostel.conf ]; then
  echo "ostelsrv: /etc/ostel.conf exists and is read instead of $ini"
fi
echo "ostelsrv: the console listens on http://127.0.0.1:${port:-8888}/ (Ctrl-C stops the server)"
if [ -n "$new_password" ]; then
  echo "ostelsrv: log in as admin with the password $new_password (adminPassword in $ini)"
else
  echo "ostelsrv: log in as admin with the adminPassword in $ini"
fi
HOME=$root/home exec ./build-run/src/cmd/ostelsrv/ostelsrv
