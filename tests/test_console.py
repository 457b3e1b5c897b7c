"""The web console of the real ostelsrv over HTTP and HTTPS: routes, static files, login,
logout, sessions, the same-origin rule for posts, and bans of failed logins."""
import http.client
import re
import ssl
import unittest
import urllib.parse

import lxml.html

import harness

ADMIN_PASSWORD = "Adm1n pass"


class Client:
    """One keep-alive connection to the console with a cookie jar of one cookie."""

    def __init__(self, port, tls=False):
        self.port = port
        self.tls = tls
        self.origin = f"{'https' if tls else 'http'}://127.0.0.1:{port}"
        self.cookie = None
        self.conn = self._connect()
        # Whether the connection has carried an answer and was left open for the next request.
        self.kept_alive = False

    def _connect(self):
        if self.tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=harness.DEADLINE,
                                               context=ctx)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=harness.DEADLINE)

    def request(self, method, path, form=None, headers=None, origin=True):
        h = dict(headers or {})
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form)
            h.setdefault("Content-Type", "application/x-www-form-urlencoded")
        if method == "POST" and origin:
            h.setdefault("Origin", self.origin)
        if self.cookie is not None:
            h["Cookie"] = "ostelCtlSession=" + self.cookie
        reused, self.kept_alive = self.kept_alive, False
        try:
            self.conn.request(method, path, body=body, headers=h)
            r = self.conn.getresponse()
        except (BrokenPipeError, ConnectionResetError, http.client.RemoteDisconnected):
            # The server may have closed a kept-alive connection left idle past its timeout
            # before this request reached it: as a browser does, the request goes again on a
            # new one. A fresh connection closed without an answer is the server's failure.
            if not reused:
                raise
            self.conn.close()
            self.conn = self._connect()
            self.conn.request(method, path, body=body, headers=h)
            r = self.conn.getresponse()
        data = r.read()
        self.kept_alive = not r.will_close
        set_cookie = r.getheader("Set-Cookie")
        if set_cookie and set_cookie.startswith("ostelCtlSession="):
            self.cookie = set_cookie.split(";", 1)[0].split("=", 1)[1]
        return r.status, r, data

    def login(self, user, password, rurl="/"):
        return self.request("POST", "/login",
                            {"username": user, "password": password, "rurl": rurl})


def wait_next_pass(server, since):
    """Waits until the pass that ran at since (a server.mark() taken before a save that
    restarts the server) has ended and the next one has started its control service: the
    line that says so, or None at the deadline. A save answers before the restart, and the
    old pass serves on for a while, so a port that answers right after the save may be its
    listener. The next pass opens its own listeners one by one after this line: the caller
    waits for each that it uses."""
    down = server.wait_log(r"\[System\] Shutting down$", since=since)
    if down is None:
        return None
    return server.wait_log(r"\[System\] rpc server started at ",
                           since=server.log().index(down, since) + 1)


# The parts of a console page that page tests read, doc being the page as an lxml tree: the
# main column, its bold title, and the forms (as {name: value} of their inputs, the button
# as "submit" and a confirmation text as "confirm") holding all given fields.
def page_main(doc):
    return doc.xpath("//div[contains(@class,'col py-3')]")[0]


def page_title(doc):
    return page_main(doc).xpath("string(.//p[contains(@class,'font-weight-bold')])").strip()


def page_forms(doc, **fields):
    out = []
    for f in doc.xpath("//form"):
        values = {i.get("name") or "submit": i.get("value") or "" for i in f.xpath(".//input")}
        if f.get("data-confirm") is not None:
            values["confirm"] = f.get("data-confirm")
        if all(values.get(k) == v for k, v in fields.items()):
            out.append(values)
    return out


class ConsolePage:
    """One answered console page: its text, its tree, and the main column's title, count
    line and alert."""

    def __init__(self, text):
        self.text = text
        self.doc = lxml.html.fromstring(text)
        self.main = page_main(self.doc)

    def title(self):
        return page_title(self.doc)

    def count(self):
        return self.main.xpath("string(.//p[not(@class)])").strip()

    def alert(self):
        return self.main.xpath("string(.//div[contains(@class,'alert')])").strip()


class ConsoleTestCase(harness.TestCase):
    def connect(self, port, tls=False):
        c = Client(port, tls)
        self.addCleanup(c.conn.close)
        return c


class ConsoleWithoutSettingsDbTest(ConsoleTestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server(debug=True, admin_password=ADMIN_PASSWORD)
        cls.server.start()
        if not harness.wait_port(cls.server.http_port):
            raise RuntimeError(cls.server.log())

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.close()

    def client(self):
        return self.connect(self.server.http_port)

    # The router's own tests hold the tables of paths, sessions, logins, return paths and
    # origins; these probes show the real server hands requests to it as they came.
    def test_static_files_and_paths(self):
        c = self.client()
        st, r, body = c.request("GET", "/static/css/bootstrap.min.css")
        self.assertEqual((st, r.getheader("Content-Type")), (200, "text/css"))
        self.assertTrue(body.startswith(b"/*!\n * Bootstrap v4.6.2"), body[:40])
        self.assertEqual(len(body), 162264)
        self.assertIsNone(r.getheader("Cache-Control"))
        self.assertIsNone(r.getheader("Last-Modified"))
        st, r, body = c.request("GET", "/static/js/none.js")
        self.assertEqual((st, r.getheader("Content-Type"), body),
                         (404, "text/plain; charset=utf-8", b"Not found\n"))
        st, r, _ = c.request("GET", "//evil.example/x?a=1")
        self.assertEqual((st, r.getheader("Location")), (301, "/evil.example/x?a=1"))

    def test_access_without_session(self):
        c = self.client()
        st, r, _ = c.request("GET", "/ctl")
        self.assertEqual((st, r.getheader("Location")), (303, "/login"))
        st, r, body = c.request("GET", "/login")
        self.assertEqual(st, 200)
        text = body.decode()
        self.assertIn("<title>Панель управления Ostel | Авторизация</title>", text)
        self.assertRegex(text, r'<form[^>]* action="/login"')

    def test_admin_login_session_and_logout(self):
        c = self.client()
        st, r, _ = c.login("admin", ADMIN_PASSWORD, rurl="/ctl")
        self.assertEqual((st, r.getheader("Location")), (303, "/ctl"))
        cookie = r.getheader("Set-Cookie")
        self.assertRegex(cookie, r"^ostelCtlSession=[A-Za-z0-9_-]+; Path=/; Expires=[^;]+; "
                                 r"Max-Age=3600; HttpOnly; SameSite=Strict$")
        self.assertIsNotNone(self.server.wait_log(
            r"^<6>\[WEB\] Auth completed\. User \[admin\]\. Client \[127\.0\.0\.1\]$"))

        self.assertEqual(c.request("GET", "/")[1].getheader("Location"), "/ctl")
        self.assertEqual(c.request("GET", "/login")[1].getheader("Location"), "/")
        # Without a settings database every page is the settings-database choice; the page
        # skeleton with its menus surrounds it.
        st, r, body = c.request("POST", "/ctl", {"action": "settings"})
        self.assertEqual(st, 200)
        self.assertEqual(r.getheader("Content-Type"), "text/html; charset=utf-8")
        page = body.decode()
        for part in ('<html lang="ru">', "/static/css/bootstrap.min.css", 'id="menu"',
                     "Информационная панель", "Выход", "Почтовый сервер Ostel v"):
            self.assertIn(part, page)
        # Mailbox-user pages need an address with a domain.
        self.assertEqual(c.request("POST", "/user_ctl", {"action": "main"})[1]
                         .getheader("Location"), "/")

        st, r, _ = c.request("GET", "/logout")
        self.assertEqual((st, r.getheader("Location")), (303, "/"))
        self.assertIsNotNone(c.cookie)  # a cookie without a user name
        self.assertEqual(c.request("GET", "/")[1].getheader("Location"), "/login")
        self.assertEqual(c.request("GET", "/ctl")[1].getheader("Location"), "/login")

    def test_failed_login_and_return_path(self):
        c = self.client()
        st, r, _ = c.login("admin", "wrong")
        self.assertEqual((st, r.getheader("Location")), (303, "/login"))
        self.assertIsNone(c.cookie)
        self.assertIsNotNone(self.server.wait_log(
            r"^<6>\[WEB\] Auth failed\. Client \[127\.0\.0\.1\]$"))
        st, r, _ = c.login("admin", ADMIN_PASSWORD, rurl="//evil.example/")
        self.assertEqual((st, r.getheader("Location")), (303, "/"))

    def test_posts_need_the_consoles_own_origin(self):
        # The console's own origin is its real address and port: another port is refused.
        c = self.client()
        c.login("admin", ADMIN_PASSWORD)
        other = {"Origin": f"http://127.0.0.1:{self.server.http_port + 1}"}
        for path in ("/login", "/ctl", "/user_ctl"):
            form = {"username": "admin", "password": ADMIN_PASSWORD, "action": "settings"}
            self.assertEqual(c.request("POST", path, form, other)[0], 403, path)
            st = c.request("POST", path, form, {"Referer": c.origin + "/ctl"}, origin=False)[0]
            self.assertNotEqual(st, 403, path)

    def test_cookie_of_another_start_is_no_session(self):
        c = self.client()
        c.login("admin", ADMIN_PASSWORD)
        # A made-up value, and one changed by a single character.
        good = c.cookie
        for value in ("garbage", good[:-2] + ("A" if good[-2] != "A" else "B") + good[-1]):
            c.cookie = value
            self.assertEqual(c.request("GET", "/ctl")[1].getheader("Location"), "/login")
            self.assertEqual(c.request("GET", "/login")[0], 200)


class ConsoleEmptyAdminPasswordTest(ConsoleTestCase):
    def test_empty_admin_password_admits_nobody(self):
        s = harness.Server(admin_password="")
        self.addCleanup(s.close)
        s.start()
        self.assertTrue(harness.wait_port(s.http_port), s.log())
        c = self.connect(s.http_port)
        for password in ("", " ", "admin"):
            st, r, _ = c.login("admin", password)
            self.assertEqual(r.getheader("Location"), "/login")
            self.assertIsNone(c.cookie)
        self.assertEqual(s.stop(), 0)


class ConsoleWithSettingsDbTest(ConsoleTestCase):
    def make(self, **kw):
        s = harness.Server(admin_password=ADMIN_PASSWORD, **kw)
        self.addCleanup(s.close)
        return s

    def test_failed_logins_ban_the_address(self):
        s = self.make()
        # No address is exempt, three failures within the hour ban for an hour.
        db = harness.with_sqlite_settings(s, ints={"MaxFailedAuthAttempts": 3},
                                          drop=("FailedAuthWhitelist",))
        s.start()
        self.assertTrue(harness.wait_port(s.http_port), s.log())
        c = self.connect(s.http_port)
        st, r, _ = c.login("admin", ADMIN_PASSWORD)
        self.assertEqual(r.getheader("Location"), "/")
        c = self.connect(s.http_port)
        # A wrong admin password goes on to the user databases (none) and counts.
        for user in ("admin", "nobody@example.test", "x@example.test"):
            st, r, _ = c.login(user, "wrong")
            self.assertEqual(r.getheader("Location"), "/login")
        self.assertIsNotNone(s.wait_log(r"Client IP 127\.0\.0\.1 banned\."), s.log())
        # Banned: even the right password is sent back.
        st, r, _ = c.login("admin", ADMIN_PASSWORD)
        self.assertEqual(r.getheader("Location"), "/login")
        self.assertIsNone(c.cookie)
        self.assertEqual(s.stop(), 0, s.log())
        import sqlite3
        conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
        banned = conn.execute(
            "select str_value from param_values join names on names.id = name_id "
            "where names.name = 'security|banned'").fetchall()
        conn.close()
        self.assertEqual(banned, [("127.0.0.1",)])

    def test_https_console_sets_secure_cookies(self):
        s = self.make()
        harness.with_sqlite_settings(s)
        harness.write_cert(s)
        s.start()
        # Both consoles are used: each listener opens on its own.
        s.wait_ports(s.https_port, s.http_port)
        c = self.connect(s.https_port, tls=True)
        st, r, _ = c.login("admin", ADMIN_PASSWORD, rurl="/ctl")
        self.assertEqual((st, r.getheader("Location")), (303, "/ctl"))
        self.assertTrue(r.getheader("Set-Cookie").endswith("; HttpOnly; SameSite=Strict; Secure"))
        st, _, body = c.request("GET", "/ctl")
        self.assertEqual(st, 200)
        self.assertIn("Информационная панель", body.decode())
        # The plain console goes on beside it, with cookies of its own kind.
        p = self.connect(s.http_port)
        st, r, _ = p.login("admin", ADMIN_PASSWORD)
        self.assertNotIn("Secure", r.getheader("Set-Cookie"))
        self.assertEqual(s.stop(), 0, s.log())


if __name__ == "__main__":
    unittest.main()
