"""Remote delivery of the real ostelsrv: swaks and raw SMTP into ostelsrv, its queue runner
out to MX hosts, a smart host and a private Postfix on 127.0.0.x:25. Everything runs in one
network and mount namespace whose /etc/resolv.conf names a dnsmasq on 127.0.0.1:53; a null MX
comes from python3-dnslib's zone resolver behind it. Signatures are checked with python3-dkim."""
import base64
import email
import email.policy
import glob
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest

import harness
import test_queue_delivery
from test_incoming_rules import save_rules
from test_json_userdb import put, user
from test_outgoing_rules import rule
from test_queue_delivery import SOURCE, stored, wait_for
from test_queue_stores import get_int

MAILDIR = "plugins|2|maildirStorage"
TRUSTED_IP = "127.0.0.2"
PF_ADDR = "127.0.0.16"
SMART_USER, SMART_PASS = "relay-user", "smart-secret-pw"

# Peers: (address, port, what the peer does). Every message taken is written to
# <dir>/<address>[:<port>]/N as JSON (envelope, TLS, AUTH login) and N.eml (the bytes received).
PEERS = [("127.0.0.10", 25, "accept"), ("127.0.0.11", 25, "accept"),
         ("127.0.0.13", 25, "refuse"), ("127.0.0.14", 25, "defer"),
         ("127.0.0.15", 25, "smarthost"), ("::1", 25, "accept"), ("::1", 2525, "accept")]
PEER_SCRIPT = r'''
import json, os, ssl, sys, time
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult
d, cert, key, user, password = sys.argv[1:6]
peers = json.loads(sys.argv[6])

class Handler:
    def __init__(self, addr, mode):
        self.addr, self.mode, self.n = addr, mode, 0
        self.dir = os.path.join(d, addr)
        os.makedirs(self.dir, exist_ok=True)
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        self.log("RCPT " + address)
        if self.mode == "refuse": return "550 5.1.1 <%s> no such user here" % address
        if self.mode == "defer": return "451 4.3.0 try again later"
        envelope.rcpt_tos.append(address)
        return "250 OK"
    async def handle_DATA(self, server, session, envelope):
        self.n += 1
        p = os.path.join(self.dir, str(self.n))
        with open(p + ".eml", "wb") as f:
            f.write(envelope.original_content)
        with open(p + ".tmp", "w") as f:
            json.dump({"from": envelope.mail_from, "rcpt": envelope.rcpt_tos,
                       "tls": session.ssl is not None,
                       "login": session.auth_data.decode() if session.auth_data else None,
                       "mail_options": envelope.mail_options}, f)
        os.rename(p + ".tmp", p)
        return "250 2.0.0 queued as %s-%d" % (self.addr, self.n)
    def log(self, line):
        with open(os.path.join(self.dir, "log"), "a") as f:
            f.write(line + "\n")

def auth(server, session, envelope, mechanism, data):
    ok = data.login == user.encode() and data.password == password.encode()
    return AuthResult(success=ok, auth_data=data.login)

tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)
ctl = []
for addr, port, mode in peers:
    kw = {}
    if mode == "smarthost":
        kw = dict(tls_context=tls, authenticator=auth, auth_required=True,
                  auth_require_tls=True)
    c = Controller(Handler(addr if port == 25 else "%s:%d" % (addr, port), mode),
                   hostname=addr, port=port,
                   server_hostname="peer." + mode, **kw)
    c.start()
    ctl.append(c)
print("ready", flush=True)
while True:
    time.sleep(3600)
'''

DNS_RECORDS = [
    "--mx-host=first.test,mxa.first.test,10", "--mx-host=first.test,mxb.first.test,20",
    "--host-record=mxa.first.test,127.0.0.10", "--host-record=mxb.first.test,127.0.0.11",
    # The preference-10 host takes no connections; the preference-20 host takes the copy.
    "--mx-host=order.test,mxb.order.test,20", "--mx-host=order.test,mxa.order.test,10",
    "--host-record=mxa.order.test,127.0.0.12", "--host-record=mxb.order.test,127.0.0.11",
    "--host-record=nomx.test,127.0.0.10",
    "--mx-host=v6.test,mx.v6.test,10", "--host-record=mx.v6.test,::1",
    "--mx-host=reject.test,mx.reject.test,10", "--host-record=mx.reject.test,127.0.0.13",
    "--mx-host=defer.test,mx.defer.test,10", "--host-record=mx.defer.test,127.0.0.14",
    "--host-record=smarthost.test,127.0.0.15",
    "--mx-host=pf.test,mx.pf.test,10", f"--host-record=mx.pf.test,{PF_ADDR}",
    "--server=/nullmx.test/127.0.0.1#5354",
    # A migration peer by name: one address takes no connections, the other takes the copy.
    "--host-record=peerhost.test,127.0.0.17", "--host-record=peerhost.test,127.0.0.10",
]
NULL_MX_ZONE = "nullmx.test. 300 IN MX 0 .\nnullmx.test. 300 IN A 127.0.0.10\n"

REMOTE_FAIL_SUBJECT = "Ошибка доставки письма. Ошибка сервера получателя."
RETRY_EXCEEDED_SUBJECT = "Ошибка доставки письма. Исчерпан лимит попыток доставки."


def run(*cmd, env=None):
    r = subprocess.run(cmd, capture_output=True, env=env)
    if r.returncode != 0:
        raise RuntimeError(f"{cmd}: {r.stdout!r} {r.stderr!r}")
    return r


class Namespace:
    """A network and mount namespace, held open by a sleeping process, whose /etc/resolv.conf
    names 127.0.0.1; the processes started in it are stopped by close()."""

    def __init__(self, tmp):
        resolv = os.path.join(tmp, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\n")
        self.procs = []
        self.holder = subprocess.Popen(
            ["unshare", "-n", "-m", "sh", "-c",
             f"ip link set lo up && mount --bind {resolv} /etc/resolv.conf && echo up && "
             "exec sleep 1000000"], stdout=subprocess.PIPE)
        if self.holder.stdout.readline() != b"up\n":
            self.close()
            raise RuntimeError("the namespace did not start")
        self.enter = ("nsenter", "-t", str(self.holder.pid), "-n", "-m", "--")

    def spawn(self, *cmd, stdout=subprocess.DEVNULL):
        p = subprocess.Popen([*self.enter, *cmd], stdout=stdout, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def run(self, *cmd, env=None):
        return run(*self.enter, *cmd, env=env)

    def wait_port(self, port, host="127.0.0.1", timeout=harness.DEADLINE):
        probe = ("import socket,sys,time\n"
                 f"end=time.time()+{timeout}\n"
                 "while time.time()<end:\n"
                 "  try:\n"
                 f"    socket.create_connection(('{host}',{port}),0.5).close(); sys.exit(0)\n"
                 "  except OSError: time.sleep(0.05)\n"
                 "sys.exit(1)\n")
        return subprocess.run([*self.enter, "/usr/bin/python3", "-c", probe]).returncode == 0

    @staticmethod
    def stop(p):
        if p.stdout:
            p.stdout.close()
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(10)

    def close(self):
        for p in reversed(self.procs):
            self.stop(p)
        self.stop(self.holder)


def dkim_key(path, bits):
    """A new RSA key written to path as the key store keeps it (PKCS #1 PEM); its PEM text
    and the TXT record value of the key store's record line."""
    run("openssl", "genrsa", "-traditional", "-out", path, str(bits))
    pub = run("openssl", "rsa", "-in", path, "-pubout", "-outform", "DER").stdout
    with open(path) as f:
        pem = f.read()
    return pem, "v=DKIM1; h=sha256; k=rsa; p=" + base64.b64encode(pub).decode()


def dkim_verify(raw, record):
    import dkim
    return dkim.verify(raw, dnsfunc=lambda name, timeout=5: record.encode())


def notices(maildir, subject):
    out = []
    for raw in stored(maildir, "bob"):
        m = email.message_from_bytes(raw, policy=email.policy.default)
        if m["Subject"] == subject:
            out.append((m, m.get_body().get_content()))
    return out


@unittest.skipUnless(harness.can_use_netns() and shutil.which("dnsmasq"),
                     "needs root, unshare/nsenter and dnsmasq")
class RemoteDeliveryTest(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ostel-remote-")
        cls.ns = None
        try:
            cls._start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _start(cls):
        t = cls.tmp
        ns = cls.ns = Namespace(t)

        with open(os.path.join(t, "zone.txt"), "w") as f:
            f.write(NULL_MX_ZONE)
        ns.spawn("/usr/bin/python3", "-m", "dnslib.zoneresolver", "--zone",
                   os.path.join(t, "zone.txt"), "--port", "5354", "--address", "127.0.0.1")
        ns.spawn("dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=53",
                 "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                 "--user=root", "--local=/test/", *DNS_RECORDS)

        # One self-signed certificate for the peers, named for the smart host, and the trust
        # store of ostelsrv.
        cls.cert, cls.key = os.path.join(t, "cert.pem"), os.path.join(t, "key.pem")
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=smarthost.test", "-addext", "subjectAltName=DNS:smarthost.test",
            "-keyout", cls.key, "-out", cls.cert)
        cls.peers_dir = os.path.join(t, "peers")
        os.makedirs(cls.peers_dir)
        script = os.path.join(t, "peers.py")
        with open(script, "w") as f:
            f.write(PEER_SCRIPT)
        p = ns.spawn("/usr/bin/python3", script, cls.peers_dir, cls.cert, cls.key, SMART_USER,
                     SMART_PASS, json.dumps(PEERS), stdout=subprocess.PIPE)
        assert p.stdout.readline() == b"ready\n"
        cls.postfix = cls._start_postfix() if shutil.which("postfix") else None

        # The DKIM key of example.test, as the key store keeps it.
        pem, cls.dkim_record = dkim_key(os.path.join(t, "dkim.pem"), 2048)

        orig_start, orig_wait = harness.Server.start, harness.wait_port
        harness.Server.start = lambda self, env_extra=None, wrapper=(): orig_start(
            self, {"SSL_CERT_FILE": cls.cert}, wrapper or ns.enter)
        harness.wait_port = ns.wait_port
        try:
            cls.server, cls.db_path, cls.maildir = test_queue_delivery.mail_server(
                settings=[("FullallowedHosts", [TRUSTED_IP]),
                          ("MailStorages", ["example.test", "relay.test", "nopass.test"]),
                          ("MailStorages|relay.test|PluginName", ["maildirStorage"]),
                          ("MailStorages|relay.test|PluginDesc", ["Maildir"]),
                          ("MailStorages|nopass.test|PluginName", ["maildirStorage"]),
                          ("MailStorages|nopass.test|PluginDesc", ["Maildir"]),
                          (f"{MAILDIR}|mailDomains", ["example.test", "relay.test",
                                                      "nopass.test"]),
                          (f"{MAILDIR}|relay.test|MailDirRoot", [os.path.join(t, "relaymd")]),
                          (f"{MAILDIR}|nopass.test|MailDirRoot", [os.path.join(t, "npmd")]),
                          # A user without a password: the smart host is used without AUTH.
                          (f"{MAILDIR}|nopass.test|SmartHost|Host", ["127.0.0.10"]),
                          (f"{MAILDIR}|nopass.test|SmartHost|User", ["someone"]),
                          (f"{MAILDIR}|nopass.test|SmartHost|Pass", [""]),
                          (f"{MAILDIR}|relay.test|SmartHost|Host", ["smarthost.test"]),
                          (f"{MAILDIR}|relay.test|SmartHost|User", [SMART_USER]),
                          (f"{MAILDIR}|relay.test|SmartHost|Pass", [SMART_PASS]),
                          ("dkim|example.test|privateKeyPem", [pem]),
                          ("dkim|example.test|selector", ["s2026"]),
                          ("dkim|example.test|dnsTxt",
                           [f's2026._domainkey.example.test.\tIN\tTXT\t"{cls.dkim_record}"'])],
                int_settings=[("SMTPRetryStrategy", [1, 1]), ("RetryBeforeNotify", [5]),
                              ("QueueSendTimeoutSec", [20]),
                              (f"{MAILDIR}|relay.test|SmartHost|Port", [25]),
                              (f"{MAILDIR}|nopass.test|SmartHost|Port", [25])])
        finally:
            harness.Server.start, harness.wait_port = orig_start, orig_wait
        for k in ("CheckGreylist", "CheckDnsbl", "BlockSpfFailedSenders"):
            cls.settings(k, [0], "bool_value")
        cls.port = get_int(cls.db_path, "SMTPListenPort")

    @classmethod
    def _start_postfix(cls):
        """A private Postfix taking pf.test into a Maildir, STARTTLS offered."""
        pf = os.path.join(cls.tmp, "postfix")
        for d in ("etc", "queue", "data", "vmail"):
            os.makedirs(os.path.join(pf, d))
        os.chmod(cls.tmp, 0o755)
        shutil.chown(os.path.join(pf, "data"), "postfix")
        shutil.chown(os.path.join(pf, "vmail"), "nobody", "nogroup")
        for f in (cls.cert, cls.key):
            os.chmod(f, 0o644)
        with open(os.path.join(pf, "etc", "main.cf"), "w") as f:
            f.write(f"""compatibility_level = 3.6
config_directory = {pf}/etc
queue_directory = {pf}/queue
data_directory = {pf}/data
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
meta_directory = /etc/postfix
shlib_directory = /usr/lib/postfix
mail_owner = postfix
setgid_group = postdrop
syslog_name = postfix-ostel-test
maillog_file = {pf}/maillog
maillog_file_prefixes = {pf}
inet_interfaces = all
inet_protocols = ipv4
myhostname = mx.pf.test
mydestination =
mynetworks = 127.0.0.0/8
local_transport = error:local delivery is disabled
alias_maps =
alias_database =
smtpd_banner = $myhostname ESMTP
smtpd_tls_cert_file = {cls.cert}
smtpd_tls_key_file = {cls.key}
smtpd_tls_security_level = may
smtpd_tls_received_header = yes
virtual_mailbox_domains = pf.test
virtual_mailbox_base = {pf}/vmail
virtual_mailbox_maps = static:box/
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
virtual_minimum_uid = 100
readme_directory = no
html_directory = no
""")
        with open(os.path.join(pf, "etc", "master.cf"), "w") as f:
            f.write(f"""{PF_ADDR}:25 inet n - n - - smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
virtual   unix  -       n       n       -       -       virtual
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
""")
        cls.ns.run("postfix", "-c", os.path.join(pf, "etc"), "start")
        cls.postfix_log = os.path.join(pf, "maillog")
        if not cls.ns.wait_port(25, PF_ADDR):
            raise RuntimeError("postfix does not listen")
        pidfile = os.path.join(pf, "queue", "pid", "master.pid")
        wait_for(lambda: os.path.exists(pidfile))
        with open(pidfile) as f:
            cls.postfix_pid = int(f.read().strip())
        return pf

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "server", None):
            cls.server.close()
        if getattr(cls, "postfix", None):
            subprocess.run([*cls.ns.enter, "postfix", "-c", os.path.join(cls.postfix, "etc"),
                            "stop"], capture_output=True)
            for _ in range(100):
                try:
                    os.kill(cls.postfix_pid, 0)
                except OSError:
                    break
                time.sleep(0.1)
            else:
                os.kill(cls.postfix_pid, signal.SIGKILL)
        if cls.ns:
            cls.ns.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def settings(cls, key, values, column="str_value"):
        db = sqlite3.connect(cls.db_path)
        with db:
            put(db, key, values, column)
        db.close()

    def swaks(self, sender, rcpts, *extra):
        r = subprocess.run([*self.ns.enter, "swaks", "--server", f"127.0.0.1:{self.port}",
                            "--local-interface", TRUSTED_IP, "--from", sender,
                            "--to", ",".join(rcpts), *extra],
                           capture_output=True, text=True, timeout=harness.DEADLINE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def received(self, addr, rcpt=None):
        """(envelope, bytes) of each message the peer at addr took, for rcpt if given."""
        out = []
        for meta in sorted(glob.glob(os.path.join(self.peers_dir, addr, "[0-9]*"))):
            if meta.endswith(".eml") or meta.endswith(".tmp"):
                continue
            with open(meta) as f:
                env = json.load(f)
            if rcpt is None or rcpt in env["rcpt"]:
                with open(meta + ".eml", "rb") as f:
                    out.append((env, f.read()))
        return out

    def peer_log(self, addr):
        try:
            with open(os.path.join(self.peers_dir, addr, "log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_mx_order_fallback_no_mx_ipv6_and_dkim(self):
        cases = [  # recipient, the peer that must take it
            ("u@first.test", "127.0.0.10"),
            ("u@order.test", "127.0.0.11"),
            ("u@nomx.test", "127.0.0.10"),
            ("u@v6.test", "::1"),
        ]
        self.swaks("bob@example.test", [r for r, _ in cases],
                   "--header", "Subject: out through the MX hosts")
        for rcpt, addr in cases:
            with self.subTest(rcpt):
                got = wait_for(lambda: self.received(addr, rcpt))
                self.assertEqual(len(got), 1, self.server.log())
                env, raw = got[0]
                self.assertEqual((env["from"], env["rcpt"]), ("bob@example.test", [rcpt]))
                self.assertTrue(env["tls"] is False)
                self.assertTrue(raw.startswith(b"DKIM-Signature: "), raw[:200])
                sig = raw.split(b"\r\n\r\n")[0].decode()
                for tag in ("d=example.test", "s=s2026", "a=rsa-sha256", "c=relaxed/relaxed"):
                    self.assertIn(tag, sig)
                self.assertTrue(dkim_verify(raw, self.dkim_record), raw)
        # order.test: the preference-10 host first, then the preference-20 one in the same pass.
        # Its tries are said before the line of its delivery.
        self.assertTrue(self.server.wait_log(
            re.escape("=> u@order.test to mxb.order.test(127.0.0.11) OK")), self.server.log())
        log = self.server.log()
        tries = [l.rsplit(" ", 1)[1] for l in log if "Trying to send via: 127.0.0.1" in l]
        self.assertLess(tries.index("127.0.0.12"), tries.index("127.0.0.11"), tries)
        self.assertFalse(any("Retry bob@example.test => u@order.test" in l for l in log), log)
        # The peer keeps the message before it answers; the line follows the answer.
        self.assertTrue(self.server.wait_log(re.escape("u@v6.test to mx.v6.test([::1]) OK")),
                        log)
        # The MX hosts of first.test: the preference-20 host never saw it.
        self.assertEqual(self.received("127.0.0.11", "u@first.test"), [])

    def test_dot_lines_arrive_as_one_message(self):
        script = (
            "import socket,sys\n"
            f"s=socket.create_connection(('127.0.0.1',{self.port}),30,source_address=('{TRUSTED_IP}',0))\n"
            "f=s.makefile('rb')\n"
            "def reply():\n"
            "  while True:\n"
            "    l=f.readline()\n"
            "    if len(l)<4 or l[3:4]!=b'-': return l\n"
            "reply()\n"
            "for c in [b'EHLO c.test\\r\\n', b'MAIL FROM:<bob@example.test>\\r\\n',"
            " b'RCPT TO:<dots@first.test>\\r\\n', b'DATA\\r\\n']:\n"
            "  s.sendall(c); r=reply()\n"
            "s.sendall(b'From: bob@example.test\\r\\nSubject: dots\\r\\n\\r\\nline\\r.\\rMAIL FROM:<x@evil.test>\\n.\\nend\\r\\n.\\r\\n')\n"
            "sys.stdout.write(reply().decode()); s.sendall(b'QUIT\\r\\n'); reply()\n")
        r = subprocess.run([*self.ns.enter, "/usr/bin/python3", "-c", script], capture_output=True,
                           text=True, timeout=harness.DEADLINE)
        self.assertRegex(r.stdout, r"^250 ", r.stderr)
        got = wait_for(lambda: self.received("127.0.0.10", "dots@first.test"))
        self.assertEqual(len(got), 1, self.server.log())
        raw = got[0][1]
        # The intake reads the bare-LF "." line as a stuffed empty line; the bare CRs reach
        # the queue as they came and leave as line ends.
        self.assertRegex(raw, rb"\r\n\r\nline\r\n\.\r\nMAIL FROM:<x@evil\.test>\r\n\.?\r\nend\r\n$")
        self.assertTrue(dkim_verify(raw, self.dkim_record))
        # Its queue entry gone, no other copy of it is on the way.
        queue = sqlite3.connect(os.path.join(self.server.root, "queue", "meta",
                                             "smtp_queue.sqlite3"))
        self.addCleanup(queue.close)
        self.assertTrue(wait_for(lambda: queue.execute(
            "select count(*) from queue where rcpt_email = 'dots@first.test'").fetchone()[0] == 0),
            self.server.log())
        self.assertEqual(len(self.received("127.0.0.10")),
                         len({e["rcpt"][0] for e, _ in self.received("127.0.0.10")}))

    def test_null_mx_and_refusal_give_the_remote_server_notice(self):
        self.swaks("bob@example.test", ["u@nullmx.test", "u@reject.test"],
                   "--header", "Subject: to be refused")
        got = wait_for(lambda: len(notices(self.maildir, REMOTE_FAIL_SUBJECT)) >= 2)
        self.assertTrue(got, self.server.log())
        bodies = {}
        for m, body in notices(self.maildir, REMOTE_FAIL_SUBJECT):
            self.assertEqual(m["From"], "bob@example.test")
            rcpt = re.search(r"Получатель: (\S+)", body).group(1)
            bodies[rcpt] = body
        self.assertEqual(sorted(bodies), ["u@nullmx.test", "u@reject.test"], bodies)
        self.assertIn("Сервер получателя: mx.reject.test [127.0.0.13]", bodies["u@reject.test"])
        self.assertIn("Сообщение сервера получателя: (550) 5.1.1 <u@reject.test> no such user "
                      "here", bodies["u@reject.test"])
        self.assertIn("Сообщение сервера получателя: (556)", bodies["u@nullmx.test"])
        # A null MX is not retried: the peer behind the domain's address never saw it.
        self.assertEqual(self.received("127.0.0.10", "u@nullmx.test"), [])
        log = self.server.log()
        self.assertFalse(any("Retry bob@example.test => u@nullmx.test" in l for l in log), log)

    def test_always_deferring_peer_retries_then_gives_up(self):
        self.swaks("bob@example.test", ["u@defer.test"], "--header", "Subject: deferred")
        self.assertTrue(wait_for(lambda: notices(self.maildir, RETRY_EXCEEDED_SUBJECT)),
                        self.server.log())
        m, body = notices(self.maildir, RETRY_EXCEEDED_SUBJECT)[0]
        self.assertIn("Получатель: u@defer.test", body)
        # The first try and one per step of the retry schedule.
        self.assertEqual(self.peer_log("127.0.0.14").count("RCPT u@defer.test"), 3)
        # 4xx replies only: no remote-server notice for it.
        self.assertFalse([b for _, b in notices(self.maildir, REMOTE_FAIL_SUBJECT)
                          if "u@defer.test" in b])

    def test_smart_host_auth_over_starttls(self):
        self.swaks("dave@relay.test", ["someone@elsewhere.test"], "--header",
                   "Subject: via the smart host")
        got = wait_for(lambda: self.received("127.0.0.15", "someone@elsewhere.test"))
        self.assertEqual(len(got), 1, self.server.log())
        env, raw = got[0]
        self.assertEqual((env["from"], env["tls"], env["login"]),
                         ("dave@relay.test", True, SMART_USER))
        # relay.test has no DKIM key: sent unsigned.
        self.assertNotIn(b"DKIM-Signature", raw)
        self.assertTrue(self.server.wait_log(
            re.escape("=> someone@elsewhere.test over smarthost [smarthost.test:25] OK")),
            self.server.log())
        self.assertNotIn(SMART_PASS, "\n".join(self.server.log()))

        self.swaks("erin@nopass.test", ["other@elsewhere.test"])
        got = wait_for(lambda: self.received("127.0.0.10", "other@elsewhere.test"))
        self.assertEqual(len(got), 1, self.server.log())
        self.assertEqual((got[0][0]["from"], got[0][0]["login"]), ("erin@nopass.test", None))

    def test_migration_peers(self):
        self.settings("MigrationMode", [1], "bool_value")
        self.addCleanup(self.settings, "MigrationMode", [0], "bool_value")
        for dom, servers in (("mig6.test", ["[::1]:2525"]), ("mighost.test", ["peerhost.test"])):
            self.settings(f"MigrationMode|{dom}|Enabled", [1], "bool_value")
            self.settings(f"MigrationMode|{dom}|OtherServers", servers)
        self.swaks("bob@example.test", ["u@mig6.test", "u@mighost.test"], "--header",
                   "Subject: to the other servers")
        for rcpt, addr, host in (("u@mig6.test", "::1:2525", "::1([::1])"),
                                 ("u@mighost.test", "127.0.0.10",
                                  "peerhost.test(127.0.0.10)")):
            with self.subTest(rcpt):
                got = wait_for(lambda: self.received(addr, rcpt))
                self.assertEqual(len(got), 1, self.server.log())
                self.assertTrue(dkim_verify(got[0][1], self.dkim_record))
                self.assertTrue(self.server.wait_log(
                    re.escape(f"=> {rcpt} to {host} OK (migration mode)")), self.server.log())

    def test_built_messages_leave_signed(self):
        """An auto-reply and a delivery notice, both written by the server itself, reach the
        remote peer signed for the domain they come from."""
        # carol answers every message, and her mailbox holds 1 MB.
        save_rules(self.maildir, "carol", [rule("away", [], [["reply_msg", "carol is away"]])])
        with open(os.path.join(self.server.root, "udb", f"jsonUserDB_{SOURCE}.gob"), "w") as f:
            json.dump({"Users": [user("u1", "bob@example.test", "bob pw"),
                                 dict(user("u2", "carol@example.test", "carol pw"), Quota=1)],
                       "Groups": [], "Redirects": []}, f)
        self.settings("AllowNotifyExternalUsers", [1], "bool_value")
        self.addCleanup(self.settings, "AllowNotifyExternalUsers", [0], "bool_value")

        def signed_from(rcpt, sender):
            got = wait_for(lambda: [m for m in self.received("127.0.0.10", rcpt)
                                    if m[0]["from"] == sender])
            self.assertEqual(len(got), 1, self.server.log())
            raw = got[0][1]
            self.assertTrue(raw.startswith(b"DKIM-Signature: "), raw[:300])
            self.assertIn(b"d=example.test", raw.split(b"\r\n\r\n")[0])
            self.assertTrue(dkim_verify(raw, self.dkim_record), raw)
            return email.message_from_bytes(raw, policy=email.policy.default)

        self.swaks("far@first.test", ["carol@example.test"], "--header", "Subject: hello carol")
        reply = signed_from("far@first.test", "carol@example.test")
        self.assertEqual(reply["Auto-Submitted"], "auto-replied")
        self.assertEqual(reply.get_body().get_content(), "carol is away")

        # Over the quota with this one; the next message is refused with a notice to its
        # remote sender, from the delivery daemon of carol's domain.
        big = os.path.join(self.tmp, "big.txt")
        with open(big, "w") as f:
            f.write(("x" * 76 + "\n") * 15000)
        self.swaks("bob@example.test", ["carol@example.test"], "--body", big)
        self.assertTrue(wait_for(lambda: any(len(m) > 1000000 for m in stored(self.maildir,
                                                                            "carol"))),
                        self.server.log())
        self.swaks("late@first.test", ["carol@example.test"], "--header", "Subject: too late")
        notice = signed_from("late@first.test", "delivery-daemon@example.test")
        self.assertEqual(notice["Subject"], "Ошибка доставки письма. Ящик получателя полон.")

    @unittest.skipUnless(shutil.which("postfix"), "needs postfix")
    def test_postfix_peer_with_starttls(self):
        self.swaks("bob@example.test", ["u@pf.test"], "--header", "Subject: to postfix")
        box = os.path.join(self.postfix, "vmail", "box", "new")
        files = wait_for(lambda: os.path.isdir(box) and os.listdir(box))
        if not files:
            with open(self.postfix_log) as f:
                self.fail(f.read()[-3000:])
        with open(os.path.join(box, files[0]), "rb") as f:
            raw = f.read().replace(b"\n", b"\r\n")
        self.assertIn("(using TLSv1.3 with cipher", raw.decode())
        self.assertTrue(dkim_verify(raw, self.dkim_record), raw)


if __name__ == "__main__":
    unittest.main()
