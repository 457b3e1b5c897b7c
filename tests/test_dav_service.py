"""The DAV service of a pass: listens on its ports over HTTP and HTTPS, answers 404 until the
calendar and address-book handlers exist, and stops with the pass like the console."""
import http.client
import socket
import ssl
import time
import unittest

import harness


class DavServiceTest(unittest.TestCase):
    def test_listens_answers_404_and_stops_with_the_pass(self):
        s = harness.Server()
        self.addCleanup(s.close)
        db = harness.with_sqlite_settings(s)
        ports = {}
        import sqlite3
        conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
        for key in ("DAVPortHTTP", "DAVPortHTTPS"):
            ports[key] = conn.execute(
                "select int_value from param_values join names on names.id = name_id "
                "where names.name = ?", (key,)).fetchone()[0]
        conn.close()
        harness.write_cert(s)
        s.start()
        self.assertTrue(harness.wait_port(ports["DAVPortHTTP"]), s.log())
        self.assertTrue(harness.wait_port(ports["DAVPortHTTPS"]), s.log())

        insecure = ssl.create_default_context()
        insecure.check_hostname = False
        insecure.verify_mode = ssl.CERT_NONE
        clients = [http.client.HTTPConnection("127.0.0.1", ports["DAVPortHTTP"], timeout=10),
                   http.client.HTTPSConnection("127.0.0.1", ports["DAVPortHTTPS"], timeout=10,
                                               context=insecure)]
        for c in clients:
            for method, path, body in (("GET", "/", None),
                                       ("PROPFIND", "/caldav/", b"<propfind xmlns='DAV:'/>"),
                                       ("REPORT", "/carddav/a/b", b"<x/>")):
                c.request(method, path, body=body, headers={"Depth": "0"})
                r = c.getresponse()
                r.read()
                self.assertEqual(r.status, 404, (method, path))

        # An idle keep-alive connection and one that sent half a request do not hold up the
        # end of the pass.
        half = socket.create_connection(("127.0.0.1", ports["DAVPortHTTP"]))
        half.sendall(b"PROPFIND / HTTP/1.1\r\nHost: x\r\n")
        self.addCleanup(half.close)
        start = time.time()
        self.assertEqual(s.stop(), 0, s.log())
        self.assertLess(time.time() - start, 10)
        for c in clients:
            c.close()


if __name__ == "__main__":
    unittest.main()
