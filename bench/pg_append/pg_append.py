#!/usr/bin/python3
"""APPEND into the PostgreSQL mail storage next to Dovecot: a throwaway ostelsrv with the
suite's users u1..u10@bench.test (password "pw", JSON user database) on a pgStorage domain
in a database of its own on the test services' PostgreSQL (TEST_PG_*), and the peers of
../shared/peers/peers.sh, both driven by run-suite.sh --only imap and summarised.

    source /tmp/ostel-svc/env
    OSTELSRV=build-rel/src/cmd/ostelsrv/ostelsrv bench/pg_append/pg_append.py \
        [--repeat 1] [--out results.txt] [--peers-env FILE]

IMAP_MESSAGES (default 10000) passes through to run-suite.sh. Afterwards the server's peak
RSS during FETCH 1:* (BODY.PEEK[]) is read at 1,000 messages (a mailbox of its own, u10) and
at IMAP_MESSAGES (the suite's first mailbox, u7): /proc/PID/clear_refs resets the peak before
each FETCH and VmHWM is read after it, so the two figures show whether memory grows with the
folder.
"""
import argparse
import importlib.util
import imaplib
import os
import random
import subprocess
import time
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


def imap_bench():
    module_source = importlib.util.spec_from_file_location("imap_bench",
                                                           os.path.join(PEERS, "imap-bench.py"))
    mod = importlib.util.module_from_spec(module_source)
    module_source.loader.exec_module(mod)
    return mod


def vm_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def fill(ib, port, user, n):
    """APPENDs n of the suite's generated messages unless the INBOX already has them."""
    m = imaplib.IMAP4("127.0.0.1", port, timeout=300)
    m.login(user, "pw")
    typ, data = m.select("INBOX")
    have = int(data[0])
    m.close()
    rng = random.Random(2)
    for i in range(have, n):
        msg, date, _, _ = ib.make_message(rng, i, user)
        typ, _ = m.append("INBOX", None, imaplib.Time2Internaldate(date), msg)
        if typ != "OK":
            raise RuntimeError(f"append {i} to {user}: {typ}")
    m.logout()


def peak_rss(ib, port, pid, user, expected):
    """The server's peak RSS during FETCH 1:* (BODY.PEEK[]) of user's INBOX."""
    m = imaplib.IMAP4("127.0.0.1", port, timeout=300)
    m.login(user, "pw")
    raw = ib.Raw(m)
    raw.command(b"SELECT INBOX")
    before = vm_kb(pid, "VmRSS")
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from the current RSS
    t = time.perf_counter()
    st, count, nbytes, _ = raw.command(b"FETCH 1:* (BODY.PEEK[])")
    ms = (time.perf_counter() - t) * 1000
    peak = vm_kb(pid, "VmHWM")
    m.logout()
    print(f"pg-append op=fetch_bodies_peak_rss status={st} count={count} expected={expected} "
          f"bytes={nbytes} ms={ms:.1f} rss_kb_before={before} peak_rss_kb={peak} "
          f"growth_kb={peak - before}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--peers-env", help="env file of peers that already run (else they are started)")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--out")
    ap.add_argument("--db-prefix", default="pgappend_", help="prefix of the throwaway database's name")
    a = ap.parse_args()
    db = a.db_prefix + uuid.uuid4().hex[:12]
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
        ib = imap_bench()
        n = int(os.environ.get("IMAP_MESSAGES", "10000"))
        small = min(1000, n)
        fill(ib, port, f"u10@{DOMAIN}", small)
        peak_rss(ib, port, server.proc.pid, f"u10@{DOMAIN}", small)
        peak_rss(ib, port, server.proc.pid, f"u7@{DOMAIN}", n)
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
