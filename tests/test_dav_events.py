"""Calendar events over CalDAV against the real ostelsrv on a PostgreSQL domain: a curl table
of the object methods, preconditions, rights, PROPPATCH and REPORT, and the clients users
run: python3-caldav, vdirsyncer and cadaver."""
import imaplib
import json
import os
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

import harness
from test_dav_service import ANN, BOB, DAN, NS, DavPgCase, VdirsyncerPair
from test_json_userdb import put, user
from test_pg_storage import DOMAIN, PW, SOURCE, psql

CARL = f"carl@{DOMAIN}"
EVE = f"eve@{DOMAIN}"
# cadaver reads its login from ~/.netrc, whose passwords hold no blanks.
CAD, CAD_PW = f"cad@{DOMAIN}", "cadaver-pw"
NEL = f"nel@{DOMAIN}"  # no delivery nor IMAP login before the test that logs in
CAL = ["Content-Type: text/calendar; charset=utf-8"]
XML = ["Content-Type: application/xml"]


def ics(uid, *lines, stamp=True, start="DTSTART:20250115T100000Z"):
    body = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//test//EN", "BEGIN:VEVENT", f"UID:{uid}"]
    if stamp:
        body.append("DTSTAMP:20250101T000000Z")
    if start:
        body.append(start)
    return "\r\n".join(body + list(lines) + ["END:VEVENT", "END:VCALENDAR", ""])


def add_queue(db, root):
    """The SQLite queue store in root: stored events mail their attendees through it."""
    put(db, "SmtpQueue", ["sqliteFilesSmtpQueue"])
    put(db, "plugins|3|sqliteFilesSmtpQueue|SMTPQueueDir", [os.path.join(root, "queue")])


def unfolded(body):
    return body.decode().replace("\r\n ", "")


class DavEventsTest(DavPgCase):
    @classmethod
    def more_settings(cls, db, udb_dir):
        super().more_settings(db, udb_dir)
        add_queue(db, cls.server.root)
        path = os.path.join(udb_dir, f"jsonUserDB_{SOURCE}.gob")
        with open(path) as f:
            users = json.load(f)
        users["Users"].append(user("u10", CAD, CAD_PW))
        users["Users"].append(user("u11", NEL, PW))
        with open(path, "w") as f:
            json.dump(users, f)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for who, pw in ((CARL, PW), (EVE, PW), (CAD, CAD_PW)):
            with imaplib.IMAP4("127.0.0.1", cls.imap_port, timeout=harness.DEADLINE) as m:
                m.login(who, pw)
        def owned(who):
            return psql(cls.db, "select c.id from cals_calendars c join cals_calendars_access a "
                        f"on a.cal_id = c.id where a.access_to = '{who}' and a.is_owner").split()[0]
        cls.carl_cal, cls.eve_cal, cls.cad_cal = owned(CARL), owned(EVE), owned(CAD)
        # Every event listed, whenever it lies.
        psql(cls.db, "update cals_calendars set show_from_n_weeks = 0, show_to_n_weeks = 0")

    def ev(self, who, cal, uid):
        return f"/caldav/{who}/calendars/{cal}/{uid}.ics"

    def put(self, path, body, who=BOB, headers=(), **kw):
        return self.dav("PUT", path, who=who, headers=CAL + list(headers), body=body, **kw)

    def ctag(self, cal):
        return psql(self.db, f"select extract(epoch from updated_at) from cals_calendars "
                    f"where id = {cal}")

    def test_put_and_get(self):
        path = self.ev(BOB, self.bob_cal, "meet-1")
        body = ics("meet-1",
                   "DTEND:20250115T110000Z",
                   "SUMMARY:Планёрка\\, второй этаж",
                   "ORGANIZER;SCHEDULE-AGENT=CLIENT;CN=Bob:mailto:" + BOB,
                   f"ATTENDEE;PARTSTAT=TENTATIVE;CN=Zed;X-FOO=1:mailto:zed@{DOMAIN}",
                   f"ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:{ANN}",
                   "ATTENDEE:mailto:Two <two@x.test>, three@x.test",
                   "X-MOZ-LASTACK:20250101T000000Z",
                   "x-moz-kept:yes")
        before = self.ctag(self.bob_cal)
        st, h, got = self.put(path, body)
        self.assertEqual((st, h.get("location")), (201, path), got)
        self.assertNotEqual(self.ctag(self.bob_cal), before)
        st, h, got = self.dav("GET", path)
        self.assertEqual(st, 200, got)
        self.assertEqual(h["content-type"], "text/calendar")
        self.assertRegex(h["etag"], r'^"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+"$')
        self.assertRegex(h["last-modified"], r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")
        text = unfolded(got)
        attendees = [l for l in text.split("\r\n") if l.startswith("ATTENDEE")]
        self.assertEqual(attendees, [
            "ATTENDEE;ROLE=REQ-PARTICIPANT;CUTYPE=INDIVIDUAL;RSVP=TRUE;PARTSTAT=NEEDS-ACTION:"
            f"mailto:{ANN}",
            "ATTENDEE;ROLE=REQ-PARTICIPANT;CUTYPE=INDIVIDUAL;RSVP=TRUE;PARTSTAT=TENTATIVE:"
            f"mailto:zed@{DOMAIN}"])
        self.assertIn(f"ORGANIZER;CN=Bob;PARTSTAT=ACCEPTED:mailto:{BOB}\r\n", text)
        self.assertIn("SUMMARY:Планёрка\\, второй этаж\r\n", text)
        self.assertNotIn("X-MOZ-LASTACK", text)
        self.assertIn("X-MOZ-KEPT:yes\r\n", text)
        st, h2, head = self.dav("HEAD", path)
        self.assertEqual((st, head, h2["etag"]), (200, b"", h["etag"]))
        # The stored form is jCal, its times are the event's.
        self.assertEqual(psql(self.db, "select d.data->>0, extract(epoch from o.\"end\" - o.start)::int "
                              "from cals_objects o join cals_objects_data d on d.object_id = o.id "
                              "where o.uid = 'meet-1'"), "vcalendar|3600")

    def test_put_checks_and_times(self):
        cal = self.bob_cal
        cases = [
            # uid, content type, body, status, answer text, stored end - start (seconds)
            ("t-dur", CAL, ics("t-dur", "DURATION:PT90M"), 201, None, "5400"),
            ("t-day", CAL, ics("t-day", start="DTSTART;VALUE=DATE:20250115"), 201, None, "86400"),
            ("t-none", CAL, ics("t-none"), 201, None, "0"),
            ("t-stamp", CAL, ics("t-stamp", stamp=False), 201, None, "0"),
            ("a/b", CAL, ics("a/b"), 201, None, "0"),
            ("t-nostart", CAL, ics("t-nostart", start=None), 400,
             b"400 Bad Request: ical: VEVENT without DTSTART\n", None),
            ("t-bad", CAL, ics("t-bad", start="DTSTART:2025-01-15"), 400,
             b'400 Bad Request: ical: DTSTART of VEVENT: malformed date-time value "2025-01-15"\n',
             None),
            ("t-type", ["Content-Type: application/octet-stream"], ics("t-type"), 400,
             b'400 Bad Request: caldav: unsupported Content-Type "application/octet-stream"\n',
             None),
            ("t-notype", ["Content-Type:"], ics("t-notype"), 400,
             b"400 Bad Request: caldav: malformed Content-Type: mime: no media type\n", None),
            ("t-empty", CAL, "", 400,
             b"400 Bad Request: caldav: failed to parse iCalendar: ical: no calendar in the text\n",
             None),
        ]
        for uid, headers, body, status, answer, length in cases:
            with self.subTest(uid=uid):
                path = self.ev(BOB, cal, uid)
                st, h, got = self.dav("PUT", path, headers=headers, body=body)
                self.assertEqual(st, status, got)
                if answer is not None:
                    self.assertEqual(got, answer)
                    self.assertEqual(self.dav("GET", path)[0], 404)
                    continue
                self.assertEqual(h["location"], path)
                self.assertEqual(psql(self.db, "select extract(epoch from \"end\" - start)::int from "
                                      f"cals_objects where uid = '{uid}'"), length)
                st, _, got = self.dav("GET", path)
                self.assertEqual(st, 200, got)
                self.assertIn("DTSTAMP:", got.decode())

    def test_preconditions(self):
        path = self.ev(BOB, self.bob_cal, "cond")
        missing = self.ev(BOB, self.bob_cal, "cond-missing")
        self.assertEqual(self.put(path, ics("cond"), headers=["If-None-Match: *"])[0], 201)
        tag = self.dav("HEAD", path)[1]["etag"]
        cases = [
            # path, header, status
            (path, f"If-Match: {tag}", 201),
            (path, f"If-Match: {tag}", 412),  # the store before moved the tag
            (path, "If-None-Match: *", 412),
            (path, 'If-Match: "not a time"', 412),
            (path, 'If-Match: W/"2025-01-01 00:00:00 +0000 UTC"', 412),
            (missing, f"If-Match: {tag}", 412),
            (missing, "If-Match: *", 412),
            (missing, f"If-None-Match: {tag}", 201),
        ]
        for p, header, status in cases:
            with self.subTest(header=header, path=p):
                if header.endswith(tag) and status == 201 and p == path:
                    header = "If-Match: " + self.dav("HEAD", path)[1]["etag"]
                st, _, got = self.put(p, ics("cond"), headers=[header])
                self.assertEqual((st, got), (status, b""))
        # The tag read in another zone's writing names the same instant.
        current = self.dav("HEAD", path)[1]["etag"]
        self.assertEqual(self.put(path, ics("cond"), headers=[f"If-None-Match: {current}"])[0],
                         412)

    def test_racing_writers_of_one_version(self):
        path = self.ev(BOB, self.bob_cal, "race-1")
        self.assertEqual(self.put(path, ics("race-1", "SUMMARY:v0"))[0], 201)
        for round in range(3):
            with self.subTest(round=round):
                tag = self.dav("HEAD", path)[1]["etag"]
                before = self.ctag(self.bob_cal)
                bodies = [ics("race-1", f"SUMMARY:r{round}v{i}") for i in range(20)]
                got = self.racing_puts(path, CAL[0], bodies, tag)
                self.assertEqual(sorted(got), [201] + [412] * 19)
                # What is stored is the winner's, and the calendar's tag moved with it.
                self.assertIn(f"SUMMARY:r{round}v{got.index(201)}\r\n",
                              unfolded(self.dav("GET", path)[2]))
                self.assertNotEqual(self.ctag(self.bob_cal), before)

    def test_same_uid_without_organizer_for_two_users(self):
        # Colleagues importing one file of holidays each keep their copy; no attendee row is
        # at stake. Attendees added by one of them would change the other's copy: refused.
        holiday = ics("holiday-2025", "SUMMARY:New Year", start="DTSTART;VALUE=DATE:20250101")
        self.assertEqual(self.put(self.ev(BOB, self.bob_cal, "holiday-2025"), holiday)[0], 201)
        self.assertEqual(self.put(self.ev(CARL, self.carl_cal, "holiday-2025"), holiday,
                                  who=CARL)[0], 201)
        self.assertEqual(self.put(self.ev(BOB, self.bob_cal, "holiday-2025"), holiday)[0], 201)
        with_guest = ics("holiday-2025", "SUMMARY:New Year", f"ATTENDEE:mailto:{EVE}",
                         start="DTSTART;VALUE=DATE:20250101")
        self.assertEqual(self.put(self.ev(CARL, self.carl_cal, "holiday-2025"), with_guest,
                                  who=CARL)[0], 403)

    def test_maildir_user_finds_no_events(self):
        # PROPFIND: test_dav_service.
        for method in ("GET", "DELETE"):
            with self.subTest(method=method):
                st, _, got = self.dav(method, f"/caldav/{DAN}/calendars/1/x.ics", who=DAN)
                self.assertEqual((st, got), (404, b"404 Not Found: Not found\n"))

    def test_rights_delete_and_options(self):
        own, shared = self.bob_cal, self.ann_cal
        self.assertEqual(self.put(self.ev(ANN, shared, "ann-1"), ics("ann-1"), who=ANN)[0], 201)
        self.assertEqual(self.put(self.ev(CARL, self.carl_cal, "c-1"), ics("c-1"), who=CARL)[0],
                         201)
        self.assertEqual(self.put(self.ev(BOB, own, "del-1"), ics("del-1"))[0], 201)
        cases = [
            # method, path, status
            ("GET", self.ev(BOB, shared, "ann-1"), 200),  # "read" through the group
            ("PUT", self.ev(BOB, shared, "ann-1"), 403),
            ("DELETE", self.ev(BOB, shared, "ann-1"), 403),
            ("GET", self.ev(BOB, self.carl_cal, "c-1"), 403),  # no right at all
            ("PUT", self.ev(BOB, self.carl_cal, "c-1"), 403),
            ("GET", self.ev(BOB, own, "nothing"), 404),
            ("GET", f"/caldav/{BOB}/calendars/abc/x.ics", 404),  # names no calendar
            ("PUT", f"/caldav/{BOB}/calendars/x.ics", 404),
            ("DELETE", f"/caldav/{BOB}/calendars/{own}/", 403),
            ("DELETE", f"/caldav/{BOB}/calendars/", 403),
            ("DELETE", self.ev(BOB, own, "nothing"), 204),
            ("DELETE", self.ev(BOB, own, "del-1"), 204),
            ("GET", self.ev(BOB, own, "del-1"), 404),
        ]
        for method, path, status in cases:
            with self.subTest(method=method, path=path):
                before = self.ctag(own)
                body = ics("x") if method == "PUT" else None
                st, _, got = self.dav(method, path, headers=CAL if body else [], body=body)
                self.assertEqual(st, status, got)
                if method == "DELETE" and status == 204:
                    self.assertNotEqual(self.ctag(own), before)
        self.put(self.ev(BOB, own, "opt"), ics("opt"))
        for path, allow in ((self.ev(BOB, own, "opt"), "OPTIONS, HEAD, GET, PUT, DELETE, PROPFIND"),
                            (self.ev(BOB, own, "opt-none"), "OPTIONS, PUT"),
                            (f"/caldav/{BOB}/calendars/{own}/",
                             "OPTIONS, PROPFIND, REPORT, DELETE, MKCOL")):
            st, h, _ = self.dav("OPTIONS", path)
            self.assertEqual((st, h["allow"]), (204, allow), path)
            self.assertEqual(h["dav"],
                             "1, 3, calendar-access, calendar-schedule, calendar-auto-schedule")

    def test_a_mailbox_not_made_yet_is_told_so(self):
        status, _, body = self.put(self.ev(NEL, self.bob_cal, "n-1"), ics("n-1"), who=NEL)[:3]
        self.assertEqual(status, 403)
        self.assertIn(b"no calendar yet", body)
        # A user with calendars of their own gets the plain refusal.
        self.assertEqual(self.dav("GET", self.ev(BOB, self.carl_cal, "x"))[:3:2],
                         (403, b"403 Forbidden: Forbidden\n"))
        with imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=harness.DEADLINE) as m:
            m.login(NEL, PW)
        own = psql(self.db, "select c.id from cals_calendars c join cals_calendars_access a "
                   f"on a.cal_id = c.id where a.access_to = '{NEL}' and a.is_owner").split()[0]
        self.assertEqual(self.put(self.ev(NEL, own, "n-1"), ics("n-1"), who=NEL)[0], 201)

    def test_organizer_and_attendees(self):
        meeting = ics("team-7", f"ORGANIZER:mailto:{ANN}", f"ATTENDEE:mailto:{BOB}",
                      f"ATTENDEE:mailto:{CARL}")
        self.assertEqual(self.put(self.ev(ANN, self.ann_cal, "team-7"), meeting, who=ANN)[0], 201)
        rows = lambda: psql(self.db, "select attendee || ':' || partstat from "
                            "cals_objects_attendees where object_uid = 'team-7' order by 1")
        # Listed without a status: not answered yet.
        self.assertEqual(rows(), f"{BOB}:NEEDS-ACTION\n{CARL}:NEEDS-ACTION")
        self.assertIn(f"PARTSTAT=NEEDS-ACTION:mailto:{CARL}\r\n",
                      unfolded(self.dav("GET", self.ev(ANN, self.ann_cal, "team-7"), who=ANN)[2]))
        # Bob keeps his copy and answers; he cannot take the meeting over.
        answer = ics("team-7", f"ORGANIZER:mailto:{ANN}",
                     f"ATTENDEE;PARTSTAT=ACCEPTED:mailto:{BOB}")
        self.assertEqual(self.put(self.ev(BOB, self.bob_cal, "team-7"), answer)[0], 201)
        self.assertEqual(rows(), f"{BOB}:ACCEPTED\n{CARL}:NEEDS-ACTION")
        for body in (ics("team-7", f"ORGANIZER:mailto:{BOB}"), ics("team-7")):
            st, _, got = self.put(self.ev(BOB, self.bob_cal, "team-7"), body)
            self.assertEqual((st, got), (403, b"403 Forbidden: Forbidden\n"))
        self.assertEqual(rows(), f"{BOB}:ACCEPTED\n{CARL}:NEEDS-ACTION")
        # A user of a domain without calendars changes nothing here: 403, whatever he sends,
        # with the reason.
        st, _, got = self.put(f"/caldav/{DAN}/calendars/1/team-7.ics",
                              ics("team-7", f"ATTENDEE;PARTSTAT=ACCEPTED:mailto:{DAN}"), who=DAN)
        self.assertEqual(st, 403)
        self.assertIn(b"keeps no calendars", got)

    def test_proppatch_and_reports(self):
        cal = f"/caldav/{BOB}/calendars/{self.bob_cal}/"
        self.put(self.ev(BOB, self.bob_cal, "rep-1"), ics("rep-1"))
        st, _, body = self.dav("PROPPATCH", cal, headers=XML, body=(
            '<d:propertyupdate xmlns:d="DAV:" xmlns:a="http://apple.com/ns/ical/"><d:set><d:prop>'
            "<d:displayname>New</d:displayname><a:calendar-color>#00ff00</a:calendar-color>"
            "</d:prop></d:set></d:propertyupdate>"))
        self.assertEqual(st, 207, body)
        r = ET.fromstring(body).find("d:response", NS)
        self.assertEqual(r.find("d:propstat/d:status", NS).text, "HTTP/1.1 405 Method Not Allowed")
        self.assertIsNotNone(r.find("d:propstat/d:prop/a:calendar-color", NS))
        self.assertNotEqual(psql(self.db, f"select name from cals_calendars where id = "
                                 f"{self.bob_cal}"), "New")
        C = NS["c"]
        def query(filt):
            return (f'<c:calendar-query xmlns:d="DAV:" xmlns:c="{C}"><d:prop><d:getetag/>'
                    f"<c:calendar-data/></d:prop><c:filter>{filt}</c:filter></c:calendar-query>")
        multiget = (f'<c:calendar-multiget xmlns:d="DAV:" xmlns:c="{C}"><d:prop><d:getetag/>'
                    f"<c:calendar-data/></d:prop><d:href>{cal}rep-1.ics</d:href>"
                    f"<d:href>{cal}gone.ics</d:href></c:calendar-multiget>")
        cases = [
            (query('<c:comp-filter name="VCALENDAR"><c:comp-filter name="VEVENT"><c:time-range '
                   'start="20300101T000000Z" end="20300102T000000Z"/></c:comp-filter>'
                   "</c:comp-filter>"), 207, None),
            # A combination the filter may not hold is the client's fault, told in its terms.
            (query('<c:comp-filter name="VCALENDAR"><c:is-not-defined/><c:time-range '
                   'start="20300101T000000Z"/></c:comp-filter>'), 400,
             b"400 Bad Request: caldav: failed to parse comp-filter: if is-not-defined is "
             b"provided, time-range, prop-filter, or comp-filter can't be provided\n"),
            (query('<c:comp-filter name="VCALENDAR"><c:prop-filter name="SUMMARY">'
                   "<c:is-not-defined/><c:text-match>x</c:text-match></c:prop-filter>"
                   "</c:comp-filter>"), 400,
             b"400 Bad Request: caldav: failed to parse prop-filter: if is-not-defined is "
             b"provided, text-match, time-range, or param-filter can't be provided\n"),
            (query('<c:comp-filter name="VCALENDAR"><c:prop-filter name="SUMMARY"><c:text-match '
                   'negate-condition="true">x</c:text-match></c:prop-filter></c:comp-filter>'),
             400, b'400 Bad Request: caldav: invalid negate-condition value: "true"\n'),
            ('<d:sync-collection xmlns:d="DAV:"/>', 400,
             b'400 Bad Request: caldav: unsupported REPORT root "DAV:" "sync-collection"\n'),
            (multiget, 207, None),
            # The home set names no calendar: not found, without the path parser's text.
            (query(""), 404, b"404 Not Found: Not found\n", f"/caldav/{BOB}/calendars/"),
        ]
        for body, status, answer, *path in cases:
            with self.subTest(body=body[:60]):
                st, _, got = self.dav("REPORT", path[0] if path else cal,
                                      headers=XML + ["Depth: 1"], body=body)
                self.assertEqual(st, status, got)
                if answer is not None:
                    self.assertEqual(got, answer)
        # The query answers the events within its range, with the data asked for; multiget
        # gives it too.
        st, _, got = self.dav("REPORT", cal, headers=XML, body=cases[0][0])
        self.assertNotIn(f"{cal}rep-1.ics", self.responses(got))
        st, _, got = self.dav("REPORT", cal, headers=XML, body=cases[0][0].replace(
            "20300101", "20250115").replace("20300102", "20250116"))
        got = self.responses(got)
        self.assertIsNotNone(got[f"{cal}rep-1.ics"].find(".//d:getetag", NS).text)
        self.assertIn("UID:rep-1", got[f"{cal}rep-1.ics"].find(".//c:calendar-data", NS).text)
        got = self.responses(self.dav("REPORT", cal, headers=XML, body=multiget)[2])
        self.assertIn("UID:rep-1", got[f"{cal}rep-1.ics"].find(".//c:calendar-data", NS).text)
        self.assertEqual(got[f"{cal}gone.ics"].find("d:status", NS).text,
                         "HTTP/1.1 404 Not Found")

    def test_python_caldav_saves_lists_edits_and_deletes(self):
        import caldav
        client = caldav.DAVClient(url=f"http://127.0.0.1:{self.port}/caldav/{EVE}/",
                                  username=EVE, password=PW, timeout=harness.DEADLINE)
        cal, = client.principal().calendars()
        cal.save_event(ics("py-1", "DTEND:20250115T110000Z", "SUMMARY:Обед"))
        found = cal.events()
        self.assertEqual(len(found), 1)
        found[0].load()
        vev = found[0].vobject_instance.vevent
        self.assertEqual(vev.summary.value, "Обед")
        vev.summary.value = "Ужин"
        found[0].save()
        again, = cal.events()
        again.load()
        self.assertEqual(again.vobject_instance.vevent.summary.value, "Ужин")
        again.delete()
        self.assertEqual(cal.events(), [])

    def test_a_todo_without_times_is_listed_in_a_calendar_with_a_window(self):
        """A calendar that shows two weeks around now lists a to-do with no times, however
        the client lists (PROPFIND, or a REPORT for to-dos), while an old event stays out."""
        import caldav
        psql(self.db, f"delete from cals_objects where cal_id = {self.eve_cal}")
        psql(self.db, "update cals_calendars set show_from_n_weeks = 2, show_to_n_weeks = 2 "
                      f"where id = {self.eve_cal}")
        self.addCleanup(psql, self.db, "update cals_calendars set show_from_n_weeks = 0, "
                                       f"show_to_n_weeks = 0 where id = {self.eve_cal}; "
                                       f"delete from cals_objects where cal_id = {self.eve_cal}")
        client = caldav.DAVClient(url=f"http://127.0.0.1:{self.port}/caldav/{EVE}/",
                                  username=EVE, password=PW, timeout=harness.DEADLINE)
        cal, = client.principal().calendars()
        cal.save_todo("\r\n".join([
            "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//test//EN", "BEGIN:VTODO",
            "UID:todo-1", "DTSTAMP:20250101T000000Z", "SUMMARY:Купить хлеб", "END:VTODO",
            "END:VCALENDAR", ""]))
        cal.save_event(ics("old-1", "DTEND:20200115T110000Z", start="DTSTART:20200115T100000Z"))
        todos = cal.todos()
        self.assertEqual(len(todos), 1)
        todos[0].load()
        self.assertEqual(todos[0].vobject_instance.vtodo.summary.value, "Купить хлеб")
        self.assertEqual(cal.events(), [])
        listed = [str(url).rsplit("/", 1)[1] for url, _, _ in cal.children()]
        self.assertEqual(listed, ["todo-1.ics"])

    def test_vdirsyncer_syncs_both_ways(self):
        # Carl's calendar holds what this test puts there, whatever ran before.
        psql(self.db, f"delete from cals_objects where cal_id = {self.carl_cal}")
        url = f"http://127.0.0.1:{self.port}/caldav/{CARL}/calendars/{self.carl_cal}/"
        pair = VdirsyncerPair("cal", "caldav", url, CARL, PW, ".ics")
        self.addCleanup(pair.close)
        local, sync = pair.local, pair.sync

        pair.discover()
        # A second server item keeps either side from being emptied, which vdirsyncer refuses.
        for uid in ("srv-1", "keep-1"):
            self.assertEqual(self.put(self.ev(CARL, self.carl_cal, uid),
                                      ics(uid, "SUMMARY:server"), who=CARL)[0], 201)
        with open(os.path.join(local, "loc-1.ics"), "w") as f:
            f.write(ics("loc-1", "SUMMARY:local"))
        self.assertEqual(len(sync()), 3)
        self.assertEqual(self.dav("GET", self.ev(CARL, self.carl_cal, "loc-1"), who=CARL)[0], 200)
        self.assertEqual(sync(), [])

        def local_file(uid):
            for n in os.listdir(local):
                with open(os.path.join(local, n)) as f:
                    if f"UID:{uid}" in f.read():
                        return os.path.join(local, n)
            return None

        # Changed on the server, deleted locally.
        self.assertEqual(self.put(self.ev(CARL, self.carl_cal, "srv-1"),
                                  ics("srv-1", "SUMMARY:server two"), who=CARL)[0], 201)
        os.remove(local_file("loc-1"))
        done = sync()
        self.assertEqual(len(done), 2, done)
        self.assertEqual(self.dav("GET", self.ev(CARL, self.carl_cal, "loc-1"), who=CARL)[0], 404)
        with open(local_file("srv-1")) as f:
            self.assertIn("SUMMARY:server two", f.read())
        # Changed locally, then deleted on the server.
        with open(local_file("srv-1"), "w") as f:
            f.write(ics("srv-1", "SUMMARY:local edit"))
        self.assertEqual(len(sync()), 1)
        self.assertIn("SUMMARY:local edit",
                      self.dav("GET", self.ev(CARL, self.carl_cal, "srv-1"), who=CARL)[2].decode())
        self.assertEqual(self.dav("DELETE", self.ev(CARL, self.carl_cal, "srv-1"), who=CARL)[0],
                         204)
        self.assertEqual(len(sync()), 1)
        self.assertIsNone(local_file("srv-1"))
        self.assertIsNotNone(local_file("keep-1"))
        self.assertEqual(sync(), [])

    def test_cadaver_lists_and_gets(self):
        self.assertEqual(self.put(self.ev(CAD, self.cad_cal, "cad-1"),
                                  ics("cad-1", "SUMMARY:browse me"), who=CAD, pw=CAD_PW)[0], 201)
        home = tempfile.mkdtemp(prefix="cad-")
        self.addCleanup(shutil.rmtree, home, True)
        with open(os.path.join(home, ".netrc"), "w") as f:
            f.write(f"machine 127.0.0.1 login {CAD} password {CAD_PW}\n")
        os.chmod(os.path.join(home, ".netrc"), 0o600)
        out = os.path.join(home, "got.ics")
        r = subprocess.run(
            ["cadaver", f"http://127.0.0.1:{self.port}/caldav/{CAD}/calendars/{self.cad_cal}/"],
            input=f"ls\nget cad-1.ics {out}\nquit\n", capture_output=True, text=True,
            timeout=harness.DEADLINE, env=dict(os.environ, HOME=home))
        self.assertIn("cad-1.ics", r.stdout, r.stdout + r.stderr)
        # cadaver reports a failed command on a line of its own and goes on with the next.
        self.assertNotIn("Error:", r.stdout + r.stderr)
        with open(out) as f:
            self.assertIn("SUMMARY:browse me", f.read())


if __name__ == "__main__":
    unittest.main()
