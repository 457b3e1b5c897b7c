#!/usr/bin/python3
"""Accepted messages per second of the SMTP intake: the real ostelsrv (a JSON user database
and a Maildir storage for bench.test, the SQLite queue, every copy durable before its 250)
next to the SMTP target of a peers env file, run in turn with ../shared/peers/smtp-intake.sh.

    OSTELSRV=build/src/cmd/ostelsrv/ostelsrv bench/smtp_intake/smtp_intake.py \
        [--peers-env /tmp/peers/peers.env] [--configs 10:2000:1,100:5000:1,10:1000:100,100:2000:100]
        [--repeat 2]

Each config is sessions:messages:size_kb. The sender from@bench.test comes from 127.0.0.1, a
trusted host. Queue passes deliver to u1's Maildir while the runs go on, as Postfix hands
its mail on over LMTP. Output: the script's own lines, with target=... appended.
"""
import argparse
import importlib.util
import os
import sqlite3
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
import harness  # noqa: E402

PEERS = os.environ.get("PEERS_DIR", os.path.join(HERE, "..", "..", "..", "shared", "peers"))


def load(name, path):
    module_source = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(module_source)
    module_source.loader.exec_module(mod)
    return mod


imap_idle = load("imap_idle", os.path.join(HERE, "..", "imap_idle", "imap_idle.py"))


def start_ours(max_clients):
    """The IMAP benchmark's server (users u1..u10, Maildir for bench.test), restarted with the
    SQLite queue chosen and room for max_clients SMTP sessions from 127.0.0.1 (twice that as
    the limit: one address holds half of it at most)."""
    s, _ = imap_idle.start_ours(max(max_clients, 100))
    s.stop()
    s.proc.stderr.close()
    db_path = os.path.join(s.root, "settings", "settingsdb.sqlite3")
    db = sqlite3.connect(db_path)
    with db:
        imap_idle.put(db, "SmtpQueue", ["sqliteFilesSmtpQueue"])
        imap_idle.put(db, "plugins|3|sqliteFilesSmtpQueue|SMTPQueueDir", [os.path.join(s.root, "queue")])
        imap_idle.put(db, "SMTPMaxClients", [2 * max_clients], "int_value")
        (port,) = db.execute("select int_value from param_values join names on names.id = name_id "
                             "where name = 'SMTPListenPort'").fetchone()
    db.close()
    s.start()
    if not harness.wait_port(port):
        raise RuntimeError(f"ostelsrv does not listen: {s.log()}")
    return s, port


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--peers-env", help="env file of peers.sh: its SMTP target runs too")
    ap.add_argument("--configs", default="10:2000:1,100:5000:1,10:1000:100,100:2000:100")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--from", dest="sender", default="from@bench.test",
                    help="envelope sender (a local one costs the sender's mailbox bookkeeping)")
    a = ap.parse_args()
    configs = [tuple(int(x) for x in c.split(":")) for c in a.configs.split(",")]
    s, port = start_ours(max(c[0] for c in configs) + 50)
    try:
        targets = [("ours", f"127.0.0.1:{port}")]
        if a.peers_env:
            env = imap_idle.read_env(a.peers_env)
            targets.append((env.get("TARGET_NAME", "peers"), env["SMTP_ADDR"]))
        for run in range(a.repeat):
            for sessions, messages, size_kb in configs:
                for name, addr in targets:
                    subprocess.run([os.path.join(PEERS, "smtp-intake.sh"), "--label",
                                    f"target={name} run={run} from={a.sender}", "--from",
                                    a.sender, addr, str(sessions),
                                    str(messages), str(size_kb)], check=False)
    finally:
        s.stop()
        s.close()


if __name__ == "__main__":
    main()
