#!/usr/bin/python3
"""Memory per idle logged-in IMAP connection and logins per second: the real ostelsrv (a JSON
user database and a Maildir storage for bench.test, users u1..u10 with password "pw") next to
any target of a peers env file (../shared/peers/peers.sh writes one).

    OSTELSRV=build/src/cmd/ostelsrv/ostelsrv bench/imap_idle/imap_idle.py \
        [--peers-env /tmp/peers/peers.env] [--conns 50,1000] [--logins 300]

Memory is the PSS (and RSS) growth of the server's process tree between before and after
opening the connections, read from /proc the same way ../shared/peers/imap-bench.py reads it;
connections are spread over the ten users. One line per figure, key=value.
"""
import argparse
import hashlib
import imaplib
import importlib.util
import json
import os
import sqlite3
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
import harness  # noqa: E402

# The peers folder beside the repository (PEERS_DIR names another).
PEERS = os.environ.get("PEERS_DIR", os.path.join(HERE, "..", "..", "..", "shared", "peers"))
SOURCE = "0123456789abcdef0123456789abcdef"
USERS = [f"u{i}@bench.test" for i in range(1, 11)]


def peers_bench():
    module_source = importlib.util.spec_from_file_location("imap_bench", os.path.join(PEERS, "imap-bench.py"))
    mod = importlib.util.module_from_spec(module_source)
    module_source.loader.exec_module(mod)
    return mod


def put(db, key, values, column="str_value"):
    db.execute("insert or ignore into names(name) values(?)", (key,))
    (name_id,) = db.execute("select id from names where name = ?", (key,)).fetchone()
    db.execute("delete from param_values where name_id = ?", (name_id,))
    for seq, v in enumerate(values):
        db.execute(f"insert into param_values(name_id, seq, {column}) values(?, ?, ?)",
                   (name_id, seq, v))


def start_ours(max_clients):
    """Room for max_clients sessions from 127.0.0.1: one address holds half of a listener's
    limit at most, so the limit is twice that."""
    s = harness.Server()
    db_path = harness.with_sqlite_settings(s, ints={"IMAPMaxClients": 2 * max_clients})
    udb = os.path.join(s.root, "udb")
    mail = os.path.join(s.root, "mail")
    os.makedirs(udb, mode=0o700)
    os.makedirs(mail, mode=0o700)
    digest = hashlib.sha512(b"pw").hexdigest()
    with open(os.path.join(udb, f"jsonUserDB_{SOURCE}.gob"), "w") as f:
        json.dump({"Users": [{"Uid": f"u{i}", "Email": u, "Password": digest, "DisplayName": u,
                              "AlternateEmails": None, "Quota": -1} for i, u in enumerate(USERS)],
                   "Groups": None, "Redirects": None}, f)
    db = sqlite3.connect(db_path)
    with db:
        put(db, "UserDBProviders", [SOURCE])
        for field, value in (("Name", "local"), ("MailDomain", "bench.test"),
                             ("PluginName", "jsonFileUserDB"), ("PluginDesc", "JSON")):
            put(db, f"UserDBProviders|{SOURCE}|{field}", [value])
        put(db, f"UserDBProviders|{SOURCE}|UseInGal", [0], "bool_value")
        put(db, f"plugins|1|jsonFileUserDB|SourceIDs", [SOURCE])
        put(db, f"plugins|1|jsonFileUserDB|{SOURCE}|Dir", [udb])
        put(db, "MailStorages", ["bench.test"])
        put(db, "MailStorages|bench.test|PluginName", ["maildirStorage"])
        put(db, "MailStorages|bench.test|PluginDesc", ["Maildir"])
        put(db, "plugins|2|maildirStorage|mailDomains", ["bench.test"])
        put(db, "plugins|2|maildirStorage|bench.test|MailDirRoot", [mail])
        (port,) = db.execute("select int_value from param_values join names on names.id = name_id "
                             "where name = 'IMAPListenPort'").fetchone()
    db.close()
    s.start()
    if not harness.wait_port(port):
        raise RuntimeError(f"ostelsrv does not listen: {s.log()}")
    return s, port


def read_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            if k and not k.startswith("#"):
                env[k] = v.strip("'\"")
    return env


def out(**kv):
    print("imap-idle " + " ".join(f"{k}={v}" for k, v in kv.items()), flush=True)


def measure(bench, name, port, pid, password, conns, logins, settle):
    m = imaplib.IMAP4("127.0.0.1", port)
    m.login(USERS[0], password)
    m.logout()
    for n in conns:
        time.sleep(settle)
        before = bench.tree_mem(pid)
        open_ = []
        try:
            for i in range(n):
                c = imaplib.IMAP4("127.0.0.1", port, timeout=60)
                c.login(USERS[i % len(USERS)], password)
                open_.append(c)
            time.sleep(settle)
            after = bench.tree_mem(pid)
            rss, pss = bench.mem_delta(before, after)
            out(target=name, op="idle_auth", conns=n, pss_kb_per_conn="%.1f" % (pss / n),
                rss_kb_per_conn="%.1f" % (rss / n), procs=len(after))
        finally:
            for c in open_:
                try:
                    c.logout()
                except Exception:
                    pass
    t = time.perf_counter()
    for i in range(logins):
        c = imaplib.IMAP4("127.0.0.1", port, timeout=60)
        c.login(USERS[i % len(USERS)], password)
        c.logout()
    dt = time.perf_counter() - t
    out(target=name, op="logins", count=logins, per_s="%.1f" % (logins / dt))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--peers-env", help="env file of peers.sh: its IMAP target is measured too")
    ap.add_argument("--conns", default="50,1000")
    ap.add_argument("--logins", type=int, default=300)
    ap.add_argument("--settle", type=float, default=2.0)
    a = ap.parse_args()
    conns = [int(x) for x in a.conns.split(",")]
    bench = peers_bench()
    targets = []
    s, port = start_ours(max(conns) + 100)
    try:
        targets.append(("ours", port, s.proc.pid, "pw"))
        if a.peers_env:
            env = read_env(a.peers_env)
            targets.append((env.get("TARGET_NAME", "peers"), int(env["IMAP_PORT"]),
                            int(env["IMAP_PID"]), env.get("BENCH_PASSWORD", "pw")))
        for name, p, pid, pw in targets:
            measure(bench, name, p, pid, pw, conns, a.logins, a.settle)
    finally:
        s.stop()
        s.close()


if __name__ == "__main__":
    main()
