#!/usr/bin/env bash
# run.sh — installs what the build needs (apt-get, through sudo when not root), builds
# ostelsrv and ostelctl and runs the server as the calling user, with its home and data
# directory inside the project (var/): only the installation needs root. The first run sets the server up through
# its own web console (scripts/first_run.py); later runs reuse what is there.
#
# OSTEL_STORAGE=postgresql keeps the settings, the queue and the mail in a PostgreSQL 15
# cluster of the script's own under var/pg (127.0.0.1, port OSTEL_PG_PORT, default 5440, on
# the first run; later runs keep that port), started before the server and stopped after it.
# OSTEL_NODES=2 with it starts a second node on the same cluster, with its home and data
# under var/node2 and ports of its own. One run serves a var/ at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
storage=${OSTEL_STORAGE:-maildir}
nodes=${OSTEL_NODES:-1}
case "$storage:$nodes" in
  maildir:1 | postgresql:1 | postgresql:2) ;;
  *)
    echo "ostelsrv: OSTEL_STORAGE is maildir or postgresql; OSTEL_NODES is 1, or 2 with" \
      "postgresql" >&2
    exit 2
    ;;
esac
if [ -e /etc/ostel.conf ]; then
  echo "ostelsrv: /etc/ostel.conf exists and is read instead of $PWD/var/home/ostel.conf" >&2
  exit 1
fi
# One run per data folder at a time: a second one would fail on the ports of the first and,
# on its way out, stop the first one's PostgreSQL cluster. The lock is taken before anything
# else is done and held until this script ends; var/run.lock names the run that holds it.
# The servers it starts hold the lock too, so that no other run starts while one of them
# serves; the cluster is started without it, and is taken over by the next run when this
# one ended uncleanly.
umask_was=$(umask)
umask 077
mkdir -p var
exec {run_lock}>>var/run.lock
umask "$umask_was"
if ! flock -n "$run_lock"; then
  echo "ostelsrv: $PWD/var is in use by another run of scripts/run.sh (pid" \
    "$(cat var/run.lock 2>/dev/null || true)); stop that one (Ctrl-C in its terminal) before" \
    "starting another" >&2
  exit 1
fi
echo $$ >var/run.lock
# One road per data folder, checked before anything is installed or built (a var/ that holds
# data was made by a run that installed python3).
if [ -e var/data ] || [ -e var/node2 ] || [ -e var/pg ]; then
  OSTEL_STORAGE=$storage python3 scripts/first_run.py road var
fi
# The PostgreSQL road keeps the port its cluster first started on (var/pg/port): the server's
# settings name it, so a later run uses it whatever the environment says.
pg_port=
if [ "$storage" = postgresql ]; then
  pg_port=${OSTEL_PG_PORT:-5440} port_from=OSTEL_PG_PORT
  if [ -e var/pg/port ]; then
    pg_port=$(cat var/pg/port) port_from=$PWD/var/pg/port
    if [ -n "${OSTEL_PG_PORT:-}" ] && [ "$OSTEL_PG_PORT" != "$pg_port" ]; then
      echo "ostelsrv: the PostgreSQL cluster in $PWD/var/pg listens on port $pg_port, which" \
        "the first run chose and the server's settings name; run without OSTEL_PG_PORT" \
        "(or with OSTEL_PG_PORT=$pg_port)" >&2
      exit 1
    fi
  fi
  if ! [[ $pg_port =~ ^[0-9]{1,5}$ ]] || ((10#$pg_port < 1 || 10#$pg_port > 65535)); then
    echo "ostelsrv: the PostgreSQL port $pg_port ($port_from) is not a port (1-65535)" >&2
    exit 2
  fi
  pg_port=$((10#$pg_port))
fi
bash scripts/install-deps.sh "$([ "$storage" = postgresql ] && echo run-pg || echo run)"
# The build's output goes to the terminal and to build-run/build.log, where it stays when the
# build fails and the terminal has scrolled past the first error.
mkdir -p build-run
if ! { bash scripts/configure-programs.sh build-run && ninja -C build-run ostelsrv ostelctl; } 2>&1 |
  tee build-run/build.log; then
  echo "ostelsrv: the build failed; its output is in $PWD/build-run/build.log" >&2
  exit 1
fi
# Whatever the script makes from here on is the owner's alone.
umask 077
root=$PWD/var
homes=("$root")
[ "$nodes" = 2 ] && homes+=("$root/node2")
for home in "${homes[@]}"; do
  mkdir -p "$home/home" "$home/data"
  chmod 700 "$root" "$home" "$home/home" "$home/data"
done
for node in $(seq "$nodes"); do
  python3 scripts/first_run.py ini "$root" "$node"
done

# The cluster: the server's databases, its superuser's password in var/pg.pass (0600).
# PostgreSQL refuses to run as root, so root runs it in a user namespace of its own where it
# is the package's postgres user; its files stay root's, behind var/ (0700).
pgbin=/usr/lib/postgresql/15/bin
pgdata=$root/pg/data
as_pg=()
pg_started=
pg() { "${as_pg[@]}" "$pgbin/$1" "${@:2}"; }
pg_stop() {
  [ -n "$pg_started" ] || return 0
  pg pg_ctl -D "$pgdata" -m fast -w stop >/dev/null || true
  pg_started=
}
if [ "$storage" = postgresql ]; then
  mkdir -p "$root/pg"
  chmod 700 "$root/pg"
  [ "$(id -u)" != 0 ] || as_pg=(unshare --user --map-user=postgres --map-group=postgres --)
  if [ ! -e "$root/pg.pass" ]; then
    (umask 077 && head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$root/pg.pass.new" &&
      mv "$root/pg.pass.new" "$root/pg.pass")
  fi
  if [ ! -e "$pgdata/PG_VERSION" ]; then
    rm -rf "$pgdata"
    pg initdb -D "$pgdata" -U ostel -A scram-sha-256 --pwfile="$root/pg.pass" -E UTF8 \
      --locale=C.UTF-8 >"$root/pg/initdb.log"
  fi
  # Loopback only, no Unix socket; fsync and synchronous commit stay on as PostgreSQL
  # ships them. Each node may open up to 40 settings connections besides its queue's and
  # its mail's, more than the default limit of 100 holds for two busy nodes. pg_ctl puts
  # the server in a session of its own, so Ctrl-C does not reach it.
  # A cluster still running after a run that ended uncleanly is taken over (the lock says
  # that no other run is using it). PostgreSQL does not inherit the lock.
  if ! pg pg_ctl -D "$pgdata" status >/dev/null; then
    if ! pg pg_ctl -D "$pgdata" -l "$root/pg/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $pg_port -c unix_socket_directories='' \
      -c max_connections=200" start >/dev/null {run_lock}>&-; then
      if grep -q "could not bind" "$root/pg/server.log" 2>/dev/null; then
        why="port $pg_port of 127.0.0.1 is taken by another program"
      else
        why="it did not start"
      fi
      advice="run again with the environment variable OSTEL_PG_PORT set to a free port"
      [ ! -e "$root/pg/port" ] || advice="stop the program that holds port $pg_port and run again"
      echo "ostelsrv: PostgreSQL cannot listen on 127.0.0.1:$pg_port: $why (its log is" \
        "$root/pg/server.log); $advice" >&2
      exit 1
    fi
  fi
  pg_started=1
  [ -e "$root/pg/port" ] || echo "$pg_port" >"$root/pg/port"
  export OSTEL_PG_PORT=$pg_port
fi
trap pg_stop EXIT

# Ctrl-C reaches the servers from the terminal (they take SIGINT even as background jobs) and
# a second signal during their shutdown would end them uncleanly, so the script only notes
# it; a SIGTERM or SIGHUP sent to the script is handed on once.
servers=()
interrupted=
stop() {
  if [ -z "$interrupted" ]; then
    for pid in "${servers[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  fi
  interrupted=1
}
trap 'interrupted=1' INT
trap stop TERM HUP
# The servers ignore the terminal's hangup, which the whole process group gets when the
# terminal closes: the trap above stops them with SIGTERM, and they shut down cleanly.
for node in $(seq "$nodes"); do
  (
    trap '' HUP
    HOME=${homes[node - 1]}/home exec ./build-run/src/cmd/ostelsrv/ostelsrv
  ) &
  servers+=($!)
  # The set-up talks to the console only while this server is what listens on its port.
  if ! OSTEL_STORAGE=$storage python3 scripts/first_run.py setup "$root" "$node" "$!"; then
    echo "ostelsrv: the set-up did not finish; the server stops" >&2
    stop
    for pid in "${servers[@]}"; do wait "$pid" || true; done
    exit 1
  fi
done
if [ "$storage" = postgresql ]; then
  echo "ostelsrv: PostgreSQL listens on 127.0.0.1:$pg_port (data in $pgdata, port kept in" \
    "$root/pg/port, password of its user ostel in $root/pg.pass) and stops with the server"
fi
echo "ostelsrv: Ctrl-C stops the server"
# A trapped signal ends a wait while a server is still stopping: wait again. The script
# ends with the first failed status of a server.
rc=0
for pid in "${servers[@]}"; do
  while :; do
    status=0
    wait "$pid" || status=$?
    kill -0 "$pid" 2>/dev/null || break
  done
  [ "$rc" != 0 ] || rc=$status
done
exit "$rc"
