#!/usr/bin/env bash
# test-services.sh start|stop — throwaway PostgreSQL 15, slapd and dnsmasq on 127.0.0.1 at
# non-default ports for the tests. `start` writes $SVC_DIR/env for the tests to source.
set -euo pipefail
SVC_DIR=${SVC_DIR:-/tmp/ostel-test-services}
PGPORT=${PGPORT:-55432}; LDAPPORT=${LDAPPORT:-53389}; DNSPORT=${DNSPORT:-55353}
PGBIN=/usr/lib/postgresql/15/bin
RUN_AS=(runuser -u postgres --)
[ "$(id -u)" = 0 ] || RUN_AS=()

start_pg() {
  mkdir -p "$SVC_DIR/pg"
  [ "$(id -u)" = 0 ] && chown postgres:postgres "$SVC_DIR/pg"
  "${RUN_AS[@]}" "$PGBIN/initdb" -D "$SVC_DIR/pg/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 \
    --no-sync >"$SVC_DIR/pg-initdb.log"
  "${RUN_AS[@]}" "$PGBIN/pg_ctl" -D "$SVC_DIR/pg/data" -l "$SVC_DIR/pg/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $PGPORT -k $SVC_DIR/pg -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300" \
    start >/dev/null
  psql -X -q -h 127.0.0.1 -p "$PGPORT" -U postgres -d postgres -v ON_ERROR_STOP=1 \
    -c "CREATE DATABASE mailtest" -c '\c mailtest' -c "CREATE EXTENSION IF NOT EXISTS intarray"
}

start_ldap() {
  mkdir -p "$SVC_DIR/ldap/db"
  cat > "$SVC_DIR/ldap/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/nis.schema
pidfile  $SVC_DIR/ldap/slapd.pid
argsfile $SVC_DIR/ldap/slapd.args
modulepath /usr/lib/ldap
moduleload back_mdb
database mdb
maxsize 67108864
suffix "dc=example,dc=test"
rootdn "cn=admin,dc=example,dc=test"
rootpw secret
directory $SVC_DIR/ldap/db
index objectClass,uid,mail eq
access to attrs=userPassword by anonymous auth by self write by * none
access to * by * read
CONF
  cat > "$SVC_DIR/ldap/data.ldif" <<'LDIF'
dn: dc=example,dc=test
objectClass: dcObject
objectClass: organization
o: Example
dc: example

dn: ou=people,dc=example,dc=test
objectClass: organizationalUnit
ou: people

dn: uid=alice,ou=people,dc=example,dc=test
objectClass: inetOrgPerson
uid: alice
cn: Alice Example
sn: Example
mail: alice@example.test
userPassword: alicepw
LDIF
  slapadd -q -f "$SVC_DIR/ldap/slapd.conf" -l "$SVC_DIR/ldap/data.ldif"
  slapd -f "$SVC_DIR/ldap/slapd.conf" -h "ldap://127.0.0.1:$LDAPPORT/" -s 0
  for _ in $(seq 100); do
    ldapsearch -x -H "ldap://127.0.0.1:$LDAPPORT/" -b "" -s base >/dev/null 2>&1 && break
    sleep 0.1
  done
}

start_dns() {
  mkdir -p "$SVC_DIR/dns"
  # Fixed answers; --local=/test/ makes unknown *.test names NXDOMAIN rather than REFUSED.
  # Blocklist zones: 127.0.0.2 is listed in dnsbl.example.test and dnsbl2.example.test
  # (reversed octets + zone). dual.example.test has A and AAAA; multi.example.test has one
  # TXT record made of two strings.
  dnsmasq --conf-file=/dev/null --port="$DNSPORT" --listen-address=127.0.0.1 --bind-interfaces \
    --no-resolv --no-hosts --no-poll --no-negcache --user=root --pid-file="$SVC_DIR/dns/dnsmasq.pid" \
    --log-queries --log-facility="$SVC_DIR/dns/dnsmasq.log" --local=/test/ \
    --host-record=mx1.example.test,127.0.0.1 \
    --host-record=mx2.example.test,127.0.0.1 \
    --mx-host=example.test,mx1.example.test,10 \
    --mx-host=example.test,mx2.example.test,20 \
    --txt-record=example.test,"v=spf1 ip4:127.0.0.0/8 -all" \
    --host-record=2.0.0.127.dnsbl.example.test,127.0.0.2 \
    --txt-record=2.0.0.127.dnsbl.example.test,"listed for testing" \
    --host-record=2.0.0.127.dnsbl2.example.test,127.0.0.2 \
    --host-record=dual.example.test,127.0.0.3,fd00::3 \
    --txt-record=multi.example.test,"part one","part two"
  for _ in $(seq 50); do [ -s "$SVC_DIR/dns/dnsmasq.pid" ] && break; sleep 0.1; done
}

start() {
  stop >/dev/null 2>&1 || true
  mkdir -p "$SVC_DIR"
  chmod 755 "$SVC_DIR"
  start_pg
  start_ldap
  start_dns
  cat > "$SVC_DIR/env" <<ENV
export PGHOST=127.0.0.1 PGPORT=$PGPORT PGUSER=postgres PGDATABASE=mailtest
export TEST_PG_DSN="host=127.0.0.1 port=$PGPORT user=postgres dbname=mailtest"
export TEST_PG_HOST=127.0.0.1 TEST_PG_PORT=$PGPORT TEST_PG_USER=postgres TEST_PG_DB=mailtest
export TEST_PG_DATA=$SVC_DIR/pg/data TEST_PG_CTL=$PGBIN/pg_ctl
export TEST_LDAP_URI=ldap://127.0.0.1:$LDAPPORT/ TEST_LDAP_BASE=dc=example,dc=test
export TEST_DNS_SERVER=127.0.0.1 TEST_DNS_PORT=$DNSPORT
ENV
  echo "test services running; source $SVC_DIR/env"
}

stop() {
  if [ -f "$SVC_DIR/pg/data/postmaster.pid" ]; then
    "${RUN_AS[@]}" "$PGBIN/pg_ctl" -D "$SVC_DIR/pg/data" -m immediate -w stop >/dev/null || true
  fi
  for f in "$SVC_DIR/ldap/slapd.pid" "$SVC_DIR/dns/dnsmasq.pid"; do
    if [ -s "$f" ]; then
      pid=$(cat "$f"); kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
  done
  rm -rf "$SVC_DIR"
}

case "${1:-}" in start) start ;; stop) stop ;; *) echo "usage: $0 start|stop" >&2; exit 2 ;; esac
