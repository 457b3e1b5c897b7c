#!/usr/bin/python3
"""End-to-end messages per second, from SMTP into u1's Maildir: the real ostelsrv (the SQLite
queue, queue passes delivering into the Maildir storage) next to the SMTP target of a peers
env file (Postfix handing on to Dovecot over LMTP), run in turn with
../shared/peers/smtp-intake.sh --maildir.

    OSTELSRV=build/src/cmd/ostelsrv/ostelsrv bench/queue_delivery/queue_delivery.py \
        [--peers-env /tmp/peers/peers.env] [--configs 10:2000:1] [--repeat 2]

Each config is sessions:messages:size_kb. Output: the script's smtp-intake and smtp-e2e lines,
with target=... appended.
"""
import argparse
import importlib.util
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.environ.get("PEERS_DIR", os.path.join(HERE, "..", "..", "..", "shared", "peers"))


def load(name, path):
    module_source = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(module_source)
    module_source.loader.exec_module(mod)
    return mod


smtp_intake = load("smtp_intake", os.path.join(HERE, "..", "smtp_intake", "smtp_intake.py"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--peers-env", help="env file of peers.sh: its SMTP target runs too")
    ap.add_argument("--configs", default="10:2000:1")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--from", dest="sender", default="from@sender.test")
    ap.add_argument("--timeout", default="900")
    a = ap.parse_args()
    configs = [tuple(int(x) for x in c.split(":")) for c in a.configs.split(",")]
    s, port = smtp_intake.start_ours(max(c[0] for c in configs) + 50)
    try:
        targets = [("ours", f"127.0.0.1:{port}",
                    os.path.join(s.root, "mail", "bench.test", "u1", ".maildir"))]
        if a.peers_env:
            env = smtp_intake.imap_idle.read_env(a.peers_env)
            targets.append((env.get("TARGET_NAME", "peers"), env["SMTP_ADDR"],
                            env["MAILDIR_PATTERN"].replace("%u", "u1")))
        for run in range(a.repeat):
            for sessions, messages, size_kb in configs:
                for name, addr, maildir in targets:
                    subprocess.run([os.path.join(PEERS, "smtp-intake.sh"), "--maildir", maildir,
                                    "--timeout", a.timeout, "--label",
                                    f"target={name} run={run} from={a.sender}", "--from",
                                    a.sender, addr, str(sessions), str(messages), str(size_kb)],
                                   check=False)
    finally:
        s.stop()
        s.close()


if __name__ == "__main__":
    main()
