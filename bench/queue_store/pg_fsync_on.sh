#!/bin/sh
# Runs the PostgreSQL queue benchmarks against a throwaway server of their own with the
# durability settings of a production server (fsync, synchronous_commit and
# full_page_writes on): the shared test server runs without them. Usage:
#   bench/queue_store/pg_fsync_on.sh build/bench/queue_store/bench_queue_store [args...]
set -eu
bench=$1
shift
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
dir=$(mktemp -d /tmp/ostel_queue_bench_pg_XXXXXX)
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
as_pg() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
[ "$(id -u)" = 0 ] && chown postgres "$dir"
cleanup() {
  as_pg "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
as_pg "$bin/initdb" -D "$dir/data" -U postgres -A trust --no-sync >"$dir/initdb.log"
as_pg "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
  -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=on -c synchronous_commit=on -c full_page_writes=on" \
  start >/dev/null
TEST_PG_HOST=127.0.0.1 TEST_PG_PORT=$port TEST_PG_USER=postgres TEST_PG_DB=postgres \
  "$bench" --benchmark_filter='BM_Pg' "$@"
