"""The generic WebDAV layer through the real HTTP server: every method and every error path
of the dispatcher, over the backend double of src/testing/webdav_double (its first path
segment chooses what the double does). Status, headers and body bytes are asserted; XML
answers are also read back with a namespace-aware parser."""
import http.client
import os
import subprocess
import unittest
import xml.etree.ElementTree as ET

import harness

DOUBLE = os.environ.get("OSTEL_WEBDAV_DOUBLE", "")

XML_TYPE = 'text/xml; charset="utf-8"'
PLAIN_TYPE = "text/plain; charset=utf-8"
DECL = b'<?xml version="1.0" encoding="UTF-8"?>\n'
D = "{DAV:}"


def xml_body(text):
    return text.encode() if isinstance(text, str) else text


def propfind(inner):
    return '<propfind xmlns="DAV:">' + inner + "</propfind>"


class WebDAVCore(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        if not DOUBLE:
            raise unittest.SkipTest("OSTEL_WEBDAV_DOUBLE is not set (run through ctest)")
        cls.proc = subprocess.Popen([DOUBLE, "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = cls.proc.stdout.readline().decode()
        assert line.startswith("PORT "), line
        cls.port = int(line.split()[1])

    @classmethod
    def tearDownClass(cls):
        cls.proc.stdin.close()
        cls.proc.wait(timeout=harness.DEADLINE)

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=harness.DEADLINE)
        try:
            conn.request(method, path, body=xml_body(body) if body is not None else None,
                         headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read()
        finally:
            conn.close()

    def check(self, row, status, headers, body):
        """row: (method, path, request headers, request body, status, {header: value or None
        for absent}, body bytes or None for any)."""
        _, _, _, _, want_status, want_headers, want_body = row
        self.assertEqual(status, want_status, row)
        for name, value in want_headers.items():
            self.assertEqual(headers.get_all(name), None if value is None else [value], (row, name))
        if want_body is not None:
            self.assertEqual(body, want_body, row)

    def run_rows(self, rows):
        for row in rows:
            method, path, req_headers, req_body = row[:4]
            with self.subTest(method=method, path=path, headers=req_headers):
                self.check(row, *self.request(method, path, req_body, req_headers))

    def test_methods(self):
        plain = {"Content-Type": PLAIN_TYPE, "X-Content-Type-Options": "nosniff"}
        self.run_rows([
            ("GET", "/ok/x", {}, None, 200, {"Content-Type": "text/calendar"}, b"hello\n"),
            ("HEAD", "/ok/x", {}, None, 200, {"Content-Length": "6"}, b""),
            ("PUT", "/ok/put-href", {}, "BEGIN:VCALENDAR", 201,
             {"Location": "/ok/a%20b.ics", "Content-Type": None}, b""),
            ("PUT", "/ok/put-none", {}, "x", 201, {"Location": None}, b""),
            ("DELETE", "/ok/x", {}, None, 204, {}, b""),
            ("MKCOL", "/ok/x", {}, None, 201, {}, b""),
            ("OPTIONS", "/ok/x", {}, None, 204,
             {"DAV": "1, 3, calendar-access", "Allow": "OPTIONS, GET, PROPFIND"}, b""),
            ("COPY", "/ok/x", {"Destination": "http://h.example/ok/new", "Depth": "0",
                               "Overwrite": "F"}, None, 201,
             {"X-Double": "dest=http://h.example/ok/new recursive=false overwrite=false"}, b""),
            ("COPY", "/ok/x", {"Destination": "/ok/a%20b"}, None, 204,
             {"X-Double": "dest=/ok/a%20b recursive=true overwrite=true"}, b""),
            ("MOVE", "/ok/x", {"Destination": "/ok/new", "Overwrite": "T", "Depth": "infinity"},
             None, 201, {"X-Double": "dest=/ok/new overwrite=true"}, b""),
            ("MOVE", "/ok/x", {"Destination": "/ok/old"}, None, 204, {}, b""),
            # Methods are compared exactly; anything else is 405.
            ("PATCH", "/ok/x", {}, "x", 405, plain,
             b"405 Method Not Allowed: webdav: unsupported method\n"),
            ("propfind", "/ok/x", {}, None, 405, plain,
             b"405 Method Not Allowed: webdav: unsupported method\n"),
            ("GET", "/nobackend", {}, None, 500, plain, b"500 Internal Server Error\n"),
        ])

    def test_errors_of_the_backend(self):
        plain = {"Content-Type": PLAIN_TYPE, "X-Content-Type-Options": "nosniff"}
        error_xml = (DECL + b'<error xmlns="DAV:"><need-privileges xmlns="DAV:">'
                     b"</need-privileges></error>")
        rows = [
            ("DELETE", "/fail/http403", {}, None, 403, plain, b"403 Forbidden: no access\n"),
            # The trace is taken off before the code is looked for, and never shown.
            ("DELETE", "/fail/http403-traced", {}, None, 403, plain, b"403 Forbidden: no access\n"),
            ("MKCOL", "/fail/deep-traced", {}, None, 404, plain, b"404 Not Found: lookup failed\n"),
            # What a failing GET began to write is replaced.
            ("GET", "/fail/wrapped-http", {}, None, 404, plain, b"wrapped not found\n"),
            ("GET", "/fail/error-element", {}, None, 409, {"Content-Type": XML_TYPE}, error_xml),
            # The server's own failure says nothing of its cause; that goes to the log.
            ("OPTIONS", "/fail/plain", {}, None, 500, plain, b"500 Internal Server Error\n"),
            ("DELETE", "/fail/traced-plain", {}, None, 500, plain, b"500 Internal Server Error\n"),
            ("PROPFIND", "/fail/http403", {}, None, 403, plain, b"403 Forbidden: no access\n"),
            ("PROPPATCH", "/fail/http403", {"Content-Type": "text/xml"},
             '<propertyupdate xmlns="DAV:"/>', 403, plain, b"403 Forbidden: no access\n"),
            ("COPY", "/fail/plain", {"Destination": "/x"}, None, 500, plain, b"500 Internal Server Error\n"),
            ("MOVE", "/fail/http403", {"Destination": "/x"}, None, 403, plain,
             b"403 Forbidden: no access\n"),
            # A failed precondition of PUT, traced or not, is 412 with nothing more.
            ("PUT", "/fail/etag", {}, "x", 412, {"Content-Type": None}, b""),
            ("PUT", "/fail/etag-traced", {}, "x", 412, {"Content-Type": None}, b""),
            ("PUT", "/fail/http403", {}, "x", 403, plain, b"403 Forbidden: no access\n"),
            # Only PUT knows the precondition error.
            ("DELETE", "/fail/etag", {}, None, 500, plain, b"500 Internal Server Error\n"),
            # An Error element in the chain makes an XML answer.
            ("DELETE", "/fail/error-element", {}, None, 409, {"Content-Type": XML_TYPE}, error_xml),
            ("PUT", "/fail/error-element-traced", {}, "x", 409, {"Content-Type": XML_TYPE},
             error_xml),
        ]
        self.run_rows(rows)
        for method, path, _, body, *_ in rows:
            _, _, got = self.request(method, path, body)
            self.assertNotIn(b"TRACE", got)
            self.assertNotIn(b"[...", got)
        _, _, got = self.request("DELETE", "/fail/error-element")
        root = ET.fromstring(got)
        self.assertEqual(root.tag, D + "error")
        self.assertEqual([c.tag for c in root], [D + "need-privileges"])

    def test_copy_move_checks(self):
        plain = {"Content-Type": PLAIN_TYPE}
        self.run_rows([
            ("COPY", "/ok/x", {}, None, 400, plain,
             b"400 Bad Request: webdav: missing Destination header in MOVE request\n"),
            ("MOVE", "/ok/x", {}, None, 400, plain,
             b"400 Bad Request: webdav: missing Destination header in MOVE request\n"),
            ("MOVE", "/ok/x", {"Destination": "http://[::1"}, None, 400, plain,
             b"400 Bad Request: webdav: marlformed Destination header in MOVE request: "
             b"parse \"http://[::1\": missing ']' in host\n"),
            ("COPY", "/ok/x", {"Destination": "/%zz"}, None, 400, plain,
             b"400 Bad Request: webdav: marlformed Destination header in MOVE request: "
             b"parse \"/%zz\": invalid URL escape \"%zz\"\n"),
            # Header values that are not HTTPErrors answer 500.
            ("COPY", "/ok/x", {"Destination": "/y", "Overwrite": "yes"}, None, 500, plain,
             b"500 Internal Server Error\n"),
            ("MOVE", "/ok/x", {"Destination": "/y", "Depth": "2"}, None, 500, plain,
             b"500 Internal Server Error\n"),
            ("COPY", "/ok/x", {"Destination": "/y", "Depth": "1"}, None, 400, plain,
             b'400 Bad Request: webdav: "Depth: 1" is not supported in COPY request\n'),
            ("MOVE", "/ok/x", {"Destination": "/y", "Depth": "0"}, None, 400, plain,
             b'400 Bad Request: webdav: only "Depth: infinity" is accepted in MOVE request\n'),
        ])

    def test_propfind(self):
        body = propfind('<prop><displayname/><x:foo xmlns:x="urn:x"/></prop>')
        status, headers, got = self.request("PROPFIND", "/ok/cal/", body,
                                            {"Content-Type": "text/xml", "Depth": "0"})
        self.assertEqual(status, 207)
        self.assertEqual(headers.get_all("Content-Type"), [XML_TYPE])
        self.assertEqual(headers["X-Double"], "depth=0 allprop=false")
        self.assertEqual(got, DECL + (
            b'<multistatus xmlns="DAV:"><response xmlns="DAV:"><href>/ok/cal/</href>'
            b'<propstat xmlns="DAV:"><prop xmlns="DAV:"><displayname xmlns="DAV:">Double'
            b"</displayname></prop><status>HTTP/1.1 200 OK</status></propstat>"
            b'<propstat xmlns="DAV:"><prop xmlns="DAV:"><foo xmlns="urn:x"></foo></prop>'
            b"<status>HTTP/1.1 404 Not Found</status></propstat>"
            b"<status>HTTP/1.1 200 OK</status></response></multistatus>"))

        # Property failures: an HTTPError keeps its code, a traced one counts 500; the
        # requested element reaches its function as sent; resourcetype is always there.
        body = propfind('<prop><getetag/><getcontenttype/><getcontentlength/><resourcetype/>'
                        '<x:echo xmlns:x="urn:x" a="1">t<x:in/></x:echo></prop>')
        status, _, got = self.request("PROPFIND", "/ok/cal/", body,
                                      {"Content-Type": "application/xml; charset=utf-8"})
        self.assertEqual(status, 207)
        response = ET.fromstring(got).find(D + "response")
        stats = [(ps.findtext(D + "status"), [p.tag for p in ps.find(D + "prop")])
                 for ps in response.findall(D + "propstat")]
        self.assertEqual(stats, [
            ("HTTP/1.1 200 OK", [D + "getetag", D + "resourcetype", "{urn:x}echo"]),
            ("HTTP/1.1 403 Forbidden", [D + "getcontenttype"]),
            ("HTTP/1.1 500 Internal Server Error", [D + "getcontentlength"]),
        ])
        prop = response.find(D + "propstat").find(D + "prop")
        self.assertEqual(prop.findtext(D + "getetag"), '"e\\"1"')
        echo = prop.find("{urn:x}echo")
        self.assertEqual((echo.get("a"), echo.text, [c.tag for c in echo]),
                         ("1", "t", ["{urn:x}in"]))

    def test_propfind_bodies_and_depth(self):
        plain = {"Content-Type": PLAIN_TYPE, "X-Content-Type-Options": "nosniff"}
        multi = {"Content-Type": XML_TYPE}
        self.run_rows([
            # An empty body asks for everything, whatever its content type.
            ("PROPFIND", "/ok/c/", {}, None, 207, dict(multi, **{"X-Double": "depth=infinity allprop=true"}), None),
            ("PROPFIND", "/ok/c/", {"Content-Type": "application/json"}, "", 207,
             {"X-Double": "depth=infinity allprop=true"}, None),
            ("PROPFIND", "/ok/c/", {"Depth": "1"}, None, 207, {"X-Double": "depth=1 allprop=true"}, None),
            ("PROPFIND", "/ok/c/", {"Content-Type": "application/json"}, '{"prop": 1}', 400, plain,
             b"400 Bad Request: webdav: expected application/xml request\n"),
            ("PROPFIND", "/ok/c/", {}, propfind("<allprop/>"), 400, plain,
             b"400 Bad Request: webdav: expected application/xml request\n"),
            ("PROPFIND", "/ok/c/", {"Content-Type": "Text/XML ; charset=utf-8"}, propfind("<propname/>"),
             207, {"X-Double": "depth=infinity allprop=false"}, None),
            ("PROPFIND", "/ok/c/", {"Depth": "2"}, None, 400, plain,
             b"400 Bad Request: webdav: invalid Depth value\n"),
            ("PROPFIND", "/ok/c/", {"Depth": "Infinity"}, None, 400, plain,
             b"400 Bad Request: webdav: invalid Depth value\n"),
            ("PROPFIND", "/ok/c/", {"Content-Type": "text/xml"}, '<propertyupdate xmlns="DAV:"/>', 400,
             plain, b"400 Bad Request: expected element type <propfind> but have <propertyupdate>\n"),
            ("PROPFIND", "/ok/c/", {"Content-Type": "text/xml"}, '<propfind xmlns="urn:x"/>', 400, plain,
             b"400 Bad Request: expected element <propfind> in name space DAV: but have urn:x\n"),
            ("PROPFIND", "/ok/c/", {"Content-Type": "text/xml"}, propfind("<include/>"), 400, plain,
             b"400 Bad Request: webdav: request missing propname, allprop or prop element\n"),
        ])
        # Depth 1 reaches the backend, which answers for a member too.
        _, _, got = self.request("PROPFIND", "/ok/c/", None, {"Depth": "1"})
        hrefs = [r.findtext(D + "href") for r in ET.fromstring(got).findall(D + "response")]
        self.assertEqual(hrefs, ["/ok/c/", "/ok/c/0.ics"])
        # propname lists every name, empty, under 200, in one propstat.
        _, _, got = self.request("PROPFIND", "/ok/c/", propfind("<propname/><allprop/>"),
                                 {"Content-Type": "text/xml"})
        stats = ET.fromstring(got).find(D + "response").findall(D + "propstat")
        self.assertEqual(len(stats), 1)
        self.assertEqual(stats[0].findtext(D + "status"), "HTTP/1.1 200 OK")
        self.assertTrue(all(len(p) == 0 and not p.text for p in stats[0].find(D + "prop")))
        self.assertEqual(len(stats[0].find(D + "prop")), 6)

    def test_large_multistatus(self):
        status, _, got = self.request("PROPFIND", "/ok/many", None, {"Depth": "1"})
        self.assertEqual(status, 207)
        responses = ET.fromstring(got).findall(D + "response")
        self.assertEqual(len(responses), 1001)
        self.assertEqual(responses[-1].findtext(D + "href"), "/ok/many999.ics")

    def test_proppatch(self):
        body = ('<D:propertyupdate xmlns:D="DAV:" xmlns:X="urn:x"><D:set><D:prop>'
                "<D:displayname>New</D:displayname><X:denied/></D:prop></D:set>"
                "<D:remove><D:prop><X:old/></D:prop></D:remove></D:propertyupdate>")
        status, headers, got = self.request("PROPPATCH", "/ok/cal/", body,
                                            {"Content-Type": "text/xml"})
        self.assertEqual(status, 207)
        self.assertEqual(headers.get_all("Content-Type"), [XML_TYPE])
        self.assertTrue(got.startswith(DECL + b'<multistatus xmlns="DAV:"><response xmlns="DAV:">'))
        responses = ET.fromstring(got).findall(D + "response")
        self.assertEqual(len(responses), 1)
        stats = [(ps.findtext(D + "status"), [p.tag for p in ps.find(D + "prop")])
                 for ps in responses[0].findall(D + "propstat")]
        self.assertEqual(stats, [
            ("HTTP/1.1 200 OK", [D + "displayname", "{urn:x}old"]),
            ("HTTP/1.1 403 Forbidden", ["{urn:x}denied"]),
        ])
        plain = {"Content-Type": PLAIN_TYPE}
        self.run_rows([
            ("PROPPATCH", "/ok/cal/", {"Content-Type": "text/xml"}, propfind("<allprop/>"), 400, plain,
             b"400 Bad Request: expected element type <propertyupdate> but have <propfind>\n"),
            ("PROPPATCH", "/ok/cal/", {}, None, 400, plain,
             b"400 Bad Request: webdav: expected application/xml request\n"),
            ("PROPPATCH", "/ok/cal/", {"Content-Type": "text/xml"}, "", 400, plain,
             b"400 Bad Request: EOF\n"),
        ])

    def test_hostile_bodies(self):
        deep = "<a>" * 100000 + "</a>" * 100000
        laughs = ('<?xml version="1.0"?><!DOCTYPE propfind [<!ENTITY a "aaaaaaaaaa">'
                  + "".join('<!ENTITY %s "%s">' % (chr(ord("b") + i), ("&%s;" % chr(ord("a") + i)) * 10)
                            for i in range(9))
                  + ']><propfind xmlns="DAV:"><prop><displayname>&j;</displayname></prop></propfind>')
        bodies = {
            "deep nesting": propfind("<prop>" + deep + "</prop>"),
            "huge attribute": '<propfind xmlns="DAV:" x="' + "x" * (1 << 20) + '"><allprop/></propfind>',
            "many attributes": '<propfind xmlns="DAV:" ' + " ".join('a%d=""' % i for i in range(50000))
                               + "><allprop/></propfind>",
            "wrong namespace": '<propfind xmlns="urn:not-dav"><allprop/></propfind>',
            "invalid UTF-8": b'<propfind xmlns="DAV:"><prop><displayname>\xff\xfe</displayname>'
                             b"</prop></propfind>",
            "entity expansion": laughs,
            "external entity": '<!DOCTYPE p [<!ENTITY e SYSTEM "file:///etc/passwd">]>'
                               '<propfind xmlns="DAV:"><prop>&e;</prop></propfind>',
            "unbound prefix": "<D:propfind><D:allprop/></D:propfind>",
            "not XML": "\x00\x01garbage",
        }
        for what, body in bodies.items():
            for method in ("PROPFIND", "PROPPATCH"):
                with self.subTest(what=what, method=method):
                    status, headers, got = self.request(method, "/ok/c/", body,
                                                        {"Content-Type": "text/xml"})
                    self.assertEqual(status, 400)
                    self.assertEqual(headers["Content-Type"], PLAIN_TYPE)
                    self.assertTrue(got.startswith(b"400 Bad Request: "), got[:200])
                    self.assertLess(len(got), 300)
                    self.assertNotIn(b"root:", got)
        # The server is still there.
        self.assertEqual(self.request("GET", "/ok/x")[0], 200)


if __name__ == "__main__":
    unittest.main()
