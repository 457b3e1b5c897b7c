"""Folder and message commands of the IMAP server with imaplib against the real ostelsrv
over a Maildir storage: a table per command, then several clients at once checked
against a model of the folder."""
import imaplib
import os
import random
import re
import signal
import threading
import unittest

import harness

import imap_consistency
import test_imap

PASSWORD = test_imap.PASSWORD
USER = "bob@example.test"
# How long the sessions of the concurrency checks work; longer by hand.
STRESS_SECONDS = float(os.environ.get("OSTEL_IMAP_STRESS_SECONDS", "3"))

MSG1 = (b"Subject: first hello\r\nFrom: Ann <ann@example.test>\r\nTo: bob@example.test\r\n"
        b"\r\nline one\r\n")
MSG2 = (b"Subject: second\r\nFrom: carl@example.test\r\nContent-Type: multipart/mixed; "
        b"boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nneedle here\r\n--B--\r\n")


# Forwarded mail: a note, a forwarded multipart message (with parameters on its type) and a
# forwarded single-part one (its type in capitals).
FWD_INNER_HEADER = (b"From: Carl <carl@example.test>\r\nSubject: plans\r\n"
                    b"Content-Type: multipart/alternative; boundary=inner\r\n\r\n")
FWD_INNER_TEXT = (b"--inner\r\nContent-Type: text/plain\r\n\r\nMeet at noon.\r\n"
                  b"--inner\r\nContent-Type: text/html\r\n\r\n<p>Meet at noon.</p>\r\n--inner--")
FWD_MIME = b'Content-Type: message/rfc822; name="plans.eml"\r\nContent-Disposition: attachment\r\n'
FORWARDED = (b"From: Ann <ann@example.test>\r\nSubject: Fwd: plans\r\n"
             b"Content-Type: multipart/mixed; boundary=outer\r\n\r\n"
             b"--outer\r\nContent-Type: text/plain\r\n\r\nSee below.\r\n"
             b"--outer\r\n" + FWD_MIME + b"\r\n" + FWD_INNER_HEADER + FWD_INNER_TEXT + b"\r\n"
             b"--outer\r\nContent-Type: Message/RFC822\r\n\r\nSubject: note\r\n\r\nJust a note.\r\n"
             b"--outer--\r\n")
# Sections of FORWARDED that reach into the attached messages: (item, reply head, content).
FORWARDED_SECTIONS = [
    ("BODY.PEEK[2.HEADER]", b"BODY[2.HEADER]", FWD_INNER_HEADER),
    ("BODY.PEEK[2.TEXT]", b"BODY[2.TEXT]", FWD_INNER_TEXT),
    ("BODY.PEEK[2.MIME]", b"BODY[2.MIME]", FWD_MIME + b"\r\n"),
    ("BODY.PEEK[2.1]", b"BODY[2.1]", b"Meet at noon."),
    ("BODY.PEEK[2.2.MIME]", b"BODY[2.2.MIME]", b"Content-Type: text/html\r\n\r\n"),
    ("BODY.PEEK[2.HEADER.FIELDS (SUBJECT)]", b"BODY[2.HEADER.FIELDS (SUBJECT)]",
     b"Subject: plans\r\n\r\n"),
    ("BODY.PEEK[3.HEADER]", b"BODY[3.HEADER]", b"Subject: note\r\n\r\n"),
    ("BODY.PEEK[3.1]", b"BODY[3.1]", b"Just a note."),
    ("BODY.PEEK[1.1]", b"BODY[1.1]", b""),
]

# Each attached message with its envelope and structure, its type as written.
FORWARDED_STRUCTURE = (
    b'(("text" "plain" NIL NIL NIL "7bit" 10 0 NIL NIL NIL NIL)'
    b'("message" "rfc822" ("name" "plans.eml") NIL NIL "7bit" 222 (NIL "plans" '
    b'(("Carl" NIL "carl" "example.test")) (("Carl" NIL "carl" "example.test")) '
    b'(("Carl" NIL "carl" "example.test")) NIL NIL NIL NIL NIL) '
    b'(("text" "plain" NIL NIL NIL "7bit" 13 0 NIL NIL NIL NIL)'
    b'("text" "html" NIL NIL NIL "7bit" 20 0 NIL NIL NIL NIL) "alternative" ("boundary" "inner") '
    b'NIL NIL NIL) 12 NIL ("attachment" NIL) NIL NIL)'
    b'("Message" "RFC822" NIL NIL NIL "7bit" 29 (NIL "note" NIL NIL NIL NIL NIL NIL NIL NIL) '
    b'("text" "plain" NIL NIL NIL "7bit" 12 0 NIL NIL NIL NIL) 2 NIL NIL NIL NIL) '
    b'"mixed" ("boundary" "outer") NIL NIL NIL)')


def lines_of(data):
    """imaplib's FETCH data as the bytes of each response line."""
    out, cur = [], b""
    for d in data:
        if isinstance(d, tuple):
            cur += d[0] + b"\r\n" + d[1]
        else:
            cur += d
            out.append(cur)
            cur = b""
    return out


def check_forwarded(test, m, folder):
    """FORWARDED appended to folder: each section of FORWARDED_SECTIONS, and the structure
    of both attached messages with their envelopes."""
    test.assertEqual(m.append(folder, None, None, FORWARDED)[0], "OK")
    test.assertEqual(m.select(folder)[0], "OK")
    for item, head, content in FORWARDED_SECTIONS:
        with test.subTest(fetch=item):
            typ, data = m.fetch("1", item)
            test.assertEqual(typ, "OK")
            test.assertEqual(lines_of(data), [b"1 (%s {%d}\r\n%s)" % (head, len(content), content)])
    typ, data = m.fetch("1", "BODYSTRUCTURE")
    test.assertEqual(lines_of(data), [b"1 (BODYSTRUCTURE %s)" % FORWARDED_STRUCTURE])


def raw(m, *args):
    """The reply type of a command imaplib has no method for; BAD raises in imaplib."""
    try:
        return m._simple_command(*args)[0]
    except imaplib.IMAP4.error:
        return "BAD"


class ImapMessagesTest(harness.TestCase):
    setUpClass = classmethod(test_imap.ImapServerTest.setUpClass.__func__)
    tearDownClass = classmethod(test_imap.ImapServerTest.tearDownClass.__func__)

    def client(self):
        m = imaplib.IMAP4("127.0.0.1", self.imap_port)
        self.addCleanup(lambda: m.shutdown())
        self.assertEqual(m.login(USER, PASSWORD)[0], "OK")
        return m

    def test_folder_and_message_commands(self):
        m = self.client()
        # Folder commands: (command, arguments, expected type, text the reply holds).
        folder_cases = [
            ("create", ("Work",), "OK", b"CREATE completed."),
            ("create", ("Work",), "NO", b"[CANNOT] Mailbox already exist: Work"),
            ("create", ("INBOX.Work",), "OK", b"CREATE completed."),
            ("create", ("a/b",), "NO", b"[CANNOT] Invalid mailbox name. Name has one of (/)"),
            ("delete", ("Missing",), "NO", b"[TRYCREATE] Mailbox doesn't exist: Missing"),
            ("rename", ("Work", "Jobs"), "OK", b"RENAME completed."),
            ("subscribe", ("Jobs",), "OK", b"SUBSCRIBE completed."),
            ("select", ("Nowhere",), "NO", b"[TRYCREATE] Mailbox doesn't exist: Nowhere"),
        ]
        for cmd, args, typ, text in folder_cases:
            with self.subTest(cmd=cmd, args=args):
                try:
                    t, data = getattr(m, cmd)(*args)
                except imaplib.IMAP4.error as e:
                    t, data = "NO", [str(e).encode()]
                self.assertEqual(t, typ)
                self.assertIn(text, b" ".join(d for d in data if isinstance(d, bytes)))
        typ, data = m.list('""', "*")
        self.assertIn(b'"." Jobs', b"\n".join(data))
        # INBOX once, whatever lies below it, for either wildcard.
        for pattern in ("*", "%"):
            listed = m.list('""', pattern)[1]
            self.assertEqual([d for d in listed if d.endswith(b" INBOX")],
                             [b'(\\HasChildren) "." INBOX'], pattern)
        typ, data = m.lsub('""', "Jobs")
        self.assertEqual(len(data), 1)
        typ, data = m.status("Jobs", "(UNSEEN MESSAGES RECENT)")
        self.assertEqual(data, [b"Jobs (MESSAGES 0 RECENT 0 UNSEEN 0)"])
        self.assertEqual(raw(m, "STATUS", "Jobs", "(BOGUS)"), "BAD")

        # APPEND into INBOX, then SELECT.
        for msg, flags in ((MSG1, None), (MSG2, r"(\Flagged)"), (MSG1, r"(\Seen)")):
            self.assertEqual(m.append("INBOX", flags, None, msg)[0], "OK")
        typ, data = m.select("INBOX")
        self.assertEqual(data, [b"3"])
        self.assertEqual(m.untagged_responses.get("UNSEEN"), [b"1"])

        fetch_cases = [
            ("1", "(RFC822.SIZE)", [b"1 (RFC822.SIZE %d)" % len(MSG1)]),
            ("2", "(FLAGS)", [b"2 (FLAGS (\\Flagged))"]),
            ("1", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])",
             [(b"1 (BODY[HEADER.FIELDS (SUBJECT)] {24}", b"Subject: first hello\r\n\r\n"), b")"]),
            ("2", "(BODY.PEEK[1])", [(b"2 (BODY[1] {11}", b"needle here"), b")"]),
            ("1", "(BODY.PEEK[]<0.7>)", [(b"1 (BODY[]<0> {7}", b"Subject"), b")"]),
        ]
        for msg_set, items, want in fetch_cases:
            with self.subTest(fetch=items):
                typ, data = m.fetch(msg_set, items)
                self.assertEqual(typ, "OK")
                self.assertEqual(data, want)
        typ, data = m.fetch("1", "(BODY.PEEK[])")
        self.assertEqual(data[0][1], MSG1)
        typ, data = m.uid("FETCH", "3", "(FLAGS)")
        self.assertEqual(data, [b"3 (UID 3 FLAGS (\\Seen))"])
        self.assertEqual(raw(m, "FETCH", "1", "FLAGS UID"), "BAD")
        # BODY[] sets \Seen and reports the new flags.
        typ, data = m.fetch("1", "(BODY[TEXT])")
        self.assertIn(b"FLAGS (\\Seen)", data[1])

        search_cases = [
            ("ALL", b"1 2 3"),
            ("SEEN", b"1 3"),
            ("FLAGGED", b"2"),
            ("OR FLAGGED SEEN", b"1 2 3"),
            ("SUBJECT hello", b"1 3"),
            ("BODY needle", b"2"),
            ("NOT SUBJECT hello", b"2"),
            ("2:3 UNSEEN", b"2"),
        ]
        for criteria, want in search_cases:
            with self.subTest(search=criteria):
                self.assertEqual(m.search(None, criteria), ("OK", [want]))
        self.assertEqual(m.uid("SEARCH", "FLAGGED"), ("OK", [b"2"]))
        self.assertEqual(m.search("UTF-8", "SUBJECT", '"second"'), ("OK", [b"2"]))
        self.assertEqual(raw(m, "SEARCH", "FOO"), "BAD")
        self.assertEqual(raw(m, "SEARCH", "CHARSET", "X-NOPE", "ALL"), "NO")

        store_cases = [
            ("2", "+FLAGS", r"(\Seen)", [b"2 (FLAGS (\\Flagged \\Seen))"]),
            ("2", "-FLAGS.SILENT", r"(\Flagged)", [None]),
            ("2", "FLAGS", r"()", [b"2 (FLAGS ())"]),
            ("3", "+FLAGS", r"(\Deleted)", [b"3 (FLAGS (\\Seen \\Deleted))"]),
        ]
        for msg_set, op, flags, want in store_cases:
            with self.subTest(store=(op, flags)):
                self.assertEqual(m.store(msg_set, op, flags), ("OK", want))

        self.assertEqual(m.copy("1:2", "Jobs")[0], "OK")
        self.assertEqual(m.copy("1", "INBOX")[0], "NO")
        typ, data = m.status("Jobs", "(MESSAGES)")
        self.assertEqual(data, [b"Jobs (MESSAGES 2)"])
        typ, data = m.expunge()
        self.assertEqual(data, [b"3"])
        typ, data = m.getquotaroot("INBOX")
        self.assertEqual(typ, "OK")
        self.assertEqual(m.getquota('"User quota"')[0], "OK")
        self.assertEqual(m.getquota("other")[0], "NO")

        # EXAMINE is read-only for real: STORE and EXPUNGE refused, BODY[] sets nothing.
        m.select("Jobs", readonly=True)
        self.assertEqual(m.store("1", "+FLAGS", r"(\Deleted)")[0], "NO")
        m.fetch("2", "(BODY[])")
        self.assertEqual(m.fetch("2", "(FLAGS)")[1], [b"2 (FLAGS ())"])
        self.assertEqual(m.expunge()[0], "NO")
        self.assertEqual(m.close()[0], "OK")
        self.assertEqual(m.delete("Jobs")[0], "NO")  # not empty

        # CLOSE removes the \Deleted messages without an EXPUNGE reply for each.
        m.select("INBOX")
        m.store("1", "+FLAGS.SILENT", r"(\Deleted)")
        m.untagged_responses.pop("EXPUNGE", None)
        self.assertEqual(m.close()[0], "OK")
        self.assertNotIn("EXPUNGE", m.untagged_responses)
        self.assertEqual(m.select("INBOX")[1], [b"1"])

    def test_replies_at_the_edges(self):
        m = self.client()
        # A LIST or LSUB that matches nothing answers the tagged OK alone; only an empty
        # pattern asks for the separator and the root.
        list_cases = [
            (m.list, '""', '"nomatch*"', [None]),
            (m.list, '"INBOX."', '"%"', [None]),
            (m.lsub, '""', '"nomatch*"', [None]),
            (m.list, '""', '""', [b'(\\Noselect) "." ""']),
        ]
        for command, ref, pattern, want in list_cases:
            with self.subTest(ref=ref, pattern=pattern):
                self.assertEqual(command(ref, pattern), ("OK", want))

        # Names the rule refuses say what is wrong with them; NUL comes in a literal.
        def create(name):
            if isinstance(name, bytes):
                m.literal = name
                name = None
            try:
                return m._simple_command("CREATE", name)
            except imaplib.IMAP4.error as e:
                return "BAD", [str(e).encode()]
        separator = b'Name is only the hierarchy separator "."'
        for name, fault in ((".", separator), ("..", separator), (b"a\0b", b"Name has a NUL byte")):
            with self.subTest(name=name):
                self.assertEqual(create(name), ("NO", [b"[CANNOT] Invalid mailbox name. " + fault]))

        # A message over the size limit is refused before the continuation and is no syntax
        # error: more refusals than the session's limit of syntax errors leave it open.
        for _ in range(6):
            tag = m._new_tag().decode()
            m.send(f"{tag} APPEND INBOX {{31457281}}\r\n".encode())
            self.assertEqual(m.readline(),
                             f"{tag} NO [TOOBIG] Message size limit exceeded.\r\n".encode())
        self.assertEqual(m.noop()[0], "OK")

        # A client sets no \Recent, "\*" or unknown system flag; keywords stay.
        def flags():
            typ, data = m.fetch("1", "(FLAGS)")
            return set(re.search(rb"FLAGS \(([^)]*)\)", data[0]).group(1).split())
        self.assertEqual(m.create("Flags")[0], "OK")
        typ, data = m.append("Flags", r"(\Recent \* \Bogus \Seen $Label1)", None, MSG1)
        self.assertEqual(typ, "OK")
        self.assertEqual(m.select("Flags")[0], "OK")
        self.assertEqual(flags(), {rb"\Seen", b"$Label1"})
        self.assertEqual(m.store("1", "+FLAGS", r"(\Recent \* \Bogus \Flagged $Label2)")[0], "OK")
        self.assertEqual(flags(), {rb"\Seen", rb"\Flagged", b"$Label1", b"$Label2"})

    def test_sections_enter_attached_messages(self):
        m = self.client()
        self.assertEqual(m.create("Forwarded")[0], "OK")
        check_forwarded(self, m, "Forwarded")

    def test_clients_stay_consistent(self):
        """Several sessions on one folder append, store and expunge at random; each checks
        its own view against a model: numbers never move under it, EXISTS never falls, and
        a UID's bytes are always that message's."""
        rnd = random.Random(7)
        name = "Shared"
        setup = self.client()
        setup.create(name)
        bodies = {}  # uid -> bytes
        clients = []
        for _ in range(3):
            m = self.client()
            m.select(name)
            clients.append({"m": m, "uids": []})

        def uids_of(c):
            typ, data = c["m"].uid("SEARCH", "ALL")
            return [int(x) for x in data[0].split()]

        def sync(c, allow_expunge):
            m = c["m"]
            typ, data = m.noop() if allow_expunge else (None, None)
            exp = [int(x) for x in m.untagged_responses.pop("EXPUNGE", [])]
            exists = m.untagged_responses.pop("EXISTS", [])
            for n in exp:
                del c["uids"][n - 1]
            if exists:
                count = int(exists[-1])
                self.assertGreaterEqual(count, len(c["uids"]))
                if count > len(c["uids"]):
                    typ, data = m.fetch(f"{len(c['uids']) + 1}:{count}", "(UID)")
                    for line in data:
                        c["uids"].append(int(re.search(rb"UID (\d+)", line).group(1)))

        for c in clients:
            sync(c, True)
        for step in range(1200):
            c = rnd.choice(clients)
            m = c["m"]
            op = rnd.random()
            if op < 0.25:
                body = b"Subject: m%d\r\n\r\nbody %d\r\n" % (step, step)
                typ, data = m.append(name, None, None, body)
                self.assertEqual(typ, "OK")
                sync(c, True)
                uid = c["uids"][-1]
                bodies[uid] = body
            elif op < 0.45 and c["uids"]:
                n = rnd.randint(1, len(c["uids"]))
                typ, data = m.store(str(n), "+FLAGS", r"(\Deleted)")
                self.assertEqual(typ, "OK")
                sync(c, False)
            elif op < 0.55:
                typ, data = m.expunge()
                self.assertEqual(typ, "OK")
                for n in [int(x) for x in data if x]:
                    del c["uids"][n - 1]
                sync(c, True)
            elif c["uids"]:
                # FETCH by number: the number maps to the UID this session knows for it,
                # and the bytes are that UID's.
                n = rnd.randint(1, len(c["uids"]))
                typ, data = m.fetch(str(n), "(UID BODY.PEEK[])")
                self.assertEqual(typ, "OK")
                if data and data[0] is not None:
                    head, payload = data[0]
                    uid = int(re.search(rb"UID (\d+)", head).group(1))
                    self.assertEqual(uid, c["uids"][n - 1])
                    self.assertTrue(head.startswith(b"%d " % n))
                    if uid in bodies:
                        self.assertEqual(payload, bodies[uid])
                sync(c, False)
            else:
                sync(c, True)
        for c in clients:
            sync(c, True)
            self.assertEqual(c["uids"], uids_of(c))

    def test_concurrent_sessions_are_told_consistently(self):
        """Sessions append, store, fetch, search, copy and expunge on one folder at once,
        pipelined; every reply of each is checked against what it was told before."""
        problems = imap_consistency.run_sessions("127.0.0.1", self.imap_port, USER, PASSWORD,
                                                 "Busy", "BusyCopies", seconds=STRESS_SECONDS)
        self.assertFalse(problems, "\n".join(problems[:30]))

    def test_append_is_ok_exactly_when_stored(self):
        problems = imap_consistency.append_under_expunges(
            "127.0.0.1", self.imap_port, USER, PASSWORD, "Appends", seconds=STRESS_SECONDS)
        self.assertFalse(problems, "\n".join(problems[:30]))

    def test_recent_never_counts_expunged_messages(self):
        problems = imap_consistency.recent_after_expunges("127.0.0.1", self.imap_port, USER,
                                                          PASSWORD, "Recent")
        self.assertFalse(problems, "\n".join(problems))


    def test_files_another_program_renames_are_shown(self):
        """A local mail program marks new mail seen the Maildir way, renaming each new file of
        a folder from "<name>:2," to "<name>:2,S" as soon as it sees it, while sessions append
        and copy into that folder: every message answered OK is shown, with a UID of its own,
        and still after a restart."""
        m = imaplib.IMAP4("127.0.0.1", self.imap_port)
        m.login(USER, PASSWORD)
        for folder in ("Renamed", "RenamedFrom"):
            self.assertEqual(m.create(folder)[0], "OK")
        self.assertEqual(m.append("RenamedFrom", None, None, MSG1)[0], "OK")
        m.logout()
        cur = os.path.join(self.server.root, "mail", "example.test", "bob", ".maildir",
                           ".Renamed", "cur")
        stop = threading.Event()
        renamed = [0]

        def mark_seen():
            while not stop.is_set():
                for name in os.listdir(cur):
                    if name.endswith(":2,"):
                        try:
                            os.rename(os.path.join(cur, name), os.path.join(cur, name + "S"))
                            renamed[0] += 1
                        except FileNotFoundError:
                            pass

        stored = []

        def work(copy):
            c = imaplib.IMAP4("127.0.0.1", self.imap_port)
            try:
                c.login(USER, PASSWORD)
                if copy:
                    c.select("RenamedFrom")
                for _ in range(60):
                    typ = (c.copy("1", "Renamed") if copy else
                           c.append("Renamed", None, None, MSG2))[0]
                    stored.append(typ)
            finally:
                c.shutdown()

        renamer = threading.Thread(target=mark_seen)
        renamer.start()
        try:
            workers = [threading.Thread(target=work, args=(copy,)) for copy in (False, True)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
        finally:
            stop.set()
            renamer.join()
        self.assertEqual(stored, ["OK"] * 120)
        self.assertGreater(renamed[0], 0)

        def shown():
            c = imaplib.IMAP4("127.0.0.1", self.imap_port)
            c.login(USER, PASSWORD)
            c.select("Renamed", readonly=True)
            uids = c.uid("SEARCH", "ALL")[1][0].split()
            c.logout()
            return len(uids), len(set(uids))

        self.assertEqual(shown(), (120, 120), self.server.log()[-20:])
        self.server.stop()
        self.server.start()
        self.assertTrue(harness.wait_port(self.imap_port))
        self.assertEqual(shown(), (120, 120))

    def test_kill_during_appends_and_expunges_leaves_index_and_files_agreeing(self):
        def kill():
            self.server.stop(signal.SIGKILL)

        def restart():
            self.server.start()
            self.assertTrue(harness.wait_port(self.imap_port))

        problems = imap_consistency.appends_across_kill("127.0.0.1", self.imap_port, USER,
                                                        PASSWORD, "Killed", kill, restart)
        self.assertFalse(problems, "\n".join(problems))

    def test_racing_sessions_lose_nothing_and_leave_the_crash_repair_idle(self):
        """Twenty sessions race appends, keyword changes of their own, \\Deleted, expunges,
        fetches and selects on one folder. With no crash: no acknowledged append or keyword
        change is lost, no message shows under two UIDs, RECENT never tops EXISTS, no UID is
        spent on nothing, and the repair meant for crashes never runs. Then the same race
        ends in a kill, three times, and after each restart the counts agree."""
        repair = re.compile(r"whose files are gone dropped|without index rows adopted")
        for seed in (1, 2):
            with self.subTest(seed=seed):
                folder = f"Race{seed}"
                start = self.server.mark()
                problems, figures = imap_consistency.flag_race(
                    "127.0.0.1", self.imap_port, USER, PASSWORD, folder,
                    seconds=STRESS_SECONDS, seed=seed)
                # The race's own folder: one that a test before left after a kill is repaired
                # when it is opened again, and that line may reach the log after the mark.
                repairs = [l for l in self.server.log()[start:]
                           if repair.search(l) and f"/.{folder}: " in l]
                print(f"race, seed {seed}: {figures}, {len(repairs)} repairs logged")
                self.assertFalse(problems, "\n".join(problems[:30]))
                self.assertFalse(repairs, "\n".join(repairs[:10]))
                self.assertGreater(figures["stores"], 0)

        def kill():
            self.server.stop(signal.SIGKILL)

        def restart():
            self.server.start()
            self.assertTrue(harness.wait_port(self.imap_port))

        problems, figures = imap_consistency.flag_race(
            "127.0.0.1", self.imap_port, USER, PASSWORD, "RaceKilled", seconds=1.0, seed=3,
            kill=kill, restart=restart, rounds=3)
        self.assertFalse(problems, "\n".join(problems[:30]))


if __name__ == "__main__":
    unittest.main()
