#!/usr/bin/python3
"""Server memory and time of a CalDAV PUT that invites many attendees: a throwaway ostelsrv on
the PostgreSQL road (set up as scripts/run.sh sets it up: PostgreSQL storage and queue), one
organizer storing events whose attendees are all to be invited, each PUT answered only once
every invitation copy is queued.

    OSTELSRV=build-rel/src/cmd/ostelsrv/ostelsrv bench/invite/invite.py \
        [--attendees 1000] [--puts 9] [--idle 30]

Per PUT: its wall time and the server's peak resident memory while it ran (VmHWM, reset before
each PUT through /proc/<pid>/clear_refs). After the last: the resident memory (VmRSS) once the
queue runners have tried every copy and the server has then been idle for --idle seconds. The
attendees are addresses of the local domain without a mailbox, so that nothing leaves the
machine: each copy's first try fails and the copy waits in the queue for its next.
"""
import argparse
import base64
import http.client
import imaplib
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "road"))
sys.path.insert(0, os.path.join(HERE, "..", "dav"))
import road  # noqa: E402
from road import first_run  # noqa: E402
from dav import our_calendar  # noqa: E402

USER = "u1"


def status(pid, field):
    """A field of /proc/<pid>/status in MB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise KeyError(field)


def reset_peak(pid):
    # "5" resets the peak resident set size to the current one (proc(5)).
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def event(uid, organizer, attendees):
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//bench//EN", "BEGIN:VEVENT",
             f"UID:{uid}", "DTSTAMP:20250101T000000Z", "DTSTART:20250115T100000Z",
             "DTEND:20250115T110000Z", "SUMMARY:Планёрка", f"ORGANIZER:mailto:{organizer}",
             f"ATTENDEE;PARTSTAT=ACCEPTED:mailto:{organizer}"]
    lines += [f"ATTENDEE:mailto:{a}" for a in attendees]
    lines += ["END:VEVENT", "END:VCALENDAR", ""]
    return "\r\n".join(lines).encode()


def put(port, address, path, body):
    auth = base64.b64encode(f"{address}:{road.PASSWORD}".encode()).decode()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    try:
        conn.request("PUT", path, body=body, headers={
            "Authorization": "Basic " + auth, "Content-Type": "text/calendar; charset=utf-8"})
        r = conn.getresponse()
        r.read()
        return r.status
    finally:
        conn.close()


def untried(ours):
    """Queue entries no runner has tried yet, and all entries."""
    out = ours.cluster.sql(first_run.PG_DBS["queue"],
                           "select count(*) filter (where retry_count = 0), count(*) "
                           "from smtp_queue")
    return tuple(int(v) for v in out.split())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--attendees", type=int, default=1000)
    ap.add_argument("--puts", type=int, default=9)
    ap.add_argument("--idle", type=float, default=30, help="seconds idle before the last reading")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="ostel-invite-")
    ours = None
    try:
        ours = road.Ours(work, "ours", pg=True)
        pid = ours.nodes[0].proc.pid
        address = f"{USER}@{first_run.DOMAIN}"
        # The first login makes the mailbox, and with it the storage's calendar tables.
        with imaplib.IMAP4("127.0.0.1", ours.ports["IMAP"], timeout=30) as m:
            m.login(address, road.PASSWORD)
        cal = our_calendar(ours, address, 1)
        print(f"load average at the start {os.getloadavg()[0]:.1f}")
        print(f"server before the PUTs: VmRSS {status(pid, 'VmRSS'):.1f} MB, "
              f"VmHWM {status(pid, 'VmHWM'):.1f} MB")
        for n in range(1, a.puts + 1):
            # Other addresses at each PUT: every event is new, every attendee invited. The
            # organizer is one of the attendees the bound counts.
            guests = [f"g{n}-{i:03}@{first_run.DOMAIN}" for i in range(a.attendees - 1)]
            body = event(f"crowd-{n}", address, guests)
            path = f"/caldav/{address}/calendars/{cal}/crowd-{n}.ics"
            reset_peak(pid)
            before = status(pid, "VmRSS")
            t0 = time.monotonic()
            st = put(ours.ports["DAV"], address, path, body)
            took = time.monotonic() - t0
            peak = status(pid, "VmHWM")
            if st not in (200, 201, 204):
                raise RuntimeError(f"PUT {n} answered {st}")
            print(f"put={n} bytes={len(body)} attendees={a.attendees} seconds={took:.3f} "
                  f"rss_before_mb={before:.1f} peak_rss_mb={peak:.1f} "
                  f"rss_after_mb={status(pid, 'VmRSS'):.1f} "
                  f"load={os.getloadavg()[0]:.1f}", flush=True)
        deadline = time.monotonic() + 600
        while untried(ours)[0] and time.monotonic() < deadline:
            time.sleep(1)
        left, entries = untried(ours)
        time.sleep(a.idle)
        print(f"after {a.puts} PUTs, {entries - left} of {entries} queue entries tried, and "
              f"{a.idle:g} s idle: VmRSS {status(pid, 'VmRSS'):.1f} MB, peak since the last reset "
              f"{status(pid, 'VmHWM'):.1f} MB; load average {os.getloadavg()[0]:.1f}")
    finally:
        if ours:
            ours.stop()


if __name__ == "__main__":
    main()
