"""What the DAV reports answer against the real ostelsrv on a PostgreSQL domain: calendar
queries that apply their filters (python3-caldav's searches and curl), multigets that name each
resource once and take a bounded number of them, free-busy answers that stay near the size of
their request, and address-book queries that give the cards asked for, the global book's too."""
import base64
import datetime
import http.client
import unittest
import xml.etree.ElementTree as ET

from test_dav_events import CAL, ics
from test_dav_freebusy import request as freebusy_request
from test_dav_service import ANN, BOB, NS, DavPgCase
from test_json_userdb import put
from test_pg_storage import DOMAIN, PW, SOURCE, psql

XML = ["Content-Type: application/xml"]
C = NS["c"]
R = "urn:ietf:params:xml:ns:carddav"


def todo(uid, *lines):
    body = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//test//EN", "BEGIN:VTODO", f"UID:{uid}",
            "DTSTAMP:20250101T000000Z"]
    return "\r\n".join(body + list(lines) + ["END:VTODO", "END:VCALENDAR", ""])


def query(props, filt):
    return (f'<c:calendar-query xmlns:d="DAV:" xmlns:c="{C}"><d:prop><d:getetag/>{props}'
            f'</d:prop><c:filter><c:comp-filter name="VCALENDAR">{filt}</c:comp-filter>'
            "</c:filter></c:calendar-query>")


class DavReportsTest(DavPgCase):
    @classmethod
    def more_settings(cls, db, udb_dir):
        super().more_settings(db, udb_dir)
        put(db, f"UserDBProviders|{SOURCE}|UseInGal", [1], "bool_value")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Every event listed, whenever it lies; the class's own calendar holds only what it
        # puts there.
        psql(cls.db, "update cals_calendars set show_from_n_weeks = 0, show_to_n_weeks = 0")
        psql(cls.db, f"delete from cals_objects where cal_id = {cls.bob_cal}")
        cls.cal = f"/caldav/{BOB}/calendars/{cls.bob_cal}/"
        stored = [
            ("jan", ics("jan", "DTEND:20250115T110000Z", "SUMMARY:Январская встреча")),
            ("mar", ics("mar", "DTEND:20250310T110000Z", "SUMMARY:Planning",
                        start="DTSTART:20250310T100000Z")),
            # Weekly from 2024: stored with its first occurrence, listed for any range.
            ("weekly", ics("weekly", "DTEND:20240101T090000Z", "RRULE:FREQ=WEEKLY",
                           "SUMMARY:Standup", start="DTSTART:20240101T083000Z")),
            ("task-open", todo("task-open", "SUMMARY:Купить хлеб", "STATUS:NEEDS-ACTION")),
            ("task-done", todo("task-done", "SUMMARY:Done", "STATUS:COMPLETED",
                               "COMPLETED:20250102T000000Z")),
            ("task-1992", todo("task-1992", "SUMMARY:Old", "STATUS:COMPLETED",
                               "DTSTART:19920301T000000Z", "DUE:19920401T000000Z",
                               "COMPLETED:19920315T000000Z")),
        ]
        for uid, body in stored:
            st, _, got = cls.dav(cls, "PUT", f"{cls.cal}{uid}.ics", headers=CAL, body=body)
            assert st == 201, (uid, st, got)

    def send(self, method, path, body, content_type):
        """(status, body) of a request whose body is too large for curl's command line."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        auth = base64.b64encode(f"{BOB}:{PW}".encode()).decode()
        conn.request(method, path, body=body.encode(), headers={
            "Authorization": f"Basic {auth}", "Content-Type": content_type})
        r = conn.getresponse()
        out = r.status, r.read()
        conn.close()
        return out

    def hrefs(self, body):
        return sorted(h.rsplit("/", 1)[1] for h in self.responses(body))

    def report(self, path, body):
        st, _, got = self.dav("REPORT", path, headers=XML + ["Depth: 1"], body=body)
        self.assertEqual(st, 207, got)
        return got

    def test_calendar_query_applies_its_filter(self):
        data = "<c:calendar-data/>"
        ev = '<c:comp-filter name="VEVENT">{}</c:comp-filter>'
        todo = '<c:comp-filter name="VTODO">{}</c:comp-filter>'
        tr = '<c:time-range start="{}T000000Z" end="{}T000000Z"/>'
        cases = [
            # props, filter, objects answered
            ("", "", ["jan.ics", "mar.ics", "task-1992.ics", "task-done.ics", "task-open.ics",
                      "weekly.ics"]),
            (data, ev.format(""), ["jan.ics", "mar.ics", "weekly.ics"]),
            (data, todo.format(""), ["task-1992.ics", "task-done.ics", "task-open.ics"]),
            # A to-do by its own start, due and completion times; one without any may lie
            # anywhere.
            ("", todo.format(tr.format("19970101", "20150101")), ["task-open.ics"]),
            ("", todo.format(tr.format("19920310", "19920311")), ["task-1992.ics",
                                                                  "task-open.ics"]),
            (data, todo.format(tr.format("20250101", "20250103")), ["task-done.ics",
                                                                    "task-open.ics"]),
            # The stored start and end decide; a repeating event is always a candidate.
            ("", ev.format('<c:time-range start="20250301T000000Z" end="20250401T000000Z"/>'),
             ["mar.ics", "weekly.ics"]),
            (data, ev.format('<c:time-range start="20250115T103000Z" end="20250115T120000Z"/>'),
             ["jan.ics", "weekly.ics"]),
            (data, ev.format('<c:prop-filter name="UID"><c:text-match>JAN</c:text-match>'
                             "</c:prop-filter>"), ["jan.ics"]),
            (data, ev.format('<c:prop-filter name="SUMMARY"><c:text-match>встреча'
                             "</c:text-match></c:prop-filter>"), ["jan.ics"]),
            (data, '<c:comp-filter name="VTODO"><c:prop-filter name="COMPLETED">'
                   "<c:is-not-defined/></c:prop-filter></c:comp-filter>", ["task-open.ics"]),
            (data, '<c:comp-filter name="VTODO"><c:prop-filter name="STATUS"><c:text-match '
                   'negate-condition="yes">COMPLETED</c:text-match></c:prop-filter>'
                   "</c:comp-filter>", ["task-open.ics"]),
        ]
        for props, filt, want in cases:
            with self.subTest(filt=filt, props=props):
                got = self.report(self.cal, query(props, filt))
                self.assertEqual(self.hrefs(got), want)
                # calendar-data asked for is the text GET gives, byte for byte.
                for href, r in self.responses(got).items():
                    cd = r.find(".//c:calendar-data", NS)
                    if props:
                        _, _, text = self.dav("GET", href)
                        self.assertEqual(cd.text.encode(), text, href)
                    else:
                        self.assertIsNone(cd, href)

    def test_python_caldav_searches(self):
        import caldav
        client = caldav.DAVClient(url=f"http://127.0.0.1:{self.port}/caldav/{BOB}/",
                                  username=BOB, password=PW, timeout=20)
        cal = client.calendar(url=self.cal)
        ev = cal.event_by_uid("mar")
        self.assertIn("SUMMARY:Planning", ev.data)
        with self.assertRaises(caldav.error.NotFoundError):
            cal.event_by_uid("task-open")
        found = cal.date_search(datetime.datetime(2025, 1, 15, tzinfo=datetime.timezone.utc),
                                datetime.datetime(2025, 1, 16, tzinfo=datetime.timezone.utc),
                                expand=False)
        self.assertEqual(sorted(str(e.url).rsplit("/", 1)[1] for e in found),
                         ["jan.ics", "weekly.ics"])
        todos = cal.todos()
        self.assertEqual([t.icalendar_component["UID"] for t in todos], ["task-open"])
        self.assertEqual(len(cal.todos(include_completed=True)), 3)
        hits = cal.search(event=True, summary="Planning")
        self.assertEqual([str(e.icalendar_component["UID"]) for e in hits], ["mar"])

    def test_multiget_names_each_resource_once_in_the_order_asked_and_a_bounded_number(self):
        # An event near the body limit, named many times.
        big = ics("big", "DTEND:20250115T110000Z", "DESCRIPTION:" + "x" * 200_000)
        st, got = self.send("PUT", f"{self.cal}big.ics", big, "text/calendar")
        self.assertEqual(st, 201, got)
        self.addCleanup(self.dav, "DELETE", f"{self.cal}big.ics")
        # An event in a calendar of Ann's that Bob's group may read.
        ann = f"/caldav/{ANN}/calendars/{self.ann_cal}/"
        st, _, got = self.dav("PUT", f"{ann}ann-mg.ics", who=ANN, headers=CAL,
                              body=ics("ann-mg", "DTEND:20250115T110000Z"))
        self.assertEqual(st, 201, got)
        self.addCleanup(self.dav, "DELETE", f"{ann}ann-mg.ics", who=ANN)
        shared = f"/caldav/{BOB}/calendars/{self.ann_cal}/"
        def multiget(hrefs):
            inner = "".join(f"<d:href>{h}</d:href>" for h in hrefs)
            return (f'<c:calendar-multiget xmlns:d="DAV:" xmlns:c="{C}"><d:prop><d:getetag/>'
                    f"<c:calendar-data/></d:prop>{inner}</c:calendar-multiget>")
        def asked(names, cal=None):
            return [f"{cal or self.cal}{n}.ics" for n in names]
        cases = [
            # hrefs asked, hrefs answered in this order
            (asked(["weekly", "none", "jan"]), asked(["weekly", "none", "jan"])),
            (asked(["big"] * 40 + ["jan", "gone"]), asked(["big", "jan", "gone"])),
            (asked(["gone", "big", "mar", "big", "none"]), asked(["gone", "big", "mar", "none"])),
            # Two calendars, each read once, the answers interleaved as asked.
            (asked(["mar"]) + asked(["ann-mg"], shared) + asked(["gone", "jan"]) +
             asked(["none"], shared), asked(["mar"]) + asked(["ann-mg"], shared) +
             asked(["gone", "jan"]) + asked(["none"], shared)),
        ]
        for hrefs, want in cases:
            with self.subTest(hrefs=[h.rsplit("/", 1)[1] for h in hrefs[:6]]):
                st, got = self.send("REPORT", self.cal, multiget(hrefs), "application/xml")
                self.assertEqual(st, 207, got[:300])
                self.assertEqual(list(self.responses(got)), want)
                self.assertLess(len(got), 2 * len(big))
        # Up to a thousand resources, in the order asked, the rest refused before anything
        # is read.
        names = [f"{self.cal}n{i}.ics" for i in range(1001)]
        st, got = self.send("REPORT", self.cal, multiget(names[:1000]), "application/xml")
        self.assertEqual((st, list(self.responses(got))), (207, names[:1000]))
        st, got = self.send("REPORT", self.cal, multiget(names), "application/xml")
        self.assertEqual((st, got), (413, b"413 Request Entity Too Large: webdav: a multiget "
                                          b"names at most 1000 resources\n"))

    def test_free_busy_answer_stays_near_its_request(self):
        outbox = f"/caldav/{BOB}/outbox/"
        attendees = [f"a{i}@{DOMAIN}" for i in range(100)]
        plain = freebusy_request(*attendees)
        # Bulk the replies do not repeat (a component of its own) stays out of them.
        padded = plain.replace("BEGIN:VFREEBUSY", "BEGIN:X-PAD\r\nX-FILL:" + "y" * 400_000 +
                               "\r\nEND:X-PAD\r\nBEGIN:VFREEBUSY")
        for body in (plain, padded):
            st, got = self.send("POST", outbox, body, "text/calendar")
            self.assertEqual(st, 200, got[:300])
            self.assertEqual(len(ET.fromstring(got).findall("c:response", NS)), 100)
            self.assertLess(len(got), 100 * 1500)
        # Bulk each reply would repeat is refused.
        repeated = plain.replace("PRODID:-//test//EN", "PRODID:-//test//EN\r\nX-FILL:" +
                                 "z" * 20_000)
        st, got = self.send("POST", outbox, repeated, "text/calendar")
        self.assertEqual((st, got), (400, b"400 Bad Request: caldav: free-busy request repeats "
                                          b"too much in each reply\n"))

    def test_addressbook_query_gives_cards_of_own_and_global_books(self):
        book = psql(self.db, "select b.id from books_books b join books_books_access a on "
                    f"a.book_id = b.id where a.access_to = '{BOB}' and a.is_owner").split()[0]
        own = f"/carddav/{BOB}/contacts/{book}/"
        card = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:q-1\r\nFN:Анна\r\nEND:VCARD\r\n"
        st, _, got = self.dav("PUT", own + "q-1.vcf", headers=["Content-Type: text/vcard"],
                              body=card)
        self.assertEqual(st, 201, got)
        body = (f'<r:addressbook-query xmlns:d="DAV:" xmlns:r="{R}"><d:prop><d:getetag/>'
                "<r:address-data/></d:prop></r:addressbook-query>")
        for path, uid in ((own, "q-1"), (f"/carddav/{BOB}/contacts/global/", BOB)):
            with self.subTest(path=path):
                got = self.responses(self.report(path, body))
                cards = {h: r.find(".//r:address-data", dict(NS, r=R)) for h, r in got.items()}
                self.assertIn(f"{path}{uid}.vcf", cards)
                for href, cd in cards.items():
                    self.assertIsNotNone(cd, href)
                    self.assertIn("BEGIN:VCARD", cd.text)
                    for ps in got[href].findall("d:propstat", NS):
                        self.assertEqual(ps.find("d:status", NS).text, "HTTP/1.1 200 OK")


if __name__ == "__main__":
    unittest.main()
