"""The DAV service of a pass against the real ostelsrv: its ports over HTTP and HTTPS, the
Basic login with bans, the principal guard and router, discovery, and the calendar listing
that curl and python3-caldav see, for a PostgreSQL domain and a Maildir one."""
import base64
import http.client
import imaplib
import json
import os
import socket
import sqlite3
import re
import subprocess
import tempfile
import textwrap
import threading
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

import harness
from test_json_userdb import put, put_json_source, user
from test_pg_storage import DOMAIN, PW, SOURCE, UDB_ROOT, PgServerCase, psql

MAILDIR_ROOT = "plugins|2|maildirStorage"
MD = "md.test"
MD_SOURCE = "fedcba9876543210fedcba9876543210"
CHALLENGE = "Basic realm=OstelWebServices"
NS = {"d": "DAV:", "c": "urn:ietf:params:xml:ns:caldav",
      "a": "http://apple.com/ns/ical/", "s": "http://calendarserver.org/ns/"}
BOB = f"bob@{DOMAIN}"
ANN = f"ann@{DOMAIN}"
DAN = f"dan@{MD}"


def setting_in(db, key):
    return db.execute("select int_value from param_values join names on names.id = name_id "
                      "where names.name = ?", (key,)).fetchone()[0]


def setting(db_path, key):
    conn = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    try:
        return setting_in(conn, key)
    finally:
        conn.close()


def curl(port, method, path, auth=None, headers=(), body=None, tls=False, source="127.0.0.1"):
    """(status, lower-cased headers, body) of one request sent by curl from source."""
    args = ["curl", "-sS", "-i", "--max-time", "20", "--path-as-is", "-X", method,
            "-H", "Expect:", "--interface", source]
    if tls:
        args.append("-k")
    if auth:
        args += ["-u", f"{auth[0]}:{auth[1]}"]
    for h in headers:
        args += ["-H", h]
    if body is not None:
        args += ["--data-binary", body]
    scheme = "https" if tls else "http"
    out = subprocess.run(args + [f"{scheme}://127.0.0.1:{port}{path}"], capture_output=True,
                         timeout=harness.DEADLINE, check=True).stdout
    head, _, rest = out.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    fields = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        fields[k.strip().lower()] = v.strip()
    return int(lines[0].split()[1]), fields, rest


def propfind_body(*props):
    inner = "".join(f"<{p}/>" for p in props) if props else "<resourcetype/>"
    return (f'<propfind xmlns="DAV:" xmlns:c="{NS["c"]}" xmlns:a="{NS["a"]}" '
            f'xmlns:s="{NS["s"]}"><prop>{inner}</prop></propfind>')


class DavServiceTest(harness.TestCase):
    def test_listens_on_both_ports_and_stops_with_the_pass(self):
        s = harness.Server()
        self.addCleanup(s.close)
        db = harness.with_sqlite_settings(s)
        ports = {k: setting(db, k) for k in ("DAVPortHTTP", "DAVPortHTTPS")}
        harness.write_cert(s)
        s.start()
        s.wait_ports(ports["DAVPortHTTP"], ports["DAVPortHTTPS"])
        for port, tls in ((ports["DAVPortHTTP"], False), (ports["DAVPortHTTPS"], True)):
            for method, path in (("GET", "/"), ("PROPFIND", "/caldav/"), ("MKCOL", "/x")):
                st, h, body = curl(port, method, path, tls=tls)
                self.assertEqual((st, h.get("www-authenticate"), body), (401, CHALLENGE, b""))
        # An idle keep-alive connection and one that sent half a request do not hold up the
        # end of the pass.
        half = socket.create_connection(("127.0.0.1", ports["DAVPortHTTP"]))
        half.sendall(b"PROPFIND / HTTP/1.1\r\nHost: x\r\n")
        self.addCleanup(half.close)
        start = time.time()
        self.assertEqual(s.stop(), 0, s.log())
        self.assertLess(time.time() - start, 10)

    @unittest.skipUnless(harness.can_use_netns(), "needs a network namespace of its own")
    def test_a_stored_zero_port_is_the_default(self):
        s = harness.Server()
        self.addCleanup(s.close)
        harness.with_sqlite_settings(s, ints={"DAVPortHTTP": 0, "DAVPortHTTPS": 0})
        harness.write_cert(s)
        s.start(wrapper=harness.NETNS)
        self.assertTrue(harness.wait_port_in_netns(s.proc.pid, 8808), s.log())
        self.assertTrue(harness.wait_port_in_netns(s.proc.pid, 8809), s.log())
        self.assertEqual(s.stop(), 0, s.log())


class VdirsyncerPair:
    """vdirsyncer between a local folder (files ending in ext) and one DAV collection (kind
    "caldav" or "carddav"), the server winning conflicts. Its folder, which holds the login,
    goes with close()."""

    def __init__(self, name, kind, url, user, password, ext):
        self._tmp = tempfile.TemporaryDirectory(prefix="vds-")
        tmp = self._tmp.name
        self.local = os.path.join(tmp, "local")
        os.makedirs(self.local)
        with open(os.path.join(tmp, "config"), "w") as f:
            f.write(textwrap.dedent(f"""\
                [general]
                status_path = "{tmp}/status/"

                [pair {name}]
                a = "local"
                b = "remote"
                collections = null
                conflict_resolution = "b wins"

                [storage local]
                type = "filesystem"
                path = "{self.local}"
                fileext = "{ext}"

                [storage remote]
                type = "{kind}"
                url = "{url}"
                username = "{user}"
                password = "{password}"
                """))
        self.env = dict(os.environ, VDIRSYNCER_CONFIG=os.path.join(tmp, "config"), HOME=tmp)

    def close(self):
        self._tmp.cleanup()

    def discover(self):
        subprocess.run(["vdirsyncer", "discover"], env=self.env, capture_output=True,
                       timeout=harness.DEADLINE, input=b"y\n", check=True)

    def sync(self):
        """The changes one sync reports (copies, updates and deletions, either way)."""
        r = subprocess.run(["vdirsyncer", "sync"], env=self.env, capture_output=True, text=True,
                           timeout=harness.DEADLINE, input="")
        if r.returncode != 0:
            raise AssertionError(r.stdout + r.stderr)
        return [l for l in (r.stdout + r.stderr).splitlines()
                if re.match(r"(Copying|Updating|Deleting) ", l)]


class DavPgCase(PgServerCase):
    """The PostgreSQL domain of PgServerCase with the master user boss beside bob and ann, a
    Maildir domain with dan; bans after three failures, no address exempt; bodies up to
    1 MiB; TLS on."""

    @classmethod
    def more_settings(cls, db, udb_dir):
        harness.write_cert(cls.server)
        put(db, "MaxFailedAuthAttempts", [3], "int_value")
        put(db, "MsgSizeLimit", [1], "int_value")
        put(db, "FailedAuthWhitelist", [])
        path = os.path.join(udb_dir, f"jsonUserDB_{SOURCE}.gob")
        with open(path) as f:
            users = json.load(f)
        users["Users"].append(user("u9", f"boss@{DOMAIN}", "boss pw"))
        users["Groups"].append({"Gid": "g9", "Name": "Masters", "Email": f"m@{DOMAIN}",
                                "AlternateEmails": None, "MemberGroups": None,
                                "MemberUsers": ["u9"]})
        with open(path, "w") as f:
            json.dump(users, f)
        put(db, f"{UDB_ROOT}|{SOURCE}|MasterUsersGroup", ["Masters"])
        put(db, "MasterUserSep", ["*"])

        with open(os.path.join(udb_dir, f"jsonUserDB_{MD_SOURCE}.gob"), "w") as f:
            json.dump({"Users": [user("d1", DAN, PW)], "Groups": None, "Redirects": None}, f)
        mail_dir = os.path.join(cls.server.root, "mail")
        os.makedirs(mail_dir, mode=0o700)
        for key, value in (("UserDBProviders", MD_SOURCE), (f"{UDB_ROOT}|SourceIDs", MD_SOURCE),
                           ("MailStorages", MD), (f"{MAILDIR_ROOT}|mailDomains", MD)):
            put(db, key, [r[0] for r in db.execute(
                "select str_value from param_values join names on names.id = name_id "
                "where name = ? order by seq", (key,))] + [value])
        put_json_source(db, MD_SOURCE, MD, MD, udb_dir)
        put(db, f"MailStorages|{MD}|PluginName", ["maildirStorage"])
        put(db, f"MailStorages|{MD}|PluginDesc", ["Maildir"])
        put(db, f"{MAILDIR_ROOT}|{MD}|MailDirRoot", [mail_dir])
        cls.port = setting_in(db, "DAVPortHTTP")
        cls.tls_port = setting_in(db, "DAVPortHTTPS")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server.wait_ports(cls.port, cls.tls_port)
        # The first IMAP login makes each mailbox with its calendar.
        for who in (BOB, ANN, DAN):
            with imaplib.IMAP4("127.0.0.1", cls.imap_port, timeout=harness.DEADLINE) as m:
                m.login(who, PW)
        def owned(who):
            return psql(cls.db, "select c.id from cals_calendars c join cals_calendars_access a "
                        f"on a.cal_id = c.id where a.access_to = '{who}' and a.is_owner").split()
        cls.bob_cal, = owned(BOB)
        cls.ann_cal, = owned(ANN)
        psql(cls.db, "insert into cals_calendars_access(cal_id, domain, access_to, is_owner, "
             f"permissions, is_group) values({cls.ann_cal}, '{DOMAIN}', 'Team', false, "
             "'read', true)")
        psql(cls.db, "insert into cals_objects(uid, updated_at, start, \"end\", cal_id) values("
             f"'ev1', to_timestamp(1700000001.25), now(), now() + interval '1 hour', "
             f"{cls.bob_cal})")
        psql(cls.db, "update cals_calendars set updated_at = to_timestamp(1700000000.7), "
             f"color = '#aa0000' where id = {cls.ann_cal}")

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        # The server has ended: its whole log is read.
        for line in cls.server.log():
            assert PW not in line and "boss pw" not in line, line

    def dav(self, method, path, who=BOB, pw=PW, **kw):
        return curl(self.port, method, path, auth=(who, pw) if who else None, **kw)

    def propfind(self, path, depth, who=BOB, props=(), **kw):
        headers = ["Content-Type: application/xml"]
        if depth is not None:
            headers.append(f"Depth: {depth}")
        return self.dav("PROPFIND", path, who=who, headers=headers,
                        body=propfind_body(*props), **kw)

    def responses(self, body):
        return {r.find("d:href", NS).text: r for r in ET.fromstring(body).findall("d:response", NS)}

    def racing_puts(self, path, content_type, bodies, etag, who=BOB, pw=PW):
        """The status of each PUT of bodies to path with If-Match etag, each on a connection of
        its own opened beforehand, all sent at once."""
        login = "Basic " + base64.b64encode(f"{who}:{pw}".encode()).decode()
        conns = [http.client.HTTPConnection("127.0.0.1", self.port, timeout=30) for _ in bodies]
        for conn in conns:
            conn.connect()
            self.addCleanup(conn.close)
        gate = threading.Barrier(len(bodies))
        got = [None] * len(bodies)

        def one(i):
            gate.wait()
            conns[i].request("PUT", path, body=bodies[i].encode(), headers={
                "Authorization": login, "Content-Type": content_type.split(":", 1)[1].strip(),
                "If-Match": etag})
            got[i] = conns[i].getresponse().status

        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(bodies))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return got


class DavPgTest(DavPgCase):

    def test_login_guard_router_and_redirects(self):
        P = f"/caldav/{BOB}/"
        src = "127.0.0.4"
        cases = [
            # method, path, login, password, status, Location
            ("PROPFIND", "/caldav/", None, None, 401, None),
            ("PROPFIND", "/caldav/", BOB, "wrong", 401, None),
            ("PROPFIND", "/caldav/", "nobody@example.test", PW, 401, None),
            ("PROPFIND", "/caldav/", BOB, PW, 207, None),
            ("PROPFIND", "/caldav/", "BOB@Example.TEST", PW, 207, None),
            ("PROPFIND", "/carddav/", BOB, PW, 207, None),
            ("PROPFIND", P, BOB, PW, 207, None),
            ("PROPFIND", f"/caldav/bob%40{DOMAIN}/", BOB, PW, 207, None),
            ("PROPFIND", f"/caldav/Bob@{DOMAIN}/", BOB, PW, 403, None),
            ("PROPFIND", f"/caldav/{ANN}/", BOB, PW, 403, None),
            ("PROPFIND", f"/carddav/{ANN}/contacts/", BOB, PW, 403, None),
            ("PROPFIND", P, f"{BOB}*boss@{DOMAIN}", "boss pw", 207, None),
            ("PROPFIND", f"/caldav/boss@{DOMAIN}/", f"{BOB}*boss@{DOMAIN}", "boss pw", 403, None),
            ("MKCOL", f"{P}calendars/9/", BOB, PW, 404, None),
            ("MKCOL", f"{P}calendars/9/", None, None, 401, None),
            ("LOCK", "/caldav/", BOB, PW, 404, None),
            ("GET", "/", BOB, PW, 404, None),
            ("PATCH", P, BOB, PW, 405, None),
            # POST reaches the outbox, which wants a calendar; CardDAV has none.
            ("POST", f"{P}outbox/", BOB, PW, 400, None),
            ("POST", f"/carddav/{BOB}/", BOB, PW, 405, None),
            ("GET", "/caldav", None, None, 301, "/caldav/"),
            ("PROPFIND", "/carddav", None, None, 307, "/carddav/"),
            ("GET", "/.well-known/caldav/", None, None, 301, "/.well-known/caldav"),
            ("PROPFIND", "/.well-known/caldav", None, None, 401, None),
            ("PROPFIND", "/.well-known/caldav", BOB, PW, 301, P),
            ("OPTIONS", "/.well-known/caldav", BOB, PW, 301, P),
            ("GET", "/.well-known/carddav", BOB, PW, 308, f"/carddav/{BOB}/"),
            ("REPORT", "/.well-known/carddav", f"{BOB}*boss@{DOMAIN}", "boss pw", 308, f"/carddav/{BOB}/"),
        ]
        for method, path, who, pw, status, location in cases:
            with self.subTest(method=method, path=path, who=who):
                body = propfind_body() if method == "PROPFIND" else None
                headers = ["Depth: 0", "Content-Type: application/xml"] if body else []
                st, h, got = curl(self.port, method, path, auth=(who, pw) if who else None,
                                  headers=headers, body=body, source=src)
                self.assertEqual(st, status, got)
                self.assertEqual(h.get("location"), location)
                if status == 401:
                    self.assertEqual((h.get("www-authenticate"), got), (CHALLENGE, b""))
                if status == 403:
                    self.assertEqual(got, b"")
                if status == 404:
                    self.assertEqual(got, b"404 page not found")

    def test_depth_table(self):
        P = f"/caldav/{BOB}/"
        H = f"{P}calendars/"
        own, shared = f"{H}{self.bob_cal}/", f"{H}{self.ann_cal}/"
        ev = f"{own}ev1.ics"
        cases = [
            ("/caldav/", "0", [P]),
            ("/caldav/", None, [P]),
            (P, "0", [P]),
            (P, "1", [P, H]),
            (P, None, [P, H, own, ev, shared]),
            (H, "0", [H]),
            (H, "1", [H, own, shared]),
            (H, "infinity", [H, own, ev, shared]),
            (own, "0", [own]),
            (own, "1", [own, ev]),
            (shared, "1", [shared]),
            (P[:-1], "0", []),
            (H[:-1], "1", []),
            (own[:-1], "1", []),
            (f"{P}outbox/", "1", []),
            (f"{P}inbox/", "0", []),
        ]
        for path, depth, want in cases:
            with self.subTest(path=path, depth=depth):
                st, h, body = self.propfind(path, depth)
                self.assertEqual(st, 207, body)
                self.assertEqual(h["content-type"], 'text/xml; charset="utf-8"')
                self.assertEqual(list(self.responses(body)), want)
        # A listed event carries its entity tag and change time, but no data.
        st, _, body = self.propfind(own, "1", props=("getetag", "getlastmodified",
                                                     "getcontenttype", "c:calendar-data"))
        r = self.responses(body)[ev]
        self.assertRegex(r.find(".//d:getetag", NS).text,
                         r'^"2023-11-1[45] \d\d:\d\d:21\.25 [+-]\d{4} \S+"$')
        self.assertEqual(r.find(".//d:getlastmodified", NS).text, "Tue, 14 Nov 2023 22:13:21 GMT")
        self.assertEqual(r.find(".//d:getcontenttype", NS).text, "text/calendar")
        missing = [p for p in r.findall("d:propstat", NS)
                   if p.find("d:status", NS).text == "HTTP/1.1 404 Not Found"]
        self.assertIsNotNone(missing[0].find(".//c:calendar-data", NS))

    def test_calendar_properties(self):
        H = f"/caldav/{BOB}/calendars/"
        props = ("displayname", "a:calendar-color", "s:getctag", "c:calendar-description",
                 "c:supported-calendar-data", "c:supported-calendar-component-set",
                 "owner", "current-user-privilege-set", "resourcetype")
        st, _, body = self.propfind(H, "1", props=props)
        self.assertEqual(st, 207, body)
        got = self.responses(body)
        own = got[f"{H}{self.bob_cal}/"]
        shared = got[f"{H}{self.ann_cal}/"]
        for r, owner, privileges in ((own, BOB, 8), (shared, ANN, 3)):
            self.assertEqual(r.find(".//d:owner/d:href", NS).text, f"/caldav/{owner}/")
            self.assertEqual(len(r.findall(".//d:current-user-privilege-set/d:privilege", NS)),
                             privileges)
            self.assertIsNotNone(r.find(".//d:resourcetype/c:calendar", NS))
            self.assertEqual(
                r.find(".//c:supported-calendar-component-set/c:comp", NS).get("name"), "VEVENT")
            self.assertEqual(r.find(".//c:supported-calendar-data/c:calendar-data", NS).attrib,
                             {"content-type": "text/calendar", "version": "2.0"})
            self.assertEqual(r.find(".//c:calendar-description", NS).text, None)
        self.assertEqual(shared.find(".//a:calendar-color", NS).text, "#aa0000")
        self.assertEqual(shared.find(".//s:getctag", NS).text, "1700000000")
        self.assertIsNotNone(shared.find(".//d:privilege/c:read-free-busy", NS))
        self.assertIsNone(shared.find(".//d:privilege/d:write", NS))

    def test_bans_count_failures_of_one_address(self):
        banned, other = "127.0.0.2", "127.0.0.3"
        # Requests without usable credentials do not count.
        self.assertEqual(curl(self.port, "PROPFIND", "/caldav/", source=banned)[0], 401)
        st, _, _ = curl(self.port, "PROPFIND", "/caldav/", source=banned,
                        headers=["Authorization: Basic !!!!"])
        self.assertEqual(st, 401)
        self.assertEqual(self.dav("PROPFIND", "/caldav/", pw="bad", source=banned)[0], 401)
        self.assertEqual(self.dav("PROPFIND", "/caldav/", who=ANN, pw="bad", source=banned)[0],
                         401)
        # The third failure bans the address; then even the right password is refused.
        st, _, body = self.dav("PROPFIND", "/caldav/", pw="bad", source=banned)
        self.assertEqual((st, body), (403, b""))
        self.assertIsNotNone(self.server.wait_log(r"Client IP 127\.0\.0\.2 banned\."))
        st, h, body = self.propfind(f"/caldav/{BOB}/", "0", source=banned)
        self.assertEqual((st, body, h.get("www-authenticate")), (403, b"", None))
        # Another address logs in meanwhile.
        self.assertEqual(self.propfind(f"/caldav/{BOB}/", "0", source=other)[0], 207)

    def test_https(self):
        st, _, body = curl(self.tls_port, "PROPFIND", f"/caldav/{BOB}/calendars/",
                           auth=(BOB, PW), tls=True, headers=["Depth: 1"])
        self.assertEqual(st, 207, body)
        self.assertEqual(len(self.responses(body)), 3)

    def test_maildir_user(self):
        P = f"/caldav/{DAN}/"
        src = "127.0.0.5"
        for path in ("/caldav/", P, f"{P}calendars/"):
            st, _, body = self.propfind(path, "0", who=DAN, source=src)
            self.assertEqual(st, 207, (path, body))
        self.assertEqual(self.dav("GET", "/.well-known/caldav", who=DAN, source=src)[1]
                         ["location"], P)
        # The calendar and address-book actions are the PostgreSQL storage's alone: a Maildir
        # user has neither calendars nor books.
        B = f"/carddav/{DAN}/contacts/"
        multiget = ('<r:addressbook-multiget xmlns:d="DAV:" xmlns:r="urn:ietf:params:xml:ns:'
                    'carddav"><d:prop><d:getetag/></d:prop><d:href>x.vcf</d:href>'
                    "</r:addressbook-multiget>")
        card = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:x\r\nFN:X\r\nEND:VCARD\r\n"
        xml, vcard = "Content-Type: application/xml", "Content-Type: text/vcard"
        cases = [
            # method, path, headers, body
            ("PROPFIND", f"{P}calendars/", [xml, "Depth: 1"], propfind_body()),
            ("PROPFIND", P, [xml], propfind_body()),
            ("PROPFIND", f"{P}calendars/1/", [xml, "Depth: 0"], propfind_body()),
            ("PROPFIND", B, [xml, "Depth: 1"], propfind_body()),
            ("PROPFIND", f"{B}1/", [xml, "Depth: 0"], propfind_body()),
            ("GET", f"{B}1/x.vcf", [], None),
            ("PUT", f"{B}1/x.vcf", [vcard], card),
            ("DELETE", f"{B}1/x.vcf", [], None),
            ("REPORT", f"{B}1/", [xml], multiget),
        ]
        for method, path, headers, body in cases:
            with self.subTest(method=method, path=path):
                st, h, got = self.dav(method, path, who=DAN, headers=headers, body=body,
                                      source=src)
                self.assertEqual((st, got), (404, b"404 Not Found: Not found\n"))

    def test_body_above_the_size_limit_is_refused_unread(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=harness.DEADLINE) as c:
            c.sendall(b"PROPFIND /caldav/ HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n"
                      b"Content-Type: application/xml\r\n\r\n")
            self.assertTrue(c.recv(4096).startswith(b"HTTP/1.1 413 "))
        st, _, _ = self.propfind(f"/caldav/{BOB}/", "0")
        self.assertEqual(st, 207)

    def test_python_caldav_lists_the_calendars(self):
        import caldav
        client = caldav.DAVClient(url=f"http://127.0.0.1:{self.port}/.well-known/caldav",
                                  username=BOB, password=PW, timeout=harness.DEADLINE)
        principal = client.principal()
        self.assertEqual(str(principal.url), f"http://127.0.0.1:{self.port}/caldav/{BOB}/")
        cals = principal.calendars()
        # The client writes "@" of the hrefs as "%40".
        self.assertEqual([urllib.parse.unquote(str(c.url)) for c in cals],
                         [f"http://127.0.0.1:{self.port}/caldav/{BOB}/calendars/{i}/"
                          for i in (self.bob_cal, self.ann_cal)])
        self.assertEqual(cals[1].name, psql(self.db,
            f"select name from cals_calendars where id = {self.ann_cal}"))


if __name__ == "__main__":
    unittest.main()
