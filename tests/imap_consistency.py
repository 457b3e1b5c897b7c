"""What several real IMAP sessions on one folder are told while they append, store, copy and
expunge at once, checked reply by reply. Storage-neutral: a test of any mail storage calls
run_sessions or append_under_expunges with a server's address and one user's login.

Every line and literal an imaplib session reads is kept in order, so each untagged response
is checked against what that session had been told before it:
- every tagged reply is OK (no BAD, and no NO: nothing these commands do may fail);
- EXPUNGE and FETCH name only numbers the session has been told exist, EXISTS never falls,
  and no EXPUNGE arrives while a FETCH, STORE or SEARCH (not their UID forms) runs;
- a number keeps naming the UID it named until an EXPUNGE moves it, UIDs ascend;
- BODY[HEADER.FIELDS (SUBJECT)] of a message the server answers for is never empty, and a
  UID's subject never changes (clients keep headers by UID).
Each check that fails adds a problem text; the callers assert that none came."""
import imaplib
import random
import re
import threading
import time
import types

SUBJECT_ITEM = b"BODY[HEADER.FIELDS (SUBJECT)]"


class _Literal(bytes):
    """A literal's bytes in a session's trace, told apart from the lines."""


class TracedIMAP4(imaplib.IMAP4):
    """imaplib's client that keeps every line and literal it reads, in order."""

    def __init__(self, host, port):
        self.trace = []
        super().__init__(host, port)

    def _get_line(self):
        line = super()._get_line()
        self.trace.append(line)
        return line

    def read(self, size):
        data = super().read(size)
        self.trace.append(_Literal(data))
        return data


def _responses(trace):
    """The trace as responses: lists of (line, literal or None), a line that announces a
    literal being followed by it and by the line that goes on after it."""
    out, cur = [], []
    for item in trace:
        if isinstance(item, _Literal):
            if cur:
                cur[-1] = (cur[-1][0], bytes(item))
            continue
        cur.append((item, None))
        if not re.search(rb"\{\d+\}$", item):
            out.append(cur)
            cur = []
    if cur:
        out.append(cur)
    return out


class Session:
    """One session on the folder and the model of what it has been told."""

    def __init__(self, name, host, port, user, password, subjects, problems):
        self.name = name
        self.m = TracedIMAP4(host, port)
        self.count = 0
        self.uids = []  # the UID of each number; None until a FETCH names it
        self.subjects = subjects  # shared: uid -> subject, with its lock
        self.problems = problems
        self.last_uid_search = []
        self.m.login(user, password)
        self.m.trace = []

    def select(self, folder):
        """SELECT through imaplib, which then lets the folder's commands through."""
        self.m.select(folder)
        self.take([(None, f"SELECT {folder}")])

    def problem(self, text, cmd=""):
        with self.subjects["lock"]:
            self.problems.append(f"{self.name}: {text}" + (f" (during {cmd})" if cmd else ""))

    def run(self, commands, check=True):
        """Sends the commands at once (pipelined; one with a literal goes last) and checks
        every reply. Returns the tagged types in order."""
        sent = []
        for name, args in commands:
            if name == "APPEND":
                *args, self.m.literal = args
            text = " ".join([name] + [a for a in args if a is not None])
            sent.append((self.m._command(name, *args).decode(), text))
        types = []
        for tag, text in sent:
            name = text.split(" ")[0]
            try:
                typ, _ = self.m._command_complete(name, tag.encode())
            except imaplib.IMAP4.abort:
                raise
            except imaplib.IMAP4.error:
                typ = "BAD"
            types.append(typ)
        self.take(sent if check else None)
        return types

    def take(self, sent):
        """Checks what was read since the last time against the commands sent (none: not
        checked)."""
        trace, self.m.trace = self.m.trace, []
        self.m.untagged_responses.clear()
        if sent is not None:
            self.feed(_responses(trace), sent)

    def feed(self, responses, sent):
        pos = 0  # the command the untagged responses belong to: each ends at its tag
        for resp in responses:
            cmd = sent[pos][1] if pos < len(sent) else ""
            first = resp[0][0]
            if first.startswith(b"+"):
                continue
            if not first.startswith(b"* "):
                if not first.partition(b" ")[2].startswith(b"OK"):
                    self.problem(f"reply {first[:200]!r}", cmd)
                pos += 1
                continue
            m = re.match(rb"\* (\d+) (EXISTS|EXPUNGE|FETCH|RECENT)\b", first)
            if m:
                n, kind = int(m.group(1)), m.group(2)
                if kind == b"EXISTS":
                    self.exists(n, cmd)
                elif kind == b"RECENT":
                    if n > self.count:
                        self.problem(f"RECENT {n} above EXISTS {self.count}", cmd)
                elif kind == b"EXPUNGE":
                    self.expunge(n, cmd)
                elif kind == b"FETCH":
                    self.fetch(n, resp, cmd)
            elif re.match(rb"\* (BAD|NO|BYE)\b", first):
                self.problem(f"untagged {first[:200]!r}", cmd)
            elif first.startswith(b"* SEARCH"):
                found = [int(x) for x in first.split()[2:]]
                if cmd.startswith("UID "):
                    self.last_uid_search = found
                else:
                    for n in found:
                        if not 1 <= n <= self.count:
                            self.problem(f"SEARCH names {n} of {self.count}", cmd)

    def exists(self, n, cmd):
        if cmd.startswith(("SELECT", "EXAMINE")):
            self.count, self.uids = n, [None] * n
            return
        if n < self.count:
            self.problem(f"EXISTS fell from {self.count} to {n}", cmd)
            return
        self.uids.extend([None] * (n - self.count))
        self.count = n

    def expunge(self, n, cmd):
        if re.match(r"(FETCH|STORE|SEARCH) ", cmd):
            self.problem(f"EXPUNGE {n} while a sequence-number command runs", cmd)
        if not 1 <= n <= self.count:
            self.problem(f"EXPUNGE {n} of {self.count} announced", cmd)
            return
        del self.uids[n - 1]
        self.count -= 1

    def fetch(self, n, resp, cmd):
        if not 1 <= n <= self.count:
            self.problem(f"FETCH names {n} of {self.count} announced", cmd)
            return
        text = b" ".join(line for line, _ in resp)
        m = re.search(rb"[( ]UID (\d+)", text)
        uid = int(m.group(1)) if m else None
        if uid is not None:
            known = self.uids[n - 1]
            if known is None:
                self.uids[n - 1] = uid
                left = [u for u in self.uids[:n - 1] if u is not None]
                right = [u for u in self.uids[n:] if u is not None]
                if (left and left[-1] >= uid) or (right and right[0] <= uid):
                    self.problem(f"UID {uid} at {n} out of order", cmd)
            elif known != uid:
                self.problem(f"number {n} named UID {known}, now {uid}", cmd)
        for line, literal in resp:
            if SUBJECT_ITEM not in line:
                continue
            if not re.search(re.escape(SUBJECT_ITEM) + rb" \{\d+\}$", line):
                self.problem(f"header of {n} (UID {uid}) not a literal: {line[:200]!r}", cmd)
                continue
            got = re.match(rb"Subject: (\S+)\r\n\r\n$", literal or b"")
            if not got:
                self.problem(f"header of {n} (UID {uid}) is {literal!r}", cmd)
            elif uid is not None:
                with self.subjects["lock"]:
                    was = self.subjects["by_uid"].setdefault(uid, got.group(1))
                if was != got.group(1):
                    self.problem(f"UID {uid} had subject {was!r}, now {got.group(1)!r}", cmd)

    def logout(self):
        try:
            self.m.logout()
        except (imaplib.IMAP4.error, OSError):
            self.m.shutdown()


def _message(subject):
    return b"Subject: %s\r\nFrom: a@example.test\r\n\r\nbody of %s\r\n" % (subject, subject)


def _guarded(session, problems, lock, body):
    """Runs a session's loop; a dropped connection or an error of the test is a problem."""
    try:
        body()
    except Exception as e:  # noqa: BLE001 - every way out is reported
        with lock:
            problems.append(f"{session.name}: stopped by {type(e).__name__}: {e}")


def _open(names, host, port, user, password, folder, problems, subjects):
    sessions = []
    for name in names:
        s = Session(name, host, port, user, password, subjects, problems)
        s.select(folder)
        sessions.append(s)
    return sessions


def _settle(sessions, folder):
    """Once no session works any more: each learns every change and names every message; all
    models then equal the folder. Returns the folder's UIDs."""
    final = None
    for s in sessions:
        if any(p.startswith(f"{s.name}: stopped") for p in s.problems):
            continue
        s.run([("NOOP", ())])
        if s.count:
            s.run([("FETCH", (f"1:{s.count}", "(UID)"))])
        s.run([("UID", ("SEARCH", "ALL"))])
        if s.uids != s.last_uid_search:
            s.problem(f"model {s.uids} but folder holds {s.last_uid_search}")
        if final is not None and final != s.last_uid_search:
            s.problem("sessions disagree on the folder")
        final = s.last_uid_search
    return final or []


def run_sessions(host, port, user, password, folder, copy_folder, sessions=4, seconds=3.0,
                 seed=7):
    """Sessions on folder (created when missing) append, store flags, fetch, search, copy to
    copy_folder and expunge at random, pipelined, until seconds have passed. Returns the
    problems found."""
    problems, subjects = [], {"lock": threading.Lock(), "by_uid": {}}
    setup = Session("setup", host, port, user, password, subjects, problems)
    for name in (folder, copy_folder):
        setup.run([("CREATE", (name,))], check=False)
    group = _open([f"s{i}" for i in range(sessions)], host, port, user, password, folder,
                  problems, subjects)
    deadline = time.monotonic() + seconds

    def loop(s, rnd):
        k = 0
        while time.monotonic() < deadline:
            k += 1
            if rnd.random() < 0.25:
                flags = "(\\Deleted)" if rnd.random() < 0.2 else None
                subject = b"%s-%d" % (s.name.encode(), k)
                s.run([("APPEND", (folder, flags, None, _message(subject)))])
                continue
            batch = []
            for _ in range(rnd.randint(0, 3) if s.count else 0):
                a = rnd.randint(1, s.count)
                b = min(s.count, a + rnd.randint(0, 4))
                pick = rnd.random()
                if pick < 0.4:
                    peek = ".PEEK" if rnd.random() < 0.5 else ""
                    batch.append(("FETCH", (f"{a}:{b}",
                                            f"(UID FLAGS BODY{peek}[HEADER.FIELDS (SUBJECT)])")))
                elif pick < 0.75:
                    flag = rnd.choice(["\\Deleted", "\\Seen", "\\Flagged", "$Label1"])
                    batch.append(("STORE", (f"{a}:{b}", rnd.choice(["+FLAGS", "-FLAGS"]),
                                            f"({flag})")))
                elif pick < 0.9:
                    batch.append(("SEARCH", (rnd.choice(["ALL", "DELETED", "UNSEEN"]),)))
                else:
                    batch.append(("COPY", (f"{a}:{b}", copy_folder)))
            # One command that may report expunges, last: numbers sent after it could
            # already name other messages.
            tail = rnd.random()
            if tail < 0.3:
                batch.append(("EXPUNGE", ()))
            elif tail < 0.5:
                batch.append(("NOOP", ()))
            elif tail < 0.65:
                batch.append(("UID", ("FETCH", "1:*",
                                      "(UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")))
            elif tail < 0.8:
                batch.append(("UID", ("STORE", "1:*", "-FLAGS", "(\\Flagged)")))
            elif tail < 0.9:
                batch.append(("STATUS", (folder, "(MESSAGES UIDNEXT UNSEEN)")))
            if batch:
                s.run(batch)

    threads = [threading.Thread(target=_guarded,
                                args=(s, problems, subjects["lock"],
                                      lambda s=s, r=random.Random(seed + i): loop(s, r)))
               for i, s in enumerate(group)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    _settle(group, folder)
    for s in group + [setup]:
        s.logout()
    return problems


def append_under_expunges(host, port, user, password, folder, appenders=3, seconds=3.0):
    """Appenders with folder selected append while another session expunges all the time;
    every fifth message carries \\Deleted, so expunges run among the appends. Every APPEND
    must be answered OK, and the folder must then hold each message without \\Deleted that
    was answered OK exactly once, and nothing else. Returns the problems found."""
    problems, subjects = [], {"lock": threading.Lock(), "by_uid": {}}
    setup = Session("setup", host, port, user, password, subjects, problems)
    setup.run([("CREATE", (folder,))], check=False)
    group = _open([f"a{i}" for i in range(appenders)] + ["expunger"], host, port, user,
                  password, folder, problems, subjects)
    deadline = time.monotonic() + seconds
    kept = []  # subjects answered OK that stay
    lock = subjects["lock"]

    def append(s):
        k = 0
        while time.monotonic() < deadline:
            k += 1
            doomed = k % 5 == 0
            subject = b"%s-%d" % (s.name.encode(), k)
            typ = s.run([("APPEND", (folder, "(\\Deleted)" if doomed else None, None,
                                     _message(subject)))])[0]
            if typ == "OK" and not doomed:
                with lock:
                    kept.append(subject)

    def expunge(s):
        while time.monotonic() < deadline:
            s.run([("EXPUNGE", ()), ("NOOP", ())])

    threads = [threading.Thread(target=_guarded, args=(s, problems, lock,
                                                       lambda s=s: (expunge if s.name ==
                                                                    "expunger" else append)(s)))
               for s in group]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Whatever the expunger left with \Deleted goes too; the rest is what was kept.
    group[-1].run([("EXPUNGE", ())])
    _settle(group, folder)
    reader = group[-1]
    held = []
    if reader.count:
        typ, data = reader.m.fetch(f"1:{reader.count}", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        reader.m.trace = []
        for item in data:
            if isinstance(item, tuple):
                m = re.match(rb"Subject: (\S+)", item[1])
                held.append(m.group(1) if m else item[1])
    if sorted(held) != sorted(kept):
        missing = sorted(set(kept) - set(held))
        extra = sorted(set(held) - set(kept))
        twice = sorted({h for h in held if held.count(h) > 1})
        problems.append(f"answered OK but missing {missing[:10]}, stored but not answered OK "
                        f"{extra[:10]}, stored twice {twice[:10]}")
    for s in group + [setup]:
        s.logout()
    return problems


def recent_after_expunges(host, port, user, password, folder):
    """Session A selects an empty folder; B appends three messages, A's NOOP learns of them,
    B expunges two of them; A's next NOOP must then count no more recent messages than exist
    (expunged messages leave the recent ones). Returns the problems found."""
    problems = []
    a, b = imaplib.IMAP4(host, port), imaplib.IMAP4(host, port)
    try:
        for m in (a, b):
            m.login(user, password)
        b.create(folder)
        a.select(folder)
        b.select(folder)
        # Recent means newer than A's select, which both storages tell by the second.
        time.sleep(1.1)
        for k in range(3):
            flags = None if k == 2 else "(\\Deleted)"
            if b.append(folder, flags, None, _message(b"recent-%d" % k))[0] != "OK":
                problems.append(f"APPEND {k} not answered OK")
        a.noop()  # A learns of all three
        b.expunge()
        a.noop()
        exists = [int(x) for x in a.untagged_responses.get("EXISTS", [b"0"])]
        recent = [int(x) for x in a.untagged_responses.get("RECENT", [b"0"])]
        if exists[-1] != 1:
            problems.append(f"EXISTS {exists}, expected 1")
        if recent[-1] > exists[-1]:
            problems.append(f"RECENT {recent[-1]} above EXISTS {exists[-1]}")
    finally:
        for m in (a, b):
            try:
                m.logout()
            except (imaplib.IMAP4.error, OSError):
                pass
    return problems


def appends_across_kill(host, port, user, password, folder, kill, restart, rounds=3,
                        appenders=3, seconds=1.0):
    """Appenders append (every third message with \\Deleted) while another session expunges
    all the time; after seconds the server is killed (kill) and started again (restart).
    Then EXISTS must equal the number of messages FETCH 1:* answers for, and every message
    without \\Deleted whose APPEND was answered OK must be there once. Repeated rounds
    times. Returns the problems found."""
    problems, kept, lock = [], [], threading.Lock()
    lost = (imaplib.IMAP4.abort, imaplib.IMAP4.error, OSError)

    def login():
        m = imaplib.IMAP4(host, port)
        m.login(user, password)
        return m

    m = login()
    m.create(folder)
    m.logout()
    for r in range(rounds):
        def append(name):
            m = login()
            m.select(folder)
            k = 0
            while True:
                k += 1
                doomed = k % 3 == 0
                subject = b"r%d-%s-%d" % (r, name.encode(), k)
                try:
                    typ = m.append(folder, "(\\Deleted)" if doomed else None, None,
                                   _message(subject))[0]
                except lost:
                    return
                if typ == "OK" and not doomed:
                    with lock:
                        kept.append(subject)

        def expunge():
            m = login()
            m.select(folder)
            while True:
                try:
                    m.expunge()
                    m.noop()
                except lost:
                    return

        threads = [threading.Thread(target=append, args=(f"a{i}",)) for i in range(appenders)]
        threads.append(threading.Thread(target=expunge))
        for t in threads:
            t.start()
        time.sleep(seconds)  # the workload's length, not a bound on anything
        kill()
        for t in threads:
            t.join()
        restart()
        m = login()
        typ, data = m.select(folder)
        exists = int(data[0])
        held = []
        if exists:
            typ, data = m.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            for item in data:
                if isinstance(item, tuple):
                    found = re.match(rb"Subject: (\S+)", item[1])
                    held.append(found.group(1) if found else item[1])
        m.logout()
        if len(held) != exists:
            problems.append(f"round {r}: EXISTS {exists} but FETCH 1:* gave {len(held)}")
        missing = sorted(set(kept) - set(held))
        twice = sorted({h for h in held if held.count(h) > 1})
        if missing:
            problems.append(f"round {r}: answered OK but missing {missing[:10]}")
        if twice:
            problems.append(f"round {r}: stored twice {twice[:10]}")
    return problems


def flag_race(host, port, user, password, folder, sessions=20, seconds=3.0, seed=11,
              kill=None, restart=None, rounds=1):
    """Sessions on folder race APPEND (some with \\Deleted), keyword STORE, \\Deleted STORE,
    EXPUNGE, FETCH and SELECT; each sets and clears a keyword of its own ($s<n>) that no
    other session touches, on any message. Every reply is checked as run_sessions checks it,
    RECENT never above EXISTS among them. With kill and restart, each of rounds ends with
    kill() after seconds, then restart(); without, the sessions stop by themselves. After
    each round: every APPEND answered OK whose message nobody marked \\Deleted is there once,
    no message is there under two UIDs, each keyword is on a message exactly when the last
    STORE of it answered OK said so, and UIDNEXT - 1 is no higher than the appends answered
    OK (a killed APPEND may have taken a UID: counted too). Returns (problems, figures)."""
    problems, subjects = [], {"lock": threading.Lock(), "by_uid": {}}
    lock = subjects["lock"]
    lost = (imaplib.IMAP4.abort, imaplib.IMAP4.error, OSError)
    setup = Session("setup", host, port, user, password, subjects, problems)
    setup.run([("CREATE", (folder,))], check=False)
    setup.logout()
    kept = set()      # subjects of acknowledged APPENDs that nobody marks deleted
    expect = {}       # (keyword, subject) -> set or clear, by the last STORE answered OK
    figures = {"commands": 0, "stores": 0, "appends": 0, "unanswered appends": 0}

    def session_loop(name, keyword, rnd, deadline):
        by_uid = {}  # UID -> subject of the messages this session knows
        k, s = 0, None
        try:
            s = Session(name, host, port, user, password, subjects, problems)
            s.select(folder)
            while time.monotonic() < deadline:
                k += 1
                op = rnd.random()
                if op < 0.2:
                    doomed = rnd.random() < 0.3
                    subject = b"%s-r%d-%s-%d" % (folder.encode(), r, name.encode(), k)
                    flags = "(\\Deleted)" if doomed else None
                    with lock:
                        figures["unanswered appends"] += 1
                    typ = s.run([("APPEND", (folder, flags, None, _message(subject)))])[0]
                    with lock:
                        figures["unanswered appends"] -= 1
                        figures["commands"] += 1
                        if typ == "OK":
                            figures["appends"] += 1
                            if not doomed:
                                kept.add(subject)
                    continue
                if op < 0.3 or not by_uid:
                    # Learn the folder's UIDs and subjects (and with it every change).
                    s.run([("UID", ("FETCH", "1:*",
                                    "(UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])"))])
                    # Only messages this session was told of: a UID STORE names messages of
                    # the session's view, and leaves out one another session appended since.
                    with lock:
                        by_uid = {u: subjects["by_uid"][u] for u in s.uids
                                  if u is not None and u in subjects["by_uid"]}
                        figures["commands"] += 1
                    if not by_uid:
                        time.sleep(0.01)  # nothing to work on yet
                    continue
                uid = rnd.choice(list(by_uid))
                subject = by_uid[uid]
                if op < 0.65:
                    sign = rnd.choice(["+", "-"])
                    try:
                        typ = s.run([("UID", ("STORE", str(uid), sign + "FLAGS.SILENT",
                                              f"({keyword})"))])[0]
                    except lost:
                        with lock:  # cut by a kill: made or not
                            expect.pop((keyword, subject), None)
                        raise
                    with lock:
                        figures["commands"] += 1
                        figures["stores"] += 1
                        if typ == "OK":
                            expect[(keyword, subject)] = sign == "+"
                        else:
                            expect.pop((keyword, subject), None)
                elif op < 0.7:
                    # Only messages appended as doomed by this session are marked deleted.
                    if re.search(rb"-%s-\d+$" % name.encode(), subject) and subject not in kept:
                        s.run([("UID", ("STORE", str(uid), "+FLAGS.SILENT", "(\\Deleted)"))])
                        with lock:
                            figures["commands"] += 1
                elif op < 0.8:
                    s.run([("EXPUNGE", ())])
                    with lock:
                        figures["commands"] += 1
                        by_uid = {}
                elif op < 0.95:
                    a = rnd.randint(1, max(1, s.count))
                    if s.count:
                        s.run([("FETCH", (f"{a}:{min(s.count, a + 5)}",
                                          "(UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])"))])
                    with lock:
                        figures["commands"] += 1
                else:
                    s.select(folder)
                    s.run([("NOOP", ())])
                    with lock:
                        figures["commands"] += 1
        except lost:
            if kill is None:
                raise
            if s is not None:
                s.m.shutdown()
            return
        s.logout()

    cut = 0
    for r in range(rounds):
        deadline = time.monotonic() + seconds
        threads = [threading.Thread(
            target=_guarded,
            args=(types.SimpleNamespace(name=f"s{i}"), problems, lock,
                  lambda i=i, rnd=random.Random(seed * 1000 + r * 100 + i):
                  session_loop(f"s{i}", f"$s{i}", rnd, deadline)))
            for i in range(sessions)]
        for t in threads:
            t.start()
        if kill is not None:
            time.sleep(seconds)  # the workload's length, not a bound on anything
            kill()
        for t in threads:
            t.join()
        if kill is not None:
            restart()
        check = Session("check", host, port, user, password, subjects, problems)
        typ, data = check.m.select(folder)
        exists = int(data[0])
        check.m.trace = []
        held = {}  # uid -> (subject, flags)
        if exists:
            typ, data = check.m.uid("FETCH", "1:*",
                                    "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            for item in data:
                if not isinstance(item, tuple):
                    continue
                uid = int(re.search(rb"UID (\d+)", item[0]).group(1))
                flags = re.search(rb"FLAGS \(([^)]*)\)", item[0]).group(1).split()
                found = re.match(rb"Subject: (\S+)", item[1])
                held[uid] = (found.group(1) if found else item[1], set(flags))
        typ, data = check.m.status(folder, "(UIDNEXT)")
        uidnext = int(re.search(rb"UIDNEXT (\d+)", data[0]).group(1))
        check.logout()
        if len(held) != exists:
            problems.append(f"round {r}: EXISTS {exists} but FETCH 1:* gave {len(held)}")
        subjects_held = [subj for subj, _ in held.values()]
        twice = sorted({h for h in subjects_held if subjects_held.count(h) > 1})
        if twice:
            problems.append(f"round {r}: under two UIDs: {twice[:10]}")
        missing = sorted(kept - set(subjects_held))
        if missing:
            problems.append(f"round {r}: APPEND answered OK but missing {missing[:10]}")
        flags_of = {subj: flags for subj, flags in held.values()}
        lost_changes = [f"{kw} {'on' if want else 'off'} {subj!r}"
                        for (kw, subj), want in expect.items()
                        if subj in flags_of and (kw.encode() in flags_of[subj]) != want]
        figures["lost"] = figures.get("lost", 0) + len(lost_changes)
        if lost_changes:
            problems.append(f"round {r}: keyword changes answered OK but not kept: "
                            f"{len(lost_changes)}: {lost_changes[:10]}")
        # The APPENDs cut by a kill, this round's and the earlier ones', may hold UIDs.
        cut += figures["unanswered appends"] if kill else 0
        figures["unanswered appends"] = 0
        if uidnext - 1 > figures["appends"] + cut:
            problems.append(f"round {r}: UIDNEXT {uidnext} after {figures['appends'] + cut} "
                            "appends")
    return problems, figures
