#!/usr/bin/python3
"""The whole road side by side with the peers: a throwaway ostelsrv set up as scripts/run.sh sets
it up on its first run (scripts/first_run.py: through the console, SQLite settings and queue, a
Maildir storage and a JSON user database for example.test), with the suite's users u1..u10
(password "pw") and room for its 100 SMTP sessions added through the same console, next to the
private Postfix handing on to Dovecot over LMTP that ../shared/peers/peers.sh starts, both
driven in one run by ../shared/peers/run-suite.sh and summarised as ratios to the peers.

    OSTELSRV=build-rel/src/cmd/ostelsrv/ostelsrv bench/road/road.py \
        [--storage maildir|postgresql] [--only smtp,imap] [--repeat 3] [--out results.txt] \
        [--peers-env FILE] [--statements N]

Without --peers-env the script starts the peers itself and stops them at the end. The workload
knobs of run-suite.sh (SMTP_CONFIGS, IMAP_MESSAGES, ...) pass through the environment;
OSTEL_QUEUE_JOBS sets QueueConcurrentJobs (the server's default otherwise), which bounds the
queue's conversations with other servers; the runners delivering into the mailboxes follow
the backlog whatever it is.

--storage postgresql is the second road of run.sh (OSTEL_STORAGE=postgresql): two targets
beside the peers, "pg1" with one node and "pg2" with two nodes, each on a PostgreSQL 15 cluster
of its own at the durable defaults (fsync and synchronous_commit on), set up through the
console as run.sh sets it up. The sending client is the same smtp-source for every target:
a target of two nodes has its sessions and messages shared out between the nodes' SMTP ports
by smtp-source-nodes (one smtp-source per node, as senders share out mail among exchangers of
equal preference), and one node takes smtp-source's connections straight, as the peers do.
Since the mail is in PostgreSQL, a mirror turns each mailbox's message count into empty files
of a Maildir that run-suite.sh counts for the end-to-end figure (polled every 20 ms). IMAP goes to the first node. With --only smtp the script also prints what a message
cost each cluster: statements (a pipeline sends several in one round trip) and commits per
database, WAL bytes, and the CPU time of the cluster's processes (intake and delivery).

The IMAP road ends with the idle memory of a freshly started server on each side, once per
repetition: our (first) node and the peers' Dovecot are started anew, then IDLE_SESSIONS
(200 unless set) sessions of u7, whose INBOX holds the suite's messages, log in and SELECT it
read-only, and the growth of each server's process tree is read as imap-bench.py reads it
(op=idle_auth_fresh, op=idle_selected_fresh). The warm figures of imap-bench.py itself come
from a server that already ran the suite. Dovecot is started anew only when the script
started the peers itself.
"""
import argparse
import imaplib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.environ.get("PEERS_DIR", os.path.join(HERE, "..", "..", "..", "shared", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import first_run  # noqa: E402

USERS = [f"u{i}" for i in range(1, 11)]
PASSWORD = "pw"
# The suite's first IMAP run fills this user's INBOX.
IDLE_USER = "u7"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds):
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise RuntimeError(f"nothing listens on port {port}")
            time.sleep(0.1)


def read_env(path):
    with open(path) as f:
        pairs = [line.strip().partition("=") for line in f]
    return {k: v.strip("'\"") for k, _, v in pairs if k and not k.startswith("#")}


def restart_dovecot(peers_env):
    """Dovecot of peers.sh stopped and started again on its own configuration; the env file
    then names the new master process, so that peers.sh stop finds it. Returns its pid."""
    env = read_env(peers_env)
    conf, old, port = env["DOVECOT_CONF"], int(env["DOVECOT_PID"]), int(env["IMAP_PORT"])
    pid_file = os.path.join(os.path.dirname(conf), "run", "master.pid")
    subprocess.run(["dovecot", "-c", conf, "stop"], check=True)

    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    # The master's last child may hold the listener a moment after the master is gone.
    deadline = time.monotonic() + 30
    while (os.path.exists(f"/proc/{old}") or listening()) and time.monotonic() < deadline:
        time.sleep(0.1)
    subprocess.run(["dovecot", "-c", conf], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The master writes its pid file once it runs in the background.
    pid = 0
    while time.monotonic() < deadline + 30:
        try:
            with open(pid_file) as f:
                pid = int(f.read().strip() or 0)
        except (OSError, ValueError):
            pid = 0
        if pid and pid != old and os.path.exists(f"/proc/{pid}") and listening():
            break
        time.sleep(0.1)
    else:
        raise RuntimeError("dovecot did not start again")
    with open(f"/proc/{pid}/stat") as f:
        start = f.read().rsplit(")", 1)[1].split()[19]
    new = {"DOVECOT_PID": str(pid), "DOVECOT_PID_START": start, "IMAP_PID": str(pid)}
    with open(peers_env) as f:
        lines = f.readlines()
    with open(peers_env, "w") as f:
        for line in lines:
            k = line.partition("=")[0]
            f.write(f"{k}={new[k]}\n" if k in new else line)
    return pid


def peers_bench():
    """imap-bench.py of the peers folder, for its reading of a process tree's memory."""
    path = os.path.join(PEERS, "imap-bench.py")
    mod = types.ModuleType("imap_bench")
    mod.__file__ = path
    with open(path, encoding="utf-8") as f:
        exec(compile(f.read(), path, "exec"), mod.__dict__)
    return mod


def idle_fresh(bench, name, port, pid, user, sessions, label, out):
    """Memory per idle session of a server just started: logged in, then with INBOX selected
    read-only, as imap-bench.py measures it (a settle of one second before each reading)."""
    time.sleep(1)
    m0 = bench.tree_mem(pid)
    conns = []
    try:
        for _ in range(sessions):
            c = imaplib.IMAP4("127.0.0.1", port, timeout=120)
            c.login(user, PASSWORD)
            conns.append(c)
        lines = []
        for op in ("idle_auth_fresh", "idle_selected_fresh"):
            if op == "idle_selected_fresh":
                for c in conns:
                    typ, _ = c.select("INBOX", readonly=True)
                    if typ != "OK":
                        raise RuntimeError(f"{name}: SELECT answered {typ}")
            time.sleep(1)
            m = bench.tree_mem(pid)
            rss, pss = bench.mem_delta(m0, m)
            lines.append(f"imap-bench op={op} conns={sessions} rss_kb_per_conn={rss / sessions:.1f} "
                         f"pss_kb_per_conn={pss / sessions:.1f} procs_before={len(m0)} "
                         f"procs_after={len(m)} {label}\n")
    finally:
        for c in conns:
            try:
                c.logout()
            except (OSError, imaplib.IMAP4.error):
                pass
    with open(out, "a") as f:
        f.writelines(lines)
    sys.stdout.writelines(lines)


def fresh_idle_rounds(targets, peers_env, restart_peers, repeat, out):
    """The idle memory of freshly started servers, both sides in turn, once per repetition."""
    bench = peers_bench()
    sessions = int(os.environ.get("IDLE_SESSIONS", "200"))
    messages = os.environ.get("IMAP_MESSAGES", "10000")
    peers = read_env(peers_env)
    for r in range(1, repeat + 1):
        label = f"run={r} messages={messages}"
        if restart_peers:
            pid = restart_dovecot(peers_env)
            idle_fresh(bench, "peers", int(peers["IMAP_PORT"]), pid,
                       f"{IDLE_USER}@{peers.get('BENCH_DOMAIN', 'bench.test')}", sessions,
                       f"target=peers {label}", out)
        for ours in targets:
            node = ours.nodes[0]
            node.restart(ours.ports["IMAP"])
            idle_fresh(bench, ours.name, ours.ports["IMAP"], node.proc.pid,
                       f"{IDLE_USER}@{first_run.DOMAIN}", sessions, f"target={ours.name} {label}",
                       out)


class PgCluster:
    """A PostgreSQL 15 cluster at its durable defaults, started as run.sh starts its own."""

    BIN = "/usr/lib/postgresql/15/bin"

    def __init__(self, root):
        self.data = os.path.join(root, "pg", "data")
        self.port = free_port()
        os.makedirs(os.path.dirname(self.data), mode=0o700)
        fd = os.open(os.path.join(root, "pg.pass"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(os.urandom(16).hex() + "\n")
        # PostgreSQL refuses root: as run.sh does, root runs it as the postgres user of a
        # user namespace of its own.
        self.wrap = (["unshare", "--user", "--map-user=postgres", "--map-group=postgres", "--"]
                     if os.geteuid() == 0 else [])
        self._run("initdb", "-D", self.data, "-U", first_run.PG_USER, "-A", "scram-sha-256",
                  f"--pwfile={os.path.join(root, 'pg.pass')}", "-E", "UTF8", "--locale=C.UTF-8")
        self._run("pg_ctl", "-D", self.data, "-l", os.path.join(root, "pg", "server.log"), "-w",
                  "-o", f"-c listen_addresses=127.0.0.1 -p {self.port} "
                        "-c unix_socket_directories='' -c max_connections=300 "
                        "-c shared_preload_libraries=pg_stat_statements", "start")
        with open(os.path.join(root, "pg.pass")) as f:
            self.password = f.read().strip()
        self.sql("postgres", "create extension pg_stat_statements")

    def sql(self, db, q):
        return subprocess.run(["psql", "-X", "-q", "-tA", "-F", " ", "-h", "127.0.0.1", "-p",
                               str(self.port), "-U", first_run.PG_USER, "-d", db, "-v",
                               "ON_ERROR_STOP=1", "-c", q], check=True, capture_output=True,
                              text=True, env=dict(os.environ, PGPASSWORD=self.password)).stdout

    def reset_stats(self):
        self.sql("postgres", "select pg_stat_statements_reset(); select pg_stat_reset_shared('wal')")
        for db in first_run.PG_DBS.values():
            self.sql(db, "select pg_stat_reset()")
        self.cpu_at_reset = self.cpu()

    def cpu(self):
        """CPU seconds the cluster has used: the postmaster with every child it has reaped
        (backends that ended) and every child still running, less the mirror's backend."""
        ticks = os.sysconf("SC_CLK_TCK")

        def used(pid, children=False):
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return sum(int(v) for v in fields[11:15 if children else 13]) / ticks

        with open(os.path.join(self.data, "postmaster.pid")) as f:
            postmaster = int(f.readline())
        mirror = self.sql("postgres", "select pid from pg_stat_activity where application_name "
                                      f"= '{Mirror.APP}'").split()
        total = used(postmaster, children=True)
        for pid in os.listdir("/proc"):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == postmaster:
                        total += 0.0 if pid in mirror else used(pid)
            except (OSError, ValueError):
                continue  # gone since, or not a process
        return total

    def stats(self):
        """Per database: statements, commits; and the WAL written, since reset_stats. The
        mirror's own queries are left out of the statements (not of the commits)."""
        out = {}
        for line in self.sql("postgres", (
                "select d.datname, coalesce(sum(s.calls), 0), d.xact_commit from pg_stat_database d "
                "left join pg_stat_statements s on s.dbid = d.datid and s.query not like "
                "'%query_to_xml%' where d.datname like 'ostel_%' group by d.datname, "
                "d.xact_commit")).split("\n"):
            if line.strip():
                db, calls, commits = line.split()
                out[db] = (int(calls), int(commits))
        wal = int(self.sql("postgres", "select wal_bytes from pg_stat_wal").split(".")[0])
        return out, wal

    def top_statements(self, n):
        """The n statements called most since reset_stats: database, calls, mean ms, text."""
        rows = self.sql("postgres", (
            "select d.datname, s.calls, round(s.mean_exec_time::numeric, 3), "
            "regexp_replace(s.query, '\\s+', ' ', 'g') from pg_stat_statements s "
            "join pg_database d on d.oid = s.dbid where d.datname like 'ostel_%' and s.query "
            f"not like '%query_to_xml%' order by s.calls desc limit {int(n)}"))
        return [line.split(" ", 3) for line in rows.split("\n") if line.strip()]

    def _run(self, tool, *args):
        subprocess.run([*self.wrap, os.path.join(self.BIN, tool), *args], check=True,
                       stdout=subprocess.DEVNULL)

    def stop(self):
        self._run("pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop")


def print_pg_costs(ours, top=0):
    """What the messages of the run cost the cluster: statements (a store's rows go in one
    pipeline, other statements one round trip each) and commits per database (read-only
    statements outside a transaction count one each), and WAL bytes, per message stored; with
    top, the statements called most, per message."""
    stats, wal = ours.cluster.stats()
    messages = sum(ours.mirror.made.values())
    if not messages:
        return
    for db, calls, mean_ms, query in ours.cluster.top_statements(top) if top else []:
        print(f"pg-stmt target={ours.name} db={db} per_msg={int(calls) / messages:.2f} "
              f"mean_ms={mean_ms} {query[:160]}")
    cluster_cpu = ours.cluster.cpu() - ours.cluster.cpu_at_reset
    for db, (calls, commits) in sorted(stats.items()):
        if db == first_run.PG_DBS["mail"]:
            commits -= ours.mirror.polls  # one transaction each
        print(f"pg-cost target={ours.name} db={db} statements_per_msg={calls / messages:.1f} "
              f"commits_per_msg={commits / messages:.2f}")
    print(f"pg-cost target={ours.name} messages={messages} wal_bytes_per_msg={wal / messages:.0f} "
          f"cluster_cpu_ms_per_msg={cluster_cpu * 1000 / messages:.2f}")


class Node:
    """One ostelsrv set up by first_run.py in the layout of run.sh."""

    def __init__(self, root, n, log):
        self.paths = first_run.layout(root, n)
        for d in (self.paths["root"], os.path.dirname(self.paths["home"]), self.paths["home"],
                  self.paths["data"]):
            os.makedirs(d, mode=0o700, exist_ok=True)
        first_run.write_ini(self.paths)
        self.log = open(log, "wb")
        self.env = dict(os.environ, HOME=self.paths["home"])
        self.proc = subprocess.Popen([os.environ["OSTELSRV"]], stderr=self.log, env=self.env)

    def restart(self, port):
        """A new process on the same files; returns once it takes IMAP connections on port."""
        self.proc.terminate()
        self.proc.wait(60)
        self.proc = subprocess.Popen([os.environ["OSTELSRV"]], stderr=self.log, env=self.env)
        wait_port(port, 60)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(60)
        self.log.close()


class Ours:
    """ostelsrv with its var/ in a directory of the run, on free ports: one node on the
    files of the quickstart, or nodes on a PostgreSQL cluster of their own."""

    def __init__(self, work, name="ours", pg=False, nodes=1):
        self.name, self.work = name, os.path.join(work, name)
        self.ports = {name: first_run.free_port_pair() for name in ("SMTP", "IMAP", "DAV", "CONSOLE", "CTL")}
        os.environ.update({f"OSTEL_{k}_PORT": str(v) for k, v in self.ports.items()})
        os.environ["OSTEL_STORAGE"] = "postgresql" if pg else "maildir"
        root = os.path.join(self.work, "var")
        os.makedirs(root, mode=0o700)
        self.cluster, self.nodes, self.mirror = None, [], None
        try:
            if pg:
                self.cluster = PgCluster(root)
                os.environ["OSTEL_PG_PORT"] = str(self.cluster.port)
            for n in range(1, nodes + 1):
                node = Node(root, n, os.path.join(self.work, f"ostelsrv{n}.log"))
                self.nodes.append(node)
                console, sid, _, _ = first_run.setup(node.paths, node.proc.pid)
                if n > 1:
                    continue
                for u in USERS:
                    first_run.add_user(console, sid, f"{u}@{first_run.DOMAIN}", PASSWORD, u)
                # OSTEL_QUEUE_JOBS: conversations with other servers at once (the quickstart
                # keeps the server's default); local deliveries are not bounded by it.
                extra = {"QueueConcurrentJobs": int(os.environ["OSTEL_QUEUE_JOBS"])} \
                    if os.environ.get("OSTEL_QUEUE_JOBS") else {}
                # One address may hold half of the IMAP limit: room for the idle sessions.
                first_run.update_settings(console, SMTPMaxClients=250, IMAPMaxClients=1000,
                                          **extra)
            self.paths = self.nodes[0].paths
            if pg:
                self.cluster.reset_stats()
                self.mirror = Mirror(self.cluster.port, self.paths["pg_pass"],
                                     os.path.join(self.work, "mirror"))
        except BaseException:
            self.stop()
            raise

    def smtp_addr(self):
        """The nodes' SMTP addresses, separated by commas (see smtp-source-nodes)."""
        return ",".join(f"127.0.0.1:{self.ports['SMTP'] + first_run.NODE2_OFFSET * i}"
                        for i in range(len(self.nodes)))

    def maildir_pattern(self):
        if self.mirror:
            return os.path.join(self.mirror.root, "%u", "Maildir")
        return os.path.join(self.paths["mail"], first_run.DOMAIN, "%u", ".maildir")

    def stop(self):
        for part in (self.mirror, *self.nodes, self.cluster):
            if part:
                part.stop()
        # The mail and the clusters of a run take room the results do not need.
        for d in ("var", "mirror"):
            shutil.rmtree(os.path.join(self.work, d), ignore_errors=True)


class Mirror:
    """Empty files in ROOT/<user>/Maildir/new, as many as the user's messages in the mail
    database, so that run-suite.sh's Maildir count sees the PostgreSQL storage."""

    APP = "road-mirror"
    QUERY = ("select split_part(email, '@', 1), (xpath('/row/c/text()', query_to_xml(format("
             "'select count(*) as c from %I', prefix || '_message'), false, true, '')))[1]::text "
             "from mailboxes;\n\\echo __end__\n")

    def __init__(self, port, pass_file, root):
        self.root, self.done = root, threading.Event()
        with open(pass_file) as f:
            env = dict(os.environ, PGPASSWORD=f.read().strip(), PGAPPNAME=self.APP)
        self.psql = subprocess.Popen(
            ["psql", "-X", "-q", "-tA", "-F", " ", "-h", "127.0.0.1", "-p", str(port), "-U",
             first_run.PG_USER, "-d", first_run.PG_DBS["mail"]],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            env=env)  # until a first login makes the mailboxes table, the query fails
        self.made = {}
        self.polls = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.wait(0.02):
            self.polls += 1
            self.psql.stdin.write(self.QUERY)
            self.psql.stdin.flush()
            for line in iter(self.psql.stdout.readline, "__end__\n"):
                user, _, count = line.strip().partition(" ")
                if user and count:
                    self._mirror(user, int(count))

    def _mirror(self, user, count):
        new = os.path.join(self.root, user, "Maildir", "new")
        have = self.made.get(user, 0)
        if have == 0:
            os.makedirs(new, exist_ok=True)
        for i in range(have, count):
            open(os.path.join(new, str(i)), "w").close()
        self.made[user] = max(have, count)

    def stop(self):
        self.done.set()
        self.thread.join(5)
        self.psql.stdin.close()
        self.psql.wait(10)


def write_env(path, ours):
    lines = {
        "TARGET_NAME": ours.name,
        "SMTP_ADDR": ours.smtp_addr(),
        "MAILDIR_PATTERN": ours.maildir_pattern(),
        "IMAP_HOST": "127.0.0.1",
        "IMAP_PORT": str(ours.ports["IMAP"]),
        "IMAP_PID": str(ours.nodes[0].proc.pid),
        "BENCH_PASSWORD": PASSWORD,
        "BENCH_DOMAIN": first_run.DOMAIN,
    }
    with open(path, "w") as f:
        f.writelines(f"{k}={v}\n" for k, v in lines.items())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--peers-env", help="env file of peers that already run (else they are started)")
    ap.add_argument("--only", default="smtp,imap")
    ap.add_argument("--storage", choices=("maildir", "postgresql"), default="maildir")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--out")
    ap.add_argument("--statements", type=int, default=0, metavar="N",
                    help="with --only smtp, also print the N statements called most")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="ostel-road-")
    # Every target's smtp-intake.sh runs it; a single address passes straight to smtp-source.
    os.environ["SMTP_SOURCE"] = os.path.join(HERE, "smtp-source-nodes")
    out = a.out or os.path.join(work, "results.txt")
    peers_env = a.peers_env
    started_peers = False
    targets = []
    try:
        if a.storage == "postgresql":
            targets.append(Ours(work, "pg1", pg=True))
            targets.append(Ours(work, "pg2", pg=True, nodes=2))
        else:
            targets.append(Ours(work))
        envs = []
        for ours in targets:
            envs += ["--env", os.path.join(work, f"{ours.name}.env")]
            write_env(envs[-1], ours)
        if not peers_env:
            peers_env = os.path.join(work, "peers.env")
            subprocess.run([os.path.join(PEERS, "peers.sh"), "start"], check=True,
                           env={**os.environ, "PEERS_ENV_FILE": peers_env})
            started_peers = True
        subprocess.run([os.path.join(PEERS, "run-suite.sh"), "--env", peers_env, *envs,
                        "--repeat", str(a.repeat), "--only", a.only, "--out", out], check=False)
        if "imap" in a.only.split(","):
            fresh_idle_rounds(targets, peers_env, started_peers, a.repeat, out)
        subprocess.run([os.path.join(PEERS, "summarize.py"), out, "--base", "peers"], check=False)
        # The costs per message are the SMTP road's only when nothing else ran.
        for ours in targets:
            if ours.cluster and a.only == "smtp":
                print_pg_costs(ours, a.statements)
        print(f"results: {out}")
    finally:
        for ours in targets:
            ours.stop()
        if started_peers:
            subprocess.run([os.path.join(PEERS, "peers.sh"), "stop"], check=False,
                           env={**os.environ, "PEERS_ENV_FILE": peers_env})


if __name__ == "__main__":
    main()
