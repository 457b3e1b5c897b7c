#!/usr/bin/python3
"""APPEND into the PostgreSQL mail storage next to Dovecot: a throwaway ostelsrv with the
suite's users u1..u10@bench.test (password "pw", JSON user database) on a pgStorage domain
in a database of its own on the test services' PostgreSQL (TEST_PG_*), and the peers of
../shared/peers/peers.sh, both driven by run-suite.sh --only imap and summarised.

    source /tmp/ostel-svc/env
    OSTELSRV=build-rel/src/cmd/ostelsrv/ostelsrv bench/pg_append/pg_append.py \
        [--repeat 1] [--out results.txt] [--peers-env FILE]

Only the append line belongs to the storage of messages; the later lines of imap-bench.py
(FETCH, SEARCH, STORE) wait for their own storage operations. IMAP_MESSAGES (default 10000)
passes through to run-suite.sh.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.environ.get("PEERS_DIR", os.path.join(HERE, "..", "..", "..", "shared", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
import harness  # noqa: E402
from test_pg_messages import pg_domain_settings  # noqa: E402
from test_queue_stores import get_int  # noqa: E402

DOMAIN = "bench.test"


def psql(sql):
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", "postgres", "-c", sql],
                   check=True, capture_output=True)


def start_ours(db):
    s = harness.Server()
    db_path = pg_domain_settings(s, db, DOMAIN,
                                 [(f"u{i}", f"u{i}@{DOMAIN}", -1) for i in range(1, 11)],
                                 ints=[("DefaultUserQuota", 0)], password="pw")
    port = get_int(db_path, "IMAPListenPort")
    s.start()
    if not harness.wait_port(port):
        s.close()
        raise RuntimeError("\n".join(s.log()))
    return s, port


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--peers-env", help="env file of peers that already run (else they are started)")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--out")
    a = ap.parse_args()
    db = "pgappend_" + uuid.uuid4().hex[:12]
    psql(f"CREATE DATABASE {db}")
    work = tempfile.mkdtemp(prefix="pg-append.")
    out = a.out or os.path.join(work, "results.txt")
    peers_env, started = a.peers_env, False
    server = None
    try:
        if not peers_env:
            peers_env = os.path.join(work, "peers.env")
            subprocess.run([os.path.join(PEERS, "peers.sh"), "start"], check=True,
                           env=dict(os.environ, PEERS_ENV_FILE=peers_env))
            started = True
        server, port = start_ours(db)
        ours_env = os.path.join(work, "ours.env")
        with open(ours_env, "w") as f:
            f.write(f"TARGET_NAME=ours\nIMAP_HOST=127.0.0.1\nIMAP_PORT={port}\n"
                    f"IMAP_PID={server.proc.pid}\nBENCH_PASSWORD=pw\nBENCH_DOMAIN={DOMAIN}\n")
        subprocess.run([os.path.join(PEERS, "run-suite.sh"), "--only", "imap", "--repeat",
                        str(a.repeat), "--out", out, "--env", peers_env, "--env", ours_env],
                       check=False)
        subprocess.run([os.path.join(PEERS, "summarize.py"), out, "--base", "peers"], check=False)
    finally:
        if server:
            server.stop()
            server.close()
        if started:
            subprocess.run([os.path.join(PEERS, "peers.sh"), "stop"],
                           env=dict(os.environ, PEERS_ENV_FILE=peers_env), check=False)
        psql(f"DROP DATABASE IF EXISTS {db} WITH (FORCE)")


if __name__ == "__main__":
    main()
