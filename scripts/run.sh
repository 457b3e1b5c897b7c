#!/usr/bin/env bash
# run.sh — installs what the build needs (apt-get, through sudo when not root), builds
# ostelsrv and ostelctl and runs the server as the calling user, with its home and data
# directory inside the project (var/): only the installation needs root. The first run sets the server up through
# its own web console (scripts/first_run.py); later runs reuse what is there.
#
# OSTEL_STORAGE=postgresql keeps the settings, the queue and the mail in a PostgreSQL 15
# cluster of the script's own under var/pg (127.0.0.1, port OSTEL_PG_PORT, default 5440, until
# the set-up names it in the server's settings; later runs keep that port), started before
# the server and stopped after it.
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
# serves; nothing else the script starts does (installing, building, the set-up, the
# cluster): none of those would hold the folder once the script ended. The cluster is taken
# over by the next run when this one ended uncleanly.
umask_was=$(umask)
umask 077
mkdir -p var
exec {run_lock}>>var/run.lock
umask "$umask_was"
# The live processes that hold the lock (the pid in var/run.lock may be a dead one's): those
# that share the open file on which it was taken, as /proc/PID/fdinfo shows it.
lock_holders() {
  local fd pid
  for fd in /proc/[0-9]*/fd/*; do
    [[ $fd -ef var/run.lock ]] || continue
    pid=${fd#/proc/} pid=${pid%%/*}
    grep -qs '^lock:.*FLOCK' "/proc/$pid/fdinfo/${fd##*/}" && echo "$pid"
  done | sort -nu
}
# "ostelsrv (pid 123), sleep (pid 456)" for the pids given.
named_pids() {
  local pid name text=
  for pid; do
    name=$(cat "/proc/$pid/comm" 2>/dev/null) || name="a process that ended"
    text+="${text:+, }$name (pid $pid)"
  done
  echo "$text"
}
# The servers stop when their script ends, whatever ended it; a run started meanwhile waits
# this long for them to finish their shutdown and let the lock go.
lock_wait=60
if ! flock -n "$run_lock"; then
  owner=$(cat var/run.lock 2>/dev/null || true)
  mapfile -t holders < <(lock_holders)
  if [ -n "$owner" ] && [[ " ${holders[*]} " == *" $owner "* ]]; then
    echo "ostelsrv: $PWD/var is in use by another run of scripts/run.sh (pid $owner); stop" \
      "that one (Ctrl-C in its terminal) before starting another" >&2
    exit 1
  fi
  # Servers whose script has ended are shutting down (the end of their parent sent them
  # SIGTERM); anything else that holds the lock holds it until it is stopped.
  others=()
  for pid in "${holders[@]}"; do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = ostelsrv ] || others+=("$pid")
  done
  locked='' late=''
  if [ ${#others[@]} = 0 ]; then
    [ ${#holders[@]} = 0 ] ||
      echo "ostelsrv: waiting, ${lock_wait} s at most, for the servers of a run of" \
        "scripts/run.sh that has ended to stop and let $PWD/var go:" \
        "$(named_pids "${holders[@]}")" >&2
    flock -w "$lock_wait" "$run_lock" && locked=1
    late=", which did not stop within ${lock_wait} s"
  fi
  if [ -z "$locked" ]; then
    mapfile -t holders < <(lock_holders)
    if [ ${#holders[@]} = 0 ]; then
      echo "ostelsrv: $PWD/var is in use: a process that cannot be seen from here holds its" \
        "lock ($PWD/var/run.lock)" >&2
    else
      [ ${#others[@]} = 0 ] || late=
      echo "ostelsrv: $PWD/var is in use: its lock ($PWD/var/run.lock) is held by" \
        "$(named_pids "${holders[@]}")$late; stop it (kill ${holders[*]}) and run again" >&2
    fi
    exit 1
  fi
fi
echo $$ >var/run.lock
# One road per data folder, checked before anything is installed or built (a var/ that holds
# data was made by a run that installed python3).
if [ -e var/data ] || [ -e var/node2 ] || [ -e var/pg ]; then
  OSTEL_STORAGE=$storage python3 scripts/first_run.py road var {run_lock}>&-
fi
# The PostgreSQL road: the cluster listens on the port that the server's settings name once
# the set-up chose the settings database; before that, on OSTEL_PG_PORT, else on the one it
# served on last (kept in var/pg/port), else on 5440. first_run.py pg-port says which, and
# whether the settings name it ("fixed"); it refuses an OSTEL_PG_PORT that they do not name.
pg_port='' pg_port_fixed=''
if [ "$storage" = postgresql ]; then
  pg_port=${OSTEL_PG_PORT:-5440}
  if ! [[ $pg_port =~ ^[0-9]{1,5}$ ]] || ((10#$pg_port < 1 || 10#$pg_port > 65535)); then
    echo "ostelsrv: the PostgreSQL port $pg_port (OSTEL_PG_PORT) is not a port (1-65535)" >&2
    exit 2
  fi
  pg_port=$((10#$pg_port))
  if [ -e var/data ] || [ -e var/node2 ] || [ -e var/pg ]; then
    choice=$(python3 scripts/first_run.py pg-port var {run_lock}>&-)
    read -r pg_port pg_port_fixed <<<"$choice"
    [ "$pg_port_fixed" = fixed ] || pg_port_fixed=
  fi
fi
bash scripts/install-deps.sh "$([ "$storage" = postgresql ] && echo run-pg || echo run)" \
  {run_lock}>&-
# The build's output goes to the terminal and to build-run/build.log, where it stays when the
# build fails and the terminal has scrolled past the first error.
mkdir -p build-run
if ! { bash scripts/configure-programs.sh build-run && ninja -C build-run ostelsrv ostelctl; } \
  {run_lock}>&- 2>&1 | tee build-run/build.log {run_lock}>&-; then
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
  python3 scripts/first_run.py ini "$root" "$node" {run_lock}>&-
done

# The cluster: the server's databases, its superuser's password in var/pg.pass (0600).
# PostgreSQL refuses to run as root, so root runs it in a user namespace of its own where it
# is the package's postgres user; its files stay root's, behind var/ (0700).
pgbin=/usr/lib/postgresql/15/bin
pgdata=$root/pg/data
as_pg=()
pg_started=
pg() { "${as_pg[@]}" "$pgbin/$1" "${@:2}" {run_lock}>&-; }
# The pid that postmaster.pid names, if that process is this data folder's PostgreSQL server:
# a postgres process working in the data folder, where the server runs. After an unclean end
# (a crash, a reboot) the file may name another process that took the pid, which pg_ctl takes
# for the server: pg_ctl is asked to signal the server only once it is proven to be it.
cluster_pid() {
  local pid
  pid=$(head -n 1 "$pgdata/postmaster.pid" 2>/dev/null) && [[ $pid =~ ^[1-9][0-9]*$ ]] &&
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = postgres ] && [[ /proc/$pid/cwd -ef $pgdata ]] &&
    echo "$pid"
}
pg_stop() {
  [ -n "$pg_started" ] || return 0
  ! cluster_pid >/dev/null || pg pg_ctl -D "$pgdata" -m fast -w stop >/dev/null || true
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
  # that no other run is using it), on its port only: on another one it is started anew.
  # PostgreSQL does not inherit the lock.
  pg_log=$root/pg/server.log
  if cluster_pid >/dev/null; then
    pg_started=1
    running_port=$(sed -n 4p "$pgdata/postmaster.pid" 2>/dev/null || true)
    if [ "$running_port" != "$pg_port" ]; then
      echo "ostelsrv: the PostgreSQL cluster left running on port $running_port by an" \
        "earlier run stops, to start on port $pg_port" >&2
      pg_stop
    fi
  elif stale=$(head -n 1 "$pgdata/postmaster.pid" 2>/dev/null) &&
    [[ $stale =~ ^[1-9][0-9]*$ ]] && kill -0 "$stale" 2>/dev/null; then
    # The file names a live process that is not the server, which PostgreSQL and pg_ctl
    # would take for it: the cluster ended uncleanly and the pid was taken again. The file is
    # left over; PostgreSQL's own check of its shared memory still refuses a start while a
    # process of the old server lives on. A postgres process whose folder cannot be seen
    # from here (that has not ended: an ended one that nobody has reaped has none) may be
    # the server all the same.
    if [ "$(cat "/proc/$stale/comm" 2>/dev/null)" = postgres ] &&
      ! [[ -e /proc/$stale/cwd ]] && ! grep -qs '^[0-9]* (postgres) Z' "/proc/$stale/stat"; then
      echo "ostelsrv: $pgdata/postmaster.pid names $(named_pids "$stale"), which cannot be" \
        "told from this cluster's server here; if it is not (ps -p $stale -o args), remove" \
        "that file and run again" >&2
      exit 1
    fi
    echo "ostelsrv: $pgdata/postmaster.pid names $(named_pids "$stale"), which is not this" \
      "cluster's PostgreSQL server: the cluster ended uncleanly (a crash or a restart of" \
      "the machine) and left the file, which is removed" >&2
    rm -f "$pgdata/postmaster.pid"
  fi
  if [ -z "$pg_started" ]; then
    # What this start writes to the log is what tells why it failed: the log keeps earlier
    # starts' lines too.
    pg_log_size=$(stat -c %s "$pg_log" 2>/dev/null || echo 0)
    if ! pg pg_ctl -D "$pgdata" -l "$pg_log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $pg_port -c unix_socket_directories='' \
      -c max_connections=200" start >/dev/null; then
      this_start=$(tail -c "+$((pg_log_size + 1))" "$pg_log" 2>/dev/null || true)
      if grep -q "could not bind" <<<"$this_start"; then
        advice="run again with the environment variable OSTEL_PG_PORT set to a free port"
        [ -z "$pg_port_fixed" ] ||
          advice="stop the program that holds port $pg_port, which the settings name, and run again"
        echo "ostelsrv: PostgreSQL cannot listen on 127.0.0.1:$pg_port: port $pg_port of" \
          "127.0.0.1 is taken by another program (its log is $pg_log); $advice" >&2
      else
        why=$(sed -nE 's/^.*(FATAL|PANIC): +//p' <<<"$this_start" | head -1 || true)
        echo "ostelsrv: PostgreSQL did not start${why:+: $why} (its log is $pg_log)" >&2
      fi
      exit 1
    fi
    pg_started=1
  fi
  # The port the cluster serves on, kept for the next run and for the README's commands:
  # written whole (a new file renamed over the old, each synced) now that it serves there.
  if [ "$(cat "$root/pg/port" 2>/dev/null || true)" != "$pg_port" ]; then
    echo "$pg_port" >"$root/pg/port.new"
    sync "$root/pg/port.new"
    mv -f "$root/pg/port.new" "$root/pg/port"
    sync "$root/pg"
  fi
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
# Each server gets SIGTERM when the script ends, however it ends (a SIGKILL too), and shuts
# down cleanly rather than serve on, holding the lock, with nobody to stop it. The signal is
# set before the server starts, which it does only if the script still lived then (the
# process that set it is still the script's child): a script that ended first sent none.
for node in $(seq "$nodes"); do
  (
    trap '' HUP
    # shellcheck disable=SC2016 # the inner shell's own $PPID, $0 and $@
    HOME=${homes[node - 1]}/home exec setpriv --pdeathsig TERM -- \
      sh -c '[ "$PPID" = "$0" ] && exec "$@"' "$$" ./build-run/src/cmd/ostelsrv/ostelsrv
  ) &
  servers+=($!)
  # The set-up talks to the console only while this server is what listens on its port.
  if ! OSTEL_STORAGE=$storage python3 scripts/first_run.py setup "$root" "$node" "$!" \
    {run_lock}>&-; then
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
