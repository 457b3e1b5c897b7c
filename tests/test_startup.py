"""Start-up, configuration files and shutdown of the real ostelsrv."""
import json
import os
import shutil
import re
import signal
import socket
import sqlite3
import stat
import subprocess
import time
import unittest
import urllib.request

import harness
import test_queue_delivery
from test_queue_stores import get_int


def open_on_server(port):
    """The connections to a local port that its server has not closed yet (established, or
    closed by the client only)."""
    n = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] in ("01", "08"):
                n += 1
    return n


class StartupTest(harness.TestCase):
    def make(self, **kw):
        s = harness.Server(**kw)
        self.addCleanup(s.close)
        return s

    def test_first_start_writes_default_ini(self):
        # No INI anywhere: the server writes $HOME/ostel.conf with its defaults and makes its
        # data directory /opt/ostel/data, which here lives on a private tmpfs.
        if os.path.exists("/etc/ostel.conf"):
            self.skipTest("/etc/ostel.conf exists on this machine")
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a private /opt")
        s = self.make(write_ini=False)
        s.start(wrapper=("unshare", "-m", "sh", "-c",
                         'mount -t tmpfs tmpfs /opt && exec "$0"'))
        path = os.path.join(s.home, "ostel.conf")
        want = ("[global]\ndataDir = /opt/ostel/data\n\n[Log]\ndebug = false\n\n"
                "[WEB]\nadminPassword =\nhttpPort = 8888\nhttpsPort = 9999\nctlPort = 8899\n")

        def text():
            try:
                with open(path) as f:
                    return f.read()
            except FileNotFoundError:
                return None

        # The server makes the file, then writes its text.
        harness.wait_for(lambda: text() == want)
        self.assertEqual(text(), want)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertTrue(harness.wait_port(8888) or s.proc.poll() is None, s.log())
        self.assertEqual(s.stop(), 0, s.log())

    def test_console_runs_without_settings_db_and_sigterm_exits_cleanly(self):
        s = self.make()
        s.start()
        self.assertTrue(harness.wait_port(s.http_port), s.log())
        body = urllib.request.urlopen(f"http://127.0.0.1:{s.http_port}/",
                                      timeout=harness.DEADLINE).read()
        self.assertIn(b"Ostel", body)  # the login page
        # Only the console: no control service without a settings database.
        self.assertFalse(harness.wait_port(s.ctl_port, timeout=0.5))

        cfg_path = os.path.join(s.data_dir, "cfg.gob")
        self.assertEqual(stat.S_IMODE(os.stat(cfg_path).st_mode), 0o600)
        with open(cfg_path) as f:
            text = f.read()
        self.assertTrue(text.startswith('{\n\t"NodeID": "'), text)
        cfg = json.loads(text)
        self.assertRegex(cfg["NodeID"], r"^[0-9a-f]{32}$")
        self.assertIsNone(cfg["SettingsDB"])

        self.assertEqual(s.stop(signal.SIGTERM), 0)
        log = s.log()
        self.assertIn("<6>[System] Shutting down", log)
        self.assertIn("<6>[System] System exit", log)
        self.assertLess(log.index("<6>[System] Shutting down"), log.index("<6>[System] System exit"))

        # The node id survives a restart of the process.
        s2 = harness.Server(home=s.home, write_ini=False)
        self.addCleanup(s2.close)
        s2.start()
        self.assertTrue(harness.wait_port(s.http_port), s2.log())
        self.assertEqual(s2.stop(signal.SIGINT), 0)
        with open(cfg_path) as f:
            self.assertEqual(json.load(f)["NodeID"], cfg["NodeID"])

    def test_ctrl_c_while_the_first_pass_starts_ends_the_process(self):
        # A shell starts a background job with SIGINT ignored (as scripts/run.sh starts the
        # server). A Ctrl-C while the first pass is still opening its settings database (on
        # a PostgreSQL address that takes connections and never answers) ends the process at
        # once.
        silent = socket.socket()
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        silent.settimeout(harness.DEADLINE)
        s = self.make()
        os.makedirs(s.data_dir, mode=0o700)
        with open(os.path.join(s.data_dir, "cfg.gob"), "w") as f:
            params = {"Host": "127.0.0.1", "Port": str(silent.getsockname()[1]), "Db": "d",
                      "User": "u", "Pass": "p", "MaxConn": "2"}
            json.dump({"NodeID": "0" * 32,
                       "SettingsDB": {"PluginName": "pgsqlSettingsDB", "Params": params}}, f)
        s.start(wrapper=("sh", "-c", 'trap "" INT; exec "$0"'))
        conn = silent.accept()[0]  # the pass is opening the database
        self.addCleanup(conn.close)
        s.proc.send_signal(signal.SIGINT)
        # Ended by the signal, not by the open giving up (after which the process ends too).
        try:
            rc = s.proc.wait(harness.DEADLINE)
        except subprocess.TimeoutExpired:
            rc = "still running"
        self.assertEqual(rc, -signal.SIGINT, s.log())

    def test_a_stop_signal_after_the_log_reader_has_gone_shuts_down_cleanly(self):
        # Standard error a pipe whose reader has ended (`run.sh 2>&1 | tee`, whose tee a
        # Ctrl-C ends first): the log lines of the shutdown fail to be written, and the
        # shutdown goes on to its end (status 0 comes only after "System exit").
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                s = self.make()
                r, w = os.pipe()
                try:
                    proc = subprocess.Popen([harness.OSTELSRV], env=dict(os.environ, HOME=s.home),
                                            cwd=s.root, stdout=subprocess.DEVNULL, stderr=w)
                finally:
                    os.close(w)
                self.addCleanup(lambda p=proc: p.poll() is None and (p.kill(), p.wait()))
                self.assertTrue(harness.wait_port(s.http_port))
                os.close(r)
                proc.send_signal(sig)
                self.assertEqual(proc.wait(harness.DEADLINE), 0)

    def test_missing_ini_section_exits_1(self):
        s = self.make(write_ini=False)
        with open(os.path.join(s.home, "ostel.conf"), "w") as f:
            f.write("[Log]\ndebug = false\n[web]\n")
        s.start()
        self.assertEqual(s.wait_exit(), 1)
        self.assertIn("<3>[SYSTEM] Invalid INI section (global)", s.log())

    def test_unreadable_cfg_gob_exits_2(self):
        s = self.make()
        os.makedirs(s.data_dir)
        with open(os.path.join(s.data_dir, "cfg.gob"), "w") as f:
            f.write("{not json")
        s.start()
        self.assertEqual(s.wait_exit(), 2)
        self.assertTrue(any("cfg.gob" in l for l in s.log()), s.log())

    def test_unopenable_settings_db_exits_0_with_error_line(self):
        # Said at error priority whatever the debug switch; the debug line adds the trace.
        for debug in (True, False):
            with self.subTest(debug=debug):
                s = self.make(debug=debug)
                os.makedirs(s.data_dir, mode=0o700)
                with open(os.path.join(s.data_dir, "cfg.gob"), "w") as f:
                    json.dump({"NodeID": "0" * 32,
                               "SettingsDB": {"PluginName": "noSuchSettingsDB", "Params": {}}}, f)
                s.start()
                self.assertEqual(s.wait_exit(), 0)
                self.assertIn("<3>[System error] plugin not found", s.log())
                self.assertEqual(any(l.startswith("<4>[DEBUG] plugin not found") for l in s.log()),
                                 debug, s.log())

    def test_configuration_file_that_is_a_directory_is_a_read_error(self):
        for name in ("ostel.conf", "cfg.gob"):
            with self.subTest(name=name):
                s = self.make(write_ini=name != "ostel.conf")
                path = os.path.join(s.home if name == "ostel.conf" else s.data_dir, name)
                os.makedirs(path, mode=0o700)
                s.start()
                self.assertEqual(s.wait_exit(), 2, s.log())
                self.assertTrue(any(f"read {path}: Is a directory" in l for l in s.log()),
                                s.log())

    def test_ini_with_byte_order_mark_and_port_out_of_range(self):
        if not harness.can_use_netns():
            self.skipTest("needs root, unshare, nsenter and ip for a private network")
        s = self.make(write_ini=False)
        with open(os.path.join(s.home, "ostel.conf"), "w", encoding="utf-8-sig") as f:
            f.write(harness.ini_text(s.data_dir, 4295008436, s.https_port, s.ctl_port))
        s.start(wrapper=harness.NETNS)
        # 4295008436 is no port: the default console port, not the value cut to 41140.
        self.assertTrue(harness.wait_port_in_netns(s.proc.pid, 8888), s.log())
        self.assertEqual(s.stop(), 0, s.log())
        self.assertIn("<4>[SYSTEM] httpPort 4295008436 is not a port (1-65535), 8888 is used",
                      s.log())

    # The services of a pass follow its settings, stores and certificate files.
    def test_restart_starts_a_new_pass_on_the_new_queue_and_certificate(self):
        from test_console import Client
        password = "Pass test 1"
        s = self.make(debug=True, admin_password=password)
        port = {k: harness.free_port() for k in ("SMTPListenPort", "SMTPSListenPort",
                                                  "IMAPListenPort", "IMAPSListenPort")}
        harness.with_sqlite_settings(s, ints=port)
        s.start()
        s.wait_ports(port["IMAPListenPort"], s.http_port)
        # No queue store, no certificate files: neither SMTP listener nor a TLS one.
        for key in ("SMTPListenPort", "SMTPSListenPort", "IMAPSListenPort"):
            self.assertFalse(harness.wait_port(port[key], timeout=0.5), key)

        mailroot = os.path.join(s.root, "mail")
        box = os.path.join(mailroot, "example.test", "bob", ".maildir", "cur")
        os.makedirs(box, mode=0o700)
        with open(os.path.join(box, "1.bob:2,S"), "w") as f:
            f.write("Subject: x\r\n\r\nbody\r\n")
        c = Client(s.http_port)
        c.login("admin", password)
        c.request("POST", "/ctl", {
            "action": "add_mail_storage_settings", "idx": "0", "storage_type": "maildirStorage",
            "plugin_name": "maildirStorage", "mail_domain": "example.test",
            "MailDirRoot": mailroot, "smart_host": "", "DefaultUserQuota": "100",
            "TrashAdditionalQuota": "10", "QuotaNotifyThreshold": "90"})
        # Read at the next pass only, as the queue store saved now.
        harness.write_cert(s)
        self.assertFalse(harness.wait_port(port["IMAPSListenPort"], timeout=0.5))
        queue = {"action": "save_smtp_queue", "new": "true", "queue_type": "sqliteFilesSmtpQueue",
                 "plugin_name": "sqliteFilesSmtpQueue",
                 "SMTPQueueDir": os.path.join(s.root, "queue")}
        c.request("POST", "/ctl", queue)
        c.conn.close()
        self.assertIsNotNone(s.wait_log(r"Shutting down"), s.log())
        # The new pass opens its listeners one by one, the console's too.
        for key in ("SMTPListenPort", "SMTPSListenPort", "IMAPSListenPort", "IMAPListenPort"):
            self.assertTrue(harness.wait_port(port[key]), (key, s.log()))
        s.wait_ports(s.http_port)
        self.assertIsNone(s.proc.poll())
        self.assertEqual(sum("Shutting down" in l for l in s.log()), 1)

        # The new pass initialised the plugins again: the Maildir export runs in it.
        c = Client(s.http_port)
        c.login("admin", password)
        panel = {"action": "mailstor_ctl", "PluginName": "maildirStorage",
                 "MailDomain": "example.test", "email": "bob@example.test"}
        target = os.path.join(s.root, "export")
        c.request("POST", "/ctl", dict(panel, sub_action="export_mailbox", target_folder=target))
        c.conn.close()
        self.assertTrue(harness.wait_for(lambda: os.path.exists(
            os.path.join(target, ".maildir", "cur", "1.bob:2,S"))), ("no export", s.log()))

        # The new pass takes restart requests of its own.
        c = Client(s.http_port)
        c.login("admin", password)
        c.request("POST", "/ctl", dict(queue, new=""))
        c.conn.close()
        # Its third pass is up once its control service has started; a stop signal before
        # that would end the process at once.
        self.assertTrue(harness.wait_for(lambda: sum(
            "rpc server started" in l for l in s.log()) >= 3), ("no second restart", s.log()))
        self.assertEqual(sum("Shutting down" in l for l in s.log()), 2)
        self.assertEqual(s.stop(), 0, s.log())

    def test_unreadable_listener_settings_end_the_process_with_2(self):
        # Text settings still read, so the pass opens its stores, but no number does: the
        # ports and connection limits of the listeners cannot be read.
        s = self.make()
        db = sqlite3.connect(harness.with_sqlite_settings(s))
        with db:
            db.execute("alter table param_values rename column int_value to unread")
        db.close()
        s.start()
        self.assertEqual(s.wait_exit(), 2, s.log())
        self.assertIn("no such column: param_values.int_value", "\n".join(s.log()))

    def test_one_address_holds_half_of_each_connection_limit(self):
        """SMTP and IMAP: one client address may hold half of the listener's limit at most;
        its surplus connection is closed at once and the rest stays for other clients."""
        s, db_path, _ = test_queue_delivery.mail_server(
            int_settings=[("SMTPMaxClients", [4]), ("IMAPMaxClients", [4])])
        self.addCleanup(s.close)

        def greeting(source, port):
            c = socket.create_connection(("127.0.0.1", port), 10, source_address=(source, 0))
            self.addCleanup(c.close)
            try:
                return c.makefile("rb").readline()
            except OSError:  # reset rather than closed
                return b""

        for name, ready in (("SMTP", b"220 "), ("IMAP", b"* OK")):
            port = get_int(db_path, f"{name}ListenPort")
            with self.subTest(name):
                self.assertTrue(harness.wait_port(port), s.log())
                # wait_port's probes count against the limits until the server has let them
                # go: on a slow machine that takes a while.
                self.assertTrue(harness.wait_for(lambda: open_on_server(port) == 0), s.log())
                for _ in range(2):
                    self.assertTrue(greeting("127.0.0.2", port).startswith(ready), s.log())
                self.assertEqual(greeting("127.0.0.2", port), b"")
                self.assertTrue(s.wait_log(re.escape(f"[{name}] too many connections from "
                                                     "127.0.0.2")), s.log())
                # Another address gets in once the server has let go of the surplus and of
                # wait_port's probe (on a slow machine those may still count for a moment).
                self.assertTrue(test_queue_delivery.wait_for(
                    lambda: greeting("127.0.0.1", port).startswith(ready)), s.log())


if __name__ == "__main__":
    unittest.main()
