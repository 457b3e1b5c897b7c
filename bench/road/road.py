#!/usr/bin/python3
"""The whole road side by side with the peers: a throwaway ostelsrv set up as scripts/run.sh sets
it up on its first run (scripts/first_run.py: through the console, SQLite settings and queue, a
Maildir storage and a JSON user database for example.test), with the suite's users u1..u10
(password "pw") and room for its 100 SMTP sessions added through the same console, next to the
private Postfix handing on to Dovecot over LMTP that ../shared/peers/peers.sh starts, both
driven in one run by ../shared/peers/run-suite.sh and summarised as ratios to the peers.

    OSTELSRV=build-rel/src/cmd/ostelsrv/ostelsrv bench/road/road.py \
        [--storage maildir|postgresql] [--only smtp,imap] [--repeat 3] [--out results.txt] \
        [--peers-env FILE]

Without --peers-env the script starts the peers itself and stops them at the end. The workload
knobs of run-suite.sh (SMTP_CONFIGS, IMAP_MESSAGES, ...) pass through the environment;
OSTEL_QUEUE_JOBS sets how many queue runners deliver at once (the server's default otherwise).

--storage postgresql is the second road of run.sh (OSTEL_STORAGE=postgresql): two targets
beside the peers, "pg1" with one node and "pg2" with two nodes, each on a PostgreSQL 15 cluster
of its own at the durable defaults (fsync and synchronous_commit on), set up through the
console as run.sh sets it up. Each target takes its SMTP connections on one front port that
hands them to its nodes in turn (pg1 through the same front, so that the two differ in the
nodes only), and, since its mail is in PostgreSQL, a mirror turns each mailbox's message count
into empty files of a Maildir that run-suite.sh counts for the end-to-end figure (polled every
20 ms). IMAP goes to the first node. With --only smtp the script also prints what a message
cost each cluster: statements (each a round trip) and commits per database, and WAL bytes.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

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

    def _run(self, tool, *args):
        subprocess.run([*self.wrap, os.path.join(self.BIN, tool), *args], check=True,
                       stdout=subprocess.DEVNULL)

    def stop(self):
        self._run("pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop")


def print_pg_costs(ours):
    """What the messages of the run cost the cluster: statements (each one round trip, libpq
    sending one at a time) and commits per database, and WAL bytes, per message stored."""
    stats, wal = ours.cluster.stats()
    messages = sum(ours.mirror.made.values())
    if not messages:
        return
    for db, (calls, commits) in sorted(stats.items()):
        if db == first_run.PG_DBS["mail"]:
            commits -= ours.mirror.polls  # one transaction each
        print(f"pg-cost target={ours.name} db={db} statements_per_msg={calls / messages:.1f} "
              f"commits_per_msg={commits / messages:.2f}")
    print(f"pg-cost target={ours.name} messages={messages} wal_bytes_per_msg={wal / messages:.0f}")


class Node:
    """One ostelsrv set up by first_run.py in the layout of run.sh."""

    def __init__(self, root, n, log):
        self.paths = first_run.layout(root, n)
        for d in (self.paths["root"], os.path.dirname(self.paths["home"]), self.paths["home"],
                  self.paths["data"]):
            os.makedirs(d, mode=0o700, exist_ok=True)
        first_run.write_ini(self.paths)
        self.log = open(log, "wb")
        self.proc = subprocess.Popen([os.environ["OSTELSRV"]], stderr=self.log,
                                     env=dict(os.environ, HOME=self.paths["home"]))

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
        self.cluster, self.nodes, self.front, self.mirror = None, [], None, None
        try:
            if pg:
                self.cluster = PgCluster(root)
                os.environ["OSTEL_PG_PORT"] = str(self.cluster.port)
            for n in range(1, nodes + 1):
                node = Node(root, n, os.path.join(self.work, f"ostelsrv{n}.log"))
                self.nodes.append(node)
                console, sid, _, _ = first_run.setup(node.paths)
                if n > 1:
                    continue
                for u in USERS:
                    first_run.add_user(console, sid, f"{u}@{first_run.DOMAIN}", PASSWORD, u)
                # OSTEL_QUEUE_JOBS: queue runners at once (the quickstart keeps the server's
                # default); the peers' Postfix hands on to Dovecot over up to 20 LMTP
                # connections at once.
                extra = {"QueueConcurrentJobs": int(os.environ["OSTEL_QUEUE_JOBS"])} \
                    if os.environ.get("OSTEL_QUEUE_JOBS") else {}
                first_run.update_settings(console, SMTPMaxClients=250, **extra)
            self.paths = self.nodes[0].paths
            if pg:
                self.cluster.reset_stats()
                smtp = [self.ports["SMTP"] + first_run.NODE2_OFFSET * i for i in range(nodes)]
                self.front = Front(smtp)
                self.mirror = Mirror(self.cluster.port, self.paths["pg_pass"],
                                     os.path.join(self.work, "mirror"))
        except BaseException:
            self.stop()
            raise

    def smtp_addr(self):
        return f"127.0.0.1:{self.front.port if self.front else self.ports['SMTP']}"

    def maildir_pattern(self):
        if self.mirror:
            return os.path.join(self.mirror.root, "%u", "Maildir")
        return os.path.join(self.paths["mail"], first_run.DOMAIN, "%u", ".maildir")

    def stop(self):
        for part in (self.front, self.mirror, *self.nodes, self.cluster):
            if part:
                part.stop()
        # The mail and the clusters of a run take room the results do not need.
        for d in ("var", "mirror"):
            shutil.rmtree(os.path.join(self.work, d), ignore_errors=True)


class Front:
    """One SMTP port that hands its connections to the given ports in turn; the bytes pass
    in the kernel (splice), one thread per direction."""

    def __init__(self, ports):
        self.ports, self.next = ports, 0
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            port = self.ports[self.next % len(self.ports)]
            self.next += 1
            try:
                server = socket.create_connection(("127.0.0.1", port))
            except OSError:
                client.close()
                continue
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        r, w = os.pipe()
        try:
            while True:
                n = os.splice(src.fileno(), w, 1 << 16)
                if n == 0:
                    break
                while n:
                    n -= os.splice(r, dst.fileno(), n)
        except OSError:
            pass
        finally:
            os.close(r)
            os.close(w)
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def stop(self):
        self.sock.close()


class Mirror:
    """Empty files in ROOT/<user>/Maildir/new, as many as the user's messages in the mail
    database, so that run-suite.sh's Maildir count sees the PostgreSQL storage."""

    QUERY = ("select split_part(email, '@', 1), (xpath('/row/c/text()', query_to_xml(format("
             "'select count(*) as c from %I', prefix || '_message'), false, true, '')))[1]::text "
             "from mailboxes;\n\\echo __end__\n")

    def __init__(self, port, pass_file, root):
        self.root, self.done = root, threading.Event()
        with open(pass_file) as f:
            env = dict(os.environ, PGPASSWORD=f.read().strip())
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
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="ostel-road-")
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
        subprocess.run([os.path.join(PEERS, "summarize.py"), out, "--base", "peers"], check=False)
        # The costs per message are the SMTP road's only when nothing else ran.
        for ours in targets:
            if ours.cluster and a.only == "smtp":
                print_pg_costs(ours)
        print(f"results: {out}")
    finally:
        for ours in targets:
            ours.stop()
        if started_peers:
            subprocess.run([os.path.join(PEERS, "peers.sh"), "stop"], check=False,
                           env={**os.environ, "PEERS_ENV_FILE": peers_env})


if __name__ == "__main__":
    main()
