#!/usr/bin/python3
"""Syncs per delivered message, ours and the peers', counted the same way: the system-wide
tracepoints of fsync, fdatasync and sync_file_range (`perf record -a`) while
../shared/peers/smtp-intake.sh sends a batch from SMTP to a Maildir, counted for the
processes of each side only (ostelsrv; Postfix and Dovecot with every process they start,
seen by a watch of /proc that runs beside the batch). Each side takes its turn, and the
last syncs after the final message arrived are counted too (--settle seconds).

    OSTELSRV=build-rel/src/cmd/ostelsrv/ostelsrv PEERS_DIR=/path/to/shared/peers \\
        bench/road/syncs.py [--peers-env FILE] [--config 10:2000:1] [--config 100:5000:1]

Ours is set up as bench/road/road.py sets it up (the quickstart's settings and users).
Needs root (perf on every CPU).
"""
import argparse
import collections
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import road  # noqa: E402

EVENTS = ["syscalls:sys_enter_fsync", "syscalls:sys_enter_fdatasync",
          "syscalls:sys_enter_sync_file_range"]


def read_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                k, v = line.rstrip("\n").split("=", 1)
                env[k] = v.strip("'\"")
    return env


def descendants(roots):
    """The pids of roots and of every process below them, from one reading of /proc."""
    parent = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                rest = f.read().rsplit(")", 1)[1].split()
            parent[int(d)] = int(rest[1])
        except (OSError, IndexError, ValueError):
            continue
    out = set(r for r in roots if r in parent)
    grew = True
    while grew:
        grew = False
        for pid, pp in parent.items():
            if pp in out and pid not in out:
                out.add(pid)
                grew = True
    return out


class Watch(threading.Thread):
    """Every process of the roots' trees seen while it runs (short-lived ones included)."""

    def __init__(self, roots):
        super().__init__(daemon=True)
        self.roots, self.seen, self.stop = roots, set(), threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.seen |= descendants(self.roots)
            self.stop.wait(0.05)
        self.seen |= descendants(self.roots)


def count(work, name, roots, addr, maildir, rcpt, sessions, messages, size_kb, settle):
    data = os.path.join(work, f"perf-{name}-{sessions}-{messages}-{size_kb}.data")
    perf = subprocess.Popen(["perf", "record", "-q", "-a", "-o", data,
                             *sum((["-e", e] for e in EVENTS), [])],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.5)  # perf attaches to every CPU before the batch starts
    watch = Watch(roots)
    watch.start()
    out = subprocess.run([os.path.join(road.PEERS, "smtp-intake.sh"), "--maildir", maildir,
                          "--rcpt", rcpt, addr, str(sessions), str(messages), str(size_kb)],
                         capture_output=True, text=True)
    time.sleep(settle)
    watch.stop.set()
    watch.join()
    perf.send_signal(signal.SIGINT)
    perf.wait(60)
    script = subprocess.run(["perf", "script", "-i", data, "-F", "pid,event"],
                            capture_output=True, text=True).stdout
    by_event = collections.Counter()
    for line in script.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].isdigit() and int(parts[0]) in watch.seen:
            by_event[parts[1].rstrip(":").split(":")[-1]] += 1
    os.remove(data)
    complete = "complete=yes" in out.stdout
    total = sum(by_event.values())
    detail = " ".join(f"{k}={v}" for k, v in sorted(by_event.items()))
    print(f"syncs target={name} sessions={sessions} messages={messages} size_kb={size_kb} "
          f"syncs={total} syncs_per_msg={total / messages:.2f} {detail} "
          f"complete={'yes' if complete else 'no'} load={os.getloadavg()[0]:.1f}", flush=True)
    if not complete:
        print(out.stdout + out.stderr, file=sys.stderr)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--peers-env", help="env file of peers that already run (else they are started)")
    ap.add_argument("--config", action="append", help="sessions:messages:size_kb")
    ap.add_argument("--settle", type=float, default=2.0)
    a = ap.parse_args()
    configs = [tuple(int(x) for x in c.split(":")) for c in (a.config or ["10:2000:1", "100:5000:1"])]
    work = tempfile.mkdtemp(prefix="ostel-syncs-")
    peers_env, started = a.peers_env, False
    ours = None
    try:
        ours = road.Ours(work)
        if not peers_env:
            peers_env = os.path.join(work, "peers.env")
            subprocess.run([os.path.join(road.PEERS, "peers.sh"), "start"], check=True,
                           env={**os.environ, "PEERS_ENV_FILE": peers_env})
            started = True
        penv = read_env(peers_env)
        peer_roots = [int(penv["POSTFIX_PID"]), int(penv["DOVECOT_PID"])]
        targets = [("peers", peer_roots, penv["SMTP_ADDR"], penv["MAILDIR_PATTERN"],
                    penv.get("BENCH_DOMAIN", "bench.test")),
                   ("ours", [ours.nodes[0].proc.pid], ours.smtp_addr(), ours.maildir_pattern(),
                    road.first_run.DOMAIN)]
        for i, (sessions, messages, size_kb) in enumerate(configs):
            user = f"u{10 - i}"  # a fresh mailbox per config on each side
            for name, roots, addr, pattern, domain in targets:
                count(work, name, roots, addr, pattern.replace("%u", user), f"{user}@{domain}",
                      sessions, messages, size_kb, a.settle)
    finally:
        if ours:
            ours.stop()
        if started:
            subprocess.run([os.path.join(road.PEERS, "peers.sh"), "stop"], check=False,
                           env={**os.environ, "PEERS_ENV_FILE": peers_env})


if __name__ == "__main__":
    main()
