#!/usr/bin/python3
"""The fixed cost of small IMAP commands on a filled folder of the PostgreSQL storage next to
Dovecot: a throwaway ostelsrv as in pg_append.py (its own database, prefix "pgcmd_") and the
peers of ../shared/peers/peers.sh; both INBOXes of u7 are filled with the same message to
--messages (one APPEND, then COPY doubling
through a second folder), then NOOP, UID SEARCH UID 1, a one-message STORE
and FETCH of 100 bodies run --rounds times, each command interleaved over the two servers.

    source /tmp/ostel-svc/env
    PEERS_DIR=/work/shared/peers OSTELSRV=$PWD/build-rel/src/cmd/ostelsrv/ostelsrv \
        bench/pg_append/pg_small.py --peers-env /tmp/peers.env [--rounds 15] [--hold 0]

Prints the median and the minimum per command and server and the ratio ours/Dovecot of the
medians. --hold N keeps the filled servers for N seconds after the rounds, idle, for a
client of one's own (perf on the printed pid, counting statements on the printed database).
"""
import argparse
import imaplib
import os
import statistics
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from pg_append import DOMAIN, psql, start_ours  # noqa: E402

BODY = ("From: a@bench.test\r\nTo: u7@bench.test\r\nSubject: fixed cost\r\n"
        "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <fixed@bench.test>\r\n\r\n"
        + "A line of text that pads the body to a few kilobytes.\r\n" * 60).encode()


def env_file(path):
    out = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                k, v = line.split("=", 1)
                out[k] = v
    return out


def fill(port, n):
    m = imaplib.IMAP4("127.0.0.1", port)
    m.login(f"u7@{DOMAIN}", "pw")
    typ, data = m.select("INBOX")
    have = int(data[0])
    if have:
        m.store("1:*", "+FLAGS.SILENT", "(\\Deleted)")
        m.expunge()
    m.append("INBOX", None, None, BODY)
    m.create("Fill")
    have = 1
    # Doubling through a second folder: a COPY into the selected folder itself is refused.
    while have < n:
        k = min(have, n - have)
        for folder, src, dest in (("INBOX", f"1:{k}", "Fill"), ("Fill", "1:*", "INBOX")):
            m.select(folder)
            typ, resp = m.copy(src, dest)
            if typ != "OK":
                raise RuntimeError(f"COPY failed on port {port}: {resp!r}")
        m.store("1:*", "+FLAGS.SILENT", "(\\Deleted)")
        m.expunge()
        have += k
    m.logout()
    m = imaplib.IMAP4("127.0.0.1", port)
    m.login(f"u7@{DOMAIN}", "pw")
    typ, data = m.select("INBOX")
    if int(data[0]) != n:
        raise RuntimeError(f"port {port}: {data[0]!r} messages, wanted {n}")
    return m


def commands(rnd):
    op = "+FLAGS" if rnd % 2 == 0 else "-FLAGS"
    return [
        ("NOOP", lambda m: m.noop()),
        ("UID SEARCH UID 1", lambda m: m.uid("SEARCH", "UID", "1")),
        ("STORE 1 FLAGS", lambda m: m.store("1", op, "(\\Flagged)")),
        ("FETCH 100 bodies", lambda m: m.fetch("1:100", "(BODY.PEEK[])")),
    ]


def run_rounds(conns, rounds, times):
    for rnd in range(rounds):
        for name, fn in commands(rnd):
            for target, m in conns.items():
                t = time.perf_counter()
                typ, _ = fn(m)
                dt = (time.perf_counter() - t) * 1000
                if typ != "OK":
                    raise RuntimeError(f"{target}: {name} answered {typ}")
                times.setdefault(name, {}).setdefault(target, []).append(dt)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--peers-env", required=True)
    ap.add_argument("--messages", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--hold", type=float, default=0)
    a = ap.parse_args()
    peers = env_file(a.peers_env)
    db = "pgcmd_" + uuid.uuid4().hex[:12]
    psql(f"CREATE DATABASE {db}")
    server = None
    try:
        server, port = start_ours(db)
        print(f"ours pid={server.proc.pid} port={port} db={db}", flush=True)
        conns = {"Dovecot": fill(int(peers["IMAP_PORT"]), a.messages),
                 "ours": fill(port, a.messages)}
        times = {}
        run_rounds(conns, 2, {})  # warm both
        run_rounds(conns, a.rounds, times)
        print(f"load average {os.getloadavg()[0]:.1f}, {a.messages} messages, {a.rounds} rounds")
        print("| command | Dovecot median (min) | ours median (min) | ours/Dovecot |")
        print("|---|---|---|---|")
        for name, per in times.items():
            d, o = per["Dovecot"], per["ours"]
            dm, om = statistics.median(d), statistics.median(o)
            print(f"| {name} | {dm:.2f} ({min(d):.2f}) ms | {om:.2f} ({min(o):.2f}) ms "
                  f"| {om / dm:.2f} |")
        sys.stdout.flush()
        time.sleep(a.hold)
        for m in conns.values():
            m.logout()
    finally:
        if server:
            server.stop()
            server.close()
        psql(f"DROP DATABASE IF EXISTS {db} WITH (FORCE)")


if __name__ == "__main__":
    main()
