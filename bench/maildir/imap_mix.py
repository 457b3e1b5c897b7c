#!/usr/bin/python3
"""Commands on one large selected folder while it changes: the real ostelsrv (Maildir storage)
next to the IMAP target of a peers env file (Dovecot from ../shared/peers/peers.sh), each
running the same mix in turn.

    OSTELSRV=build-rel/src/cmd/ostelsrv/ostelsrv bench/maildir/imap_mix.py \
        [--peers-env /tmp/peers.env] [--messages 100000] [--seconds 60] [--repeat 1]

Each run fills the INBOX of u1@bench.test afresh with --messages files written straight into
cur (both servers index them at the first SELECT, before the timing starts); ours runs as a
server of its own each time. Then, all with the INBOX selected, for --seconds: --storers
sessions each STORE one random message at a time (adding or removing \\Seen, \\Flagged or
\\Answered), --appenders sessions APPEND a 2 KB message to the folder, and --expungers sessions
mark one random message \\Deleted and EXPUNGE. Every command is timed from its sending to its
tagged answer. One line per target and run, key=value: STOREs per second, their median and
90th percentile, the worst command of any kind (and of each kind), the commands over 10 s,
APPENDs and EXPUNGEs per second, and the load average before and after.
"""
import argparse
import os
import random
import re
import shutil
import socket
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "imap_idle"))
import imap_idle  # noqa: E402  (our server with bench.test's users, and the env file reader)

USER = "u1@bench.test"
SLOW = 10.0
COUNT = re.compile(rb"^\* (\d+) (EXISTS|EXPUNGE)\b", re.I)
LITERAL = re.compile(rb"\{(\d+)\}\r\n$")


def message(n, size=2048):
    head = (f"From: sender{n % 97}@example.org\r\nTo: {USER}\r\nSubject: bench message {n}\r\n"
            f"Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <{n}.{random.random()}@bench>\r\n"
            "\r\n")
    line = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod\r\n"
    body = (line * (size // len(line) + 1))[: max(0, size - len(head))]
    return (head + body).encode()


def fill(cur, count, owner=None):
    """count message files in cur (made when missing), named as Maildir delivery names them,
    each name used once."""
    os.makedirs(cur, mode=0o700, exist_ok=True)
    for sub in ("new", "tmp"):
        os.makedirs(os.path.join(os.path.dirname(cur), sub), mode=0o700, exist_ok=True)
    base = 1700000000
    fill_id = os.urandom(4).hex()
    for i in range(count):
        path = os.path.join(cur, f"{base + i}.M{i}P{fill_id}.bench:2,")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, message(i))
        os.close(fd)
        os.utime(path, (base + i, base + i))
    if owner:
        for d, _, files in os.walk(os.path.dirname(os.path.dirname(cur))):
            shutil.chown(d, *owner)
            for f in files:
                shutil.chown(os.path.join(d, f), *owner)


class Session:
    """One IMAP connection; it keeps the message count its server told it."""

    def __init__(self, port, timeout):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.rd = self.sock.makefile("rb")
        self.tag = 0
        self.exists = 0
        self.rd.readline()

    def _line(self):
        line = self.rd.readline()
        if not line:
            raise EOFError("connection closed")
        m = LITERAL.search(line)
        while m:  # a literal inside an untagged answer (FETCH)
            self.rd.read(int(m.group(1)))
            more = self.rd.readline()
            line += more
            m = LITERAL.search(more)
        return line

    def run(self, text, literal=None):
        """Sends a command; its status line and seconds from sending to answer."""
        self.tag += 1
        tag = b"a%d " % self.tag
        t0 = time.monotonic()
        if literal is None:
            self.sock.sendall(tag + text.encode() + b"\r\n")
        else:
            self.sock.sendall(tag + text.encode() + b" {%d}\r\n" % len(literal))
            while not self._line().startswith(b"+"):
                pass
            self.sock.sendall(literal + b"\r\n")
        while True:
            line = self._line()
            if line.startswith(tag):
                return line, time.monotonic() - t0
            m = COUNT.match(line)
            if m and m.group(2).upper() == b"EXISTS":
                self.exists = int(m.group(1))
            elif m:
                self.exists -= 1

    def close(self):
        try:
            self.run("LOGOUT")
        except (OSError, EOFError):
            pass
        self.sock.close()


def ok(line):
    return line.split(b" ", 2)[1:2] == [b"OK"]


def login_select(port, password, timeout):
    s = Session(port, timeout)
    for cmd in (f'LOGIN "{USER}" "{password}"', "SELECT INBOX"):
        line, _ = s.run(cmd)
        if not ok(line):
            raise RuntimeError(f"{cmd}: {line!r}")
    return s


def mix(port, password, a, seed):
    """One timed run; the figures."""
    sessions = [login_select(port, password, a.timeout)
                for _ in range(a.storers + a.appenders + a.expungers)]
    times = {"STORE": [], "APPEND": [], "EXPUNGE": []}
    failed = []
    lock = threading.Lock()
    start = time.monotonic()
    deadline = start + a.seconds

    def note(kind, line, secs, cmd):
        with lock:
            times[kind].append(secs)
            if not ok(line):
                failed.append(f"{cmd}: {line!r}")

    def storer(s, rnd):
        while time.monotonic() < deadline:
            if s.exists == 0:
                s.run("NOOP")
                continue
            cmd = "STORE %d %s (%s)" % (rnd.randint(1, s.exists), rnd.choice(["+FLAGS", "-FLAGS"]),
                                        rnd.choice(["\\Seen", "\\Flagged", "\\Answered"]))
            note("STORE", *s.run(cmd), cmd)

    def appender(s, rnd):
        n = 0
        while time.monotonic() < deadline:
            n += 1
            note("APPEND", *s.run("APPEND INBOX", message(10_000_000 + rnd.randrange(10**9))),
                 "APPEND")

    def expunger(s, rnd):
        while time.monotonic() < deadline:
            if s.exists:
                cmd = "STORE %d +FLAGS.SILENT (\\Deleted)" % rnd.randint(1, s.exists)
                note("STORE", *s.run(cmd), cmd)
            note("EXPUNGE", *s.run("EXPUNGE"), "EXPUNGE")

    roles = [storer] * a.storers + [appender] * a.appenders + [expunger] * a.expungers
    errors = []

    def guarded(role, s, rnd):
        try:
            role(s, rnd)
        except Exception as e:  # a dropped connection ends the session, and is reported
            errors.append(f"{role.__name__}: {e!r}")

    load_before = os.getloadavg()
    threads = [threading.Thread(target=guarded, args=(r, s, random.Random(seed * 100 + i)))
               for i, (r, s) in enumerate(zip(roles, sessions))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    load_after = os.getloadavg()
    for s in sessions:
        s.close()
    stores = sorted(times["STORE"])
    every = [x for v in times.values() for x in v]
    return {
        "store_per_s": "%.2f" % (len(stores) / elapsed),
        "store_median_ms": "%.1f" % (1000 * statistics.median(stores)) if stores else "-",
        "store_p90_ms": "%.1f" % (1000 * stores[int(0.9 * (len(stores) - 1))]) if stores else "-",
        "worst_ms": "%.0f" % (1000 * max(every)) if every else "-",
        "worst_by_kind_ms": ",".join("%s:%.0f" % (k.lower(), 1000 * max(v))
                                     for k, v in times.items() if v),
        "over_10s": sum(1 for x in every if x > SLOW),
        "append_per_s": "%.2f" % (len(times["APPEND"]) / elapsed),
        "expunge_per_s": "%.2f" % (len(times["EXPUNGE"]) / elapsed),
        "expunge_median_ms": "%.1f" % (1000 * statistics.median(times["EXPUNGE"]))
        if times["EXPUNGE"] else "-",
        "seconds": "%.1f" % elapsed,
        "load_before": "%.1f" % load_before[0],
        "load_after": "%.1f" % load_after[0],
        "failed": len(failed) + len(errors),
    }, failed + errors


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--peers-env", help="env file of peers.sh: its IMAP target runs too")
    ap.add_argument("--messages", type=int, default=100_000)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--storers", type=int, default=5)
    ap.add_argument("--appenders", type=int, default=5)
    ap.add_argument("--expungers", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=600, help="seconds one answer may take")
    ap.add_argument("--only", choices=["ours", "peer"], help="run one target only")
    a = ap.parse_args()
    targets = []
    if a.only != "peer":
        targets.append(("ours", None))
    if a.peers_env and a.only != "ours":
        targets.append((None, imap_idle.read_env(a.peers_env)))
    # Each run starts from a folder of --messages files, filled afresh, and (for ours) a server
    # of its own; the targets take turns.
    for run in range(a.repeat):
        for ours, env in targets:
            server = None
            try:
                if ours:
                    name, password = "ours", "pw"
                    server, port = imap_idle.start_ours(50)
                    fill(os.path.join(server.root, "mail", "bench.test", "u1", ".maildir", "cur"),
                         a.messages)
                else:
                    name, password = env.get("TARGET_NAME", "peers"), env.get("BENCH_PASSWORD", "pw")
                    port = int(env["IMAP_PORT"])
                    maildir = env["MAILDIR_PATTERN"].replace("%u", "u1")
                    shutil.rmtree(maildir, ignore_errors=True)
                    fill(os.path.join(maildir, "cur"), a.messages, owner=("mail", "mail"))
                t0 = time.monotonic()
                login_select(port, password, a.timeout).close()  # the first look indexes the files
                first = time.monotonic() - t0
                figures, problems = mix(port, password, a, seed=run + 1)
                print(f"imap-mix target={name} run={run} messages={a.messages} "
                      f"first_select_s={first:.1f} "
                      + " ".join(f"{k}={v}" for k, v in figures.items()), flush=True)
                for p in problems[:5]:
                    print(f"imap-mix target={name} run={run} problem={p}", flush=True)
            finally:
                if server:
                    server.stop()
                    server.close()

if __name__ == "__main__":
    main()
