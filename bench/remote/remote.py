#!/usr/bin/python3
"""Messages per second relayed to remote domains: 2,000 1 KB messages injected with Postfix's
smtp-source from a trusted client, spread over 10 and then 100 recipient domains whose MX
records (dnsmasq) name Postfix's smtp-sink on 127.0.0.2:25, timed from the first message
until the sink has them all. The real ostelsrv (SQLite queue, its queue runner dialling the
MX hosts) runs next to the Postfix of ../shared/peers/peers.sh, which relays the same load
to the same sink through a transport map, at the same delivery concurrency. Ours runs once
more with a DKIM key of the sender's domain.

Everything runs in a network and mount namespace of its own (root needed), whose
/etc/resolv.conf names the dnsmasq on 127.0.0.1:53; peers.sh starts its instance inside it.

    OSTELSRV=build/src/cmd/ostelsrv/ostelsrv bench/remote/remote.py \
        [--messages 2000] [--domains 10,100] [--concurrency 20] [--key-bits 2048] [--repeat 1]

Output: one line per run, "remote target=... domains=... rate=.../s".
"""
import argparse
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
import harness  # noqa: E402
from test_json_userdb import put  # noqa: E402
from test_remote_delivery import Namespace, dkim_key  # noqa: E402

PEERS = os.environ.get("PEERS_DIR", os.path.join(HERE, "..", "..", "..", "shared", "peers"))
SINK = "127.0.0.2"
SENDER = "from@sender.test"


def domains(n):
    return [f"d{i}.bench.test" for i in range(n)]


def start_dns(ns, max_domains):
    records = [f"--host-record=mx.sink.test,{SINK}"]
    records += [f"--mx-host={d},mx.sink.test,10" for d in domains(max_domains)]
    ns.spawn("dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=53",
             "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
             "--user=root", "--local=/test/", "--cache-size=10000", *records)


def start_ours(ns, tmp, concurrency, key_bits):
    """ostelsrv with a SQLite queue and no mail domains: every recipient is remote."""
    s = harness.Server()
    db_path = harness.with_sqlite_settings(s)
    db = sqlite3.connect(db_path)
    with db:
        put(db, "SmtpQueue", ["sqliteFilesSmtpQueue"])
        put(db, "plugins|3|sqliteFilesSmtpQueue|SMTPQueueDir", [os.path.join(s.root, "queue")])
        put(db, "ServerName", ["mx.ostel.test"])
        put(db, "FullallowedHosts", ["127.0.0.1"])
        put(db, "SMTPMaxClients", [500], "int_value")
        put(db, "QueueConcurrentJobs", [concurrency], "int_value")
        for check in ("BlockSpfFailedSenders", "CheckGreylist", "CheckDnsbl"):
            put(db, check, [0], "bool_value")
        (port,) = db.execute("select int_value from param_values join names on names.id = name_id "
                             "where name = 'SMTPListenPort'").fetchone()
    db.close()
    s.start(wrapper=ns.enter)
    if not ns.wait_port(port):
        raise RuntimeError(f"ostelsrv does not listen: {s.log()}")
    return s, db_path, port


def set_dkim_key(tmp, db_path, bits):
    """A key for the sender's domain, stored as the key store keeps it; None removes it."""
    domain = SENDER.split("@")[1]
    db = sqlite3.connect(db_path)
    with db:
        if bits is None:
            for what in ("privateKeyPem", "selector", "dnsTxt"):
                put(db, f"dkim|{domain}|{what}", [""])
        else:
            pem, record = dkim_key(os.path.join(tmp, "dkim.pem"), bits)
            put(db, f"dkim|{domain}|privateKeyPem", [pem])
            put(db, f"dkim|{domain}|selector", ["bench"])
            put(db, f"dkim|{domain}|dnsTxt", [f'bench._domainkey.{domain}.\tIN\tTXT\t"{record}"'])
    db.close()


def start_peers(ns, env, concurrency, max_domains):
    """peers.sh's instance inside the namespace, its Postfix relaying the bench domains to the
    sink through a transport map, with `concurrency` smtp processes at most."""
    env_file = env["PEERS_ENV_FILE"]
    ns.run(os.path.join(PEERS, "peers.sh"), "start", env=env)
    conf = {}
    with open(env_file) as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                k, v = line.strip().split("=", 1)
                conf[k] = v
    cfg = conf["POSTFIX_CONFIG_DIR"]
    tmap = os.path.join(cfg, "transport")
    with open(tmap, "w") as f:
        for d in domains(max_domains):
            f.write(f"{d} smtp:[{SINK}]:25\n")
    ns.run("postconf", "-c", cfg, "-e", f"transport_maps = texthash:{tmap}",
           f"default_destination_concurrency_limit = {concurrency}")
    ns.run("postconf", "-c", cfg, "-F", f"smtp/unix/process_limit={concurrency}")
    ns.run("postfix", "-c", cfg, "reload")
    time.sleep(1)
    return conf


def measure(ns, tmp, addr, n_domains, messages, sessions):
    """Seconds from the first injected message until the sink holds all of them; seconds
    until the injection ended and until the sink had its first message."""
    dump = tempfile.mkdtemp(prefix="sink-", dir=tmp)
    os.chmod(dump, 0o777)
    sink = ns.spawn("smtp-sink", "-u", "nobody", "-d", os.path.join(dump, "%H%M%S."),
                    f"{SINK}:25", "1000")
    if not ns.wait_port(25, SINK):
        raise RuntimeError("smtp-sink does not listen")
    # Our first connection was the probe: let it go.
    time.sleep(0.2)
    per = [messages // n_domains + (1 if i < messages % n_domains else 0)
           for i in range(n_domains)]
    # One smtp-source per domain; the sessions are shared out among them.
    each = max(1, sessions // n_domains)
    start = time.time()
    sources = [ns.spawn("smtp-source", "-s", str(each), "-m", str(m), "-l", "1024", "-f", SENDER,
                        "-t", f"u@{d}", addr)
               for d, m in zip(domains(n_domains), per) if m]
    deadline = start + 900
    got = 0
    injected = first = None
    while time.time() < deadline:
        got = len(os.listdir(dump))
        now = time.time() - start
        if first is None and got:
            first = now
        if injected is None and all(p.poll() is not None for p in sources):
            injected = now
        if got >= messages:
            break
        time.sleep(0.02)
    elapsed = time.time() - start
    for p in sources:
        p.wait(60)
    injected = injected or elapsed
    ns.stop(sink)
    shutil.rmtree(dump, ignore_errors=True)
    if got < messages:
        raise RuntimeError(f"the sink got {got} of {messages} messages from {addr}")
    return elapsed, injected, first


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--messages", type=int, default=2000)
    ap.add_argument("--domains", default="10,100")
    ap.add_argument("--concurrency", type=int, default=20)
    ap.add_argument("--sessions", type=int, default=10)
    ap.add_argument("--key-bits", type=int, default=2048)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--targets", default="ours,postfix,ours-dkim")
    ap.add_argument("--perf", help="record ostelsrv's runs with perf into PREFIX-<target>-<n>.data")
    ap.add_argument("--call-graph", default="fp", help="perf's --call-graph (fp, dwarf)")
    a = ap.parse_args()
    counts = [int(x) for x in a.domains.split(",")]
    targets = a.targets.split(",")
    tmp = tempfile.mkdtemp(prefix="ostel-bench-remote-")
    os.chmod(tmp, 0o755)
    ns = Namespace(tmp)
    s = None
    peers_env = dict(os.environ, PEERS_ENV_FILE=os.path.join(tmp, "peers.env"))
    try:
        start_dns(ns, max(counts))
        s, db_path, port = start_ours(ns, tmp, a.concurrency, a.key_bits)
        if "postfix" in targets:
            conf = start_peers(ns, peers_env, a.concurrency, max(counts))
        for run in range(a.repeat):
            for n in counts:
                for t in targets:
                    if t == "postfix":
                        addr = conf["SMTP_ADDR"]
                    else:
                        addr = f"127.0.0.1:{port}"
                        set_dkim_key(tmp, db_path, a.key_bits if t == "ours-dkim" else None)
                    perf = None
                    if a.perf and t != "postfix":
                        perf = subprocess.Popen(["perf", "record", "--call-graph", a.call_graph,
                                                 "-F", "499", "-p", str(s.proc.pid),
                                                 "-o", f"{a.perf}-{t}-{n}.data"],
                                                stdout=subprocess.DEVNULL,
                                                stderr=subprocess.DEVNULL)
                    secs, injected, first = measure(ns, tmp, addr, n, a.messages, a.sessions)
                    if perf:
                        perf.send_signal(2)
                        perf.wait(60)
                    print(f"remote target={t} run={run} domains={n} messages={a.messages} "
                          f"concurrency={a.concurrency} seconds={secs:.2f} injected={injected:.2f} "
                          f"first={first:.2f} "
                          f"rate={a.messages / secs:.0f}/s", flush=True)
    finally:
        if os.path.exists(peers_env["PEERS_ENV_FILE"]):
            try:
                ns.run(os.path.join(PEERS, "peers.sh"), "stop", env=peers_env)
            except RuntimeError as e:
                print(f"peers.sh stop failed: {e}", file=sys.stderr)
        if s:
            s.stop()
            s.close()
        ns.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
