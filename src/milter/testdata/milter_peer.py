"""A scripted milter for the client's tests: python3 milter_peer.py PORT MODE LOG.
It writes what it saw to LOG, one line per callback, and answers as MODE says."""
import sys

import Milter

PORT, MODE, LOG = int(sys.argv[1]), sys.argv[2], sys.argv[3]


def log(*parts):
    with open(LOG, "a") as f:
        f.write(" ".join(str(p) for p in parts) + "\n")


class Peer(Milter.Base):
    def envfrom(self, f, *rest):
        log("mail", f)
        return Milter.CONTINUE

    def envrcpt(self, to, *rest):
        log("rcpt", to)
        return Milter.REJECT if MODE == "rcptreject" else Milter.CONTINUE

    def header(self, name, value):
        log("header", name, repr(value))
        return Milter.CONTINUE

    def eoh(self):
        log("eoh")
        return Milter.CONTINUE

    def body(self, chunk):
        log("body", repr(chunk))
        return Milter.CONTINUE

    def eom(self):
        log("eom")
        if MODE == "addheader":
            self.addheader("X-Scanned", "clean")
        elif MODE == "chgheader":
            self.chgheader("Received", 2, "by filter")
        elif MODE == "replbody":
            self.replacebody(b"new body\r\n")
        elif MODE == "addrcpt":
            self.addrcpt("<extra@example.test>")
        elif MODE == "silent":
            import time
            time.sleep(30)
        return {"reject": Milter.REJECT, "tempfail": Milter.TEMPFAIL,
                "continue": Milter.CONTINUE, "discard": Milter.DISCARD}.get(MODE, Milter.ACCEPT)


Milter.factory = Peer
Milter.set_flags(Milter.ADDHDRS | Milter.CHGHDRS | Milter.CHGBODY | Milter.ADDRCPT)
log("ready")
Milter.runmilter("peer", "inet:%d@127.0.0.1" % PORT, 60)
