#!/usr/bin/python3
"""The whole road side by side with the peers: a throwaway ostelsrv set up as scripts/run.sh sets
it up on its first run (scripts/first_run.py: through the console, SQLite settings and queue, a
Maildir storage and a JSON user database for example.test), with the suite's users u1..u10
(password "pw") and room for its 100 SMTP sessions added through the same console, next to the
private Postfix handing on to Dovecot over LMTP that ../shared/peers/peers.sh starts, both
driven in one run by ../shared/peers/run-suite.sh and summarised as ratios to the peers.

    OSTELSRV=build-rel/src/cmd/ostelsrv/ostelsrv bench/road/road.py \
        [--only smtp,imap] [--repeat 3] [--out results.txt] [--peers-env FILE]

Without --peers-env the script starts the peers itself and stops them at the end. The workload
knobs of run-suite.sh (SMTP_CONFIGS, IMAP_MESSAGES, ...) pass through the environment;
OSTEL_QUEUE_JOBS sets how many queue runners deliver at once (the server's default otherwise).
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.environ.get("PEERS_DIR", os.path.join(HERE, "..", "..", "..", "shared", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import first_run  # noqa: E402

USERS = [f"u{i}" for i in range(1, 11)]
PASSWORD = "pw"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Ours:
    """ostelsrv with its var/ in a temporary directory, on free ports."""

    def __init__(self, work):
        self.ports = {name: free_port() for name in ("SMTP", "IMAP", "DAV", "CONSOLE", "CTL")}
        os.environ.update({f"OSTEL_{k}_PORT": str(v) for k, v in self.ports.items()})
        self.paths = first_run.layout(os.path.join(work, "var"))
        for d in (self.paths["root"], self.paths["home"], self.paths["data"]):
            os.makedirs(d, mode=0o700, exist_ok=True)
        first_run.write_ini(self.paths)
        self.log = open(os.path.join(work, "ostelsrv.log"), "wb")
        self.proc = subprocess.Popen([os.environ["OSTELSRV"]], stderr=self.log,
                                     env=dict(os.environ, HOME=self.paths["home"]))
        try:
            console, sid, _ = first_run.setup(self.paths)
            for u in USERS:
                first_run.add_user(console, sid, f"{u}@{first_run.DOMAIN}", PASSWORD, u)
            # OSTEL_QUEUE_JOBS: queue runners at once (the quickstart keeps the server's default);
            # the peers' Postfix hands on to Dovecot over up to 20 LMTP connections at once.
            extra = {"QueueConcurrentJobs": int(os.environ["OSTEL_QUEUE_JOBS"])} \
                if os.environ.get("OSTEL_QUEUE_JOBS") else {}
            first_run.update_settings(console, SMTPMaxClients=250, **extra)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        self.proc.terminate()
        self.proc.wait(60)
        self.log.close()


def write_env(path, ours):
    lines = {
        "TARGET_NAME": "ours",
        "SMTP_ADDR": f"127.0.0.1:{ours.ports['SMTP']}",
        "MAILDIR_PATTERN": os.path.join(ours.paths["mail"], first_run.DOMAIN, "%u", ".maildir"),
        "IMAP_HOST": "127.0.0.1",
        "IMAP_PORT": str(ours.ports["IMAP"]),
        "IMAP_PID": str(ours.proc.pid),
        "BENCH_PASSWORD": PASSWORD,
        "BENCH_DOMAIN": first_run.DOMAIN,
    }
    with open(path, "w") as f:
        f.writelines(f"{k}={v}\n" for k, v in lines.items())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--peers-env", help="env file of peers that already run (else they are started)")
    ap.add_argument("--only", default="smtp,imap")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--out")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="ostel-road-")
    out = a.out or os.path.join(work, "results.txt")
    peers_env = a.peers_env
    started_peers = False
    ours = Ours(work)
    try:
        ours_env = os.path.join(work, "ours.env")
        write_env(ours_env, ours)
        if not peers_env:
            peers_env = os.path.join(work, "peers.env")
            subprocess.run([os.path.join(PEERS, "peers.sh"), "start"], check=True,
                           env={**os.environ, "PEERS_ENV_FILE": peers_env})
            started_peers = True
        subprocess.run([os.path.join(PEERS, "run-suite.sh"), "--env", peers_env, "--env", ours_env,
                        "--repeat", str(a.repeat), "--only", a.only, "--out", out], check=False)
        subprocess.run([os.path.join(PEERS, "summarize.py"), out, "--base", "peers"], check=False)
        print(f"results: {out}")
    finally:
        ours.stop()
        if started_peers:
            subprocess.run([os.path.join(PEERS, "peers.sh"), "stop"], check=False,
                           env={**os.environ, "PEERS_ENV_FILE": peers_env})


if __name__ == "__main__":
    main()
