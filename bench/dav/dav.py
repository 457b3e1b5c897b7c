#!/usr/bin/python3
"""CalDAV beside Radicale: ../shared/peers/dav-bench.py against a throwaway ostelsrv on the
PostgreSQL road (set up as scripts/run.sh sets it up, with the suite's users u1..u10, password
"pw") and against the Radicale that ../shared/peers/peers.sh starts, alternating in one
session, summarised as ratios to Radicale by ../shared/peers/summarize.py.

    OSTELSRV=build-rel/src/cmd/ostelsrv/ostelsrv bench/dav/dav.py [--repeat 3] \
        [--events 1000] [--out results.txt] [--peers-env FILE]

Each run of ours gets a calendar of its own made beforehand in the storage, with both week
limits 0 so that every event is listed (calendars are made on the console, and the DAV service
routes no MKCALENDAR), and dav-bench.py is told to --keep it; the login is the full address.
Radicale's calendar is deleted and made again by dav-bench.py itself, as run-suite.sh does.
"""
import argparse
import imaplib
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "road"))
import road  # noqa: E402
from road import PEERS, first_run  # noqa: E402

USER = "u1"


def load_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            k, sep, v = line.strip().partition("=")
            if sep and not k.startswith("#"):
                env[k] = v
    return env


def our_calendar(ours, address, run):
    """A calendar of address for one run, every event listed; its id."""
    mail = first_run.PG_DBS["mail"]
    cal_id = ours.cluster.sql(mail, (
        "insert into cals_calendars(name, show_from_n_weeks, show_to_n_weeks, allow_freebusy, "
        f"updated_at, color) values('bench-{run}', 0, 0, true, now(), '') returning id")).strip()
    ours.cluster.sql(mail, (
        "insert into cals_calendars_access(cal_id, domain, access_to, is_owner, permissions, "
        f"is_group) values({cal_id}, '{first_run.DOMAIN}', '{address}', true, 'all', false)"))
    return cal_id


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--peers-env", help="env file of peers that already run (else they are started)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--events", type=int, default=1000)
    ap.add_argument("--out")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="ostel-dav-")
    out = a.out or os.path.join(work, "results.txt")
    peers_env, started_peers, ours = a.peers_env, False, None
    try:
        ours = road.Ours(work, "ours", pg=True)
        address = f"{USER}@{first_run.DOMAIN}"
        # The first login makes the mailbox, and with it the storage's calendar tables.
        with imaplib.IMAP4("127.0.0.1", ours.ports["IMAP"], timeout=30) as m:
            m.login(address, road.PASSWORD)
        if not peers_env:
            peers_env = os.path.join(work, "peers.env")
            subprocess.run([os.path.join(PEERS, "peers.sh"), "start"], check=True,
                           env={**os.environ, "PEERS_ENV_FILE": peers_env})
            started_peers = True
        peers = load_env(peers_env)
        stamp = time.strftime("%H%M%S")
        with open(out, "a") as f:
            f.write(f"# dav.py events={a.events} load={os.getloadavg()[0]:.1f}\n")
        for r in range(1, a.repeat + 1):
            # Alternating which goes first, so that neither always meets a warmer machine.
            order = ("peers", "ours") if r % 2 else ("ours", "peers")
            for target in order:
                if target == "peers":
                    url = peers["DAV_CAL_URL_PATTERN"].replace("%r", f"{stamp}-r{r}")
                    args = ["--user", peers.get("DAV_USER", USER)]
                else:
                    cal = our_calendar(ours, address, r)
                    url = f"http://127.0.0.1:{ours.ports['DAV']}/caldav/{address}/calendars/{cal}/"
                    args = ["--user", address, "--keep"]
                res = subprocess.run(
                    ["/usr/bin/python3", os.path.join(PEERS, "dav-bench.py"), "--url", url,
                     "--password", peers.get("BENCH_PASSWORD", road.PASSWORD), "--events",
                     str(a.events), "--label", f"target={target} run={r} events={a.events}",
                     *args], capture_output=True, text=True, timeout=3600)
                with open(out, "a") as f:
                    f.write(res.stdout)
                sys.stdout.write(res.stdout + res.stderr)
        with open(out, "a") as f:
            f.write(f"# load at the end={os.getloadavg()[0]:.1f}\n")
        subprocess.run([os.path.join(PEERS, "summarize.py"), out, "--base", "peers"], check=False)
        print(f"results: {out}; load average {os.getloadavg()}")
    finally:
        if ours:
            ours.stop()
        if started_peers:
            subprocess.run([os.path.join(PEERS, "peers.sh"), "stop"], check=False,
                           env={**os.environ, "PEERS_ENV_FILE": peers_env})


if __name__ == "__main__":
    main()
