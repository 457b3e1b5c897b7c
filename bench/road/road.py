#!/usr/bin/python3
"""The whole road side by side with the peers: a throwaway ostelsrv (JSON users u1..u10 with
password "pw", a Maildir storage for bench.test, the SQLite queue) next to the private Postfix
handing on to Dovecot over LMTP that ../shared/peers/peers.sh starts, both driven in one run by
../shared/peers/run-suite.sh and summarised as ratios to the peers.

    OSTELSRV=build-rel/src/cmd/ostelsrv/ostelsrv bench/road/road.py \
        [--only smtp,imap] [--repeat 3] [--out results.txt] [--peers-env FILE]

Without --peers-env the script starts the peers itself and stops them at the end. The workload
knobs of run-suite.sh (SMTP_CONFIGS, IMAP_MESSAGES, ...) pass through the environment.
"""
import argparse
import importlib.util
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.environ.get("PEERS_DIR", os.path.join(HERE, "..", "..", "..", "shared", "peers"))


def load(name, path):
    module_source = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(module_source)
    module_source.loader.exec_module(mod)
    return mod


smtp_intake = load("smtp_intake", os.path.join(HERE, "..", "smtp_intake", "smtp_intake.py"))


def write_env(path, server, smtp_port, imap_port):
    lines = {
        "TARGET_NAME": "ours",
        "SMTP_ADDR": f"127.0.0.1:{smtp_port}",
        "MAILDIR_PATTERN": os.path.join(server.root, "mail", "bench.test", "%u", ".maildir"),
        "IMAP_HOST": "127.0.0.1",
        "IMAP_PORT": str(imap_port),
        "IMAP_PID": str(server.proc.pid),
        "BENCH_PASSWORD": "pw",
        "BENCH_DOMAIN": "bench.test",
    }
    with open(path, "w") as f:
        f.writelines(f"{k}={v}\n" for k, v in lines.items())


def imap_port_of(server):
    import sqlite3
    db = sqlite3.connect(os.path.join(server.root, "settings", "settingsdb.sqlite3"))
    try:
        (port,) = db.execute("select int_value from param_values join names on names.id = name_id "
                             "where name = 'IMAPListenPort'").fetchone()
    finally:
        db.close()
    return port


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
    server, smtp_port = smtp_intake.start_ours(250)
    try:
        imap_port = imap_port_of(server)
        if not smtp_intake.harness.wait_port(imap_port):
            raise RuntimeError(f"ostelsrv does not listen for IMAP: {server.log()}")
        ours_env = os.path.join(work, "ours.env")
        write_env(ours_env, server, smtp_port, imap_port)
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
        server.stop()
        server.close()
        if started_peers:
            subprocess.run([os.path.join(PEERS, "peers.sh"), "stop"], check=False,
                           env={**os.environ, "PEERS_ENV_FILE": peers_env})


if __name__ == "__main__":
    main()
