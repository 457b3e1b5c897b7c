"""A headless Chromium driven through the DevTools protocol over --remote-debugging-pipe
(JSON messages separated by NUL bytes on file descriptors 3 and 4), with the standard
library only."""
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

from harness import DEADLINE

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
FLAGS = ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync")


class CdpError(Exception):
    pass


class Browser:
    def __init__(self, wrapper=()):
        """wrapper: a command prefix, e.g. nsenter into a server's network namespace."""
        self._profile = tempfile.TemporaryDirectory(prefix="ostel-chromium-")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        def child_fds():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.proc = subprocess.Popen(
            [*wrapper, CHROMIUM, *FLAGS, f"--user-data-dir={self._profile.name}",
             "--remote-debugging-pipe", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(3, 4), preexec_fn=child_fds)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buf = b""
        self._next_id = 0
        self.events = []
        self.session = None
        # confirm() and alert() block the page (and a Runtime.evaluate that clicked): the read
        # loop answers each dialog at once with accept_dialogs and keeps its question.
        self.accept_dialogs = True
        self.dialogs = []
        self._dialog_id = 1_000_000

    def close(self):
        try:
            self.send("Browser.close", session=False)
        except (CdpError, OSError):
            pass
        try:
            self.proc.wait(DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(DEADLINE)
        os.close(self._to_browser)
        os.close(self._from_browser)
        self._profile.cleanup()

    def _read_message(self, deadline):
        while b"\0" not in self._buf:
            left = deadline - time.time()
            if left <= 0:
                raise CdpError("timed out waiting for the browser")
            ready, _, _ = select.select([self._from_browser], [], [], left)
            if not ready:
                continue
            chunk = os.read(self._from_browser, 65536)
            if not chunk:
                raise CdpError("the browser went away")
            self._buf += chunk
        raw, self._buf = self._buf.split(b"\0", 1)
        m = json.loads(raw)
        if m.get("method") == "Page.javascriptDialogOpening":
            self.dialogs.append(m.get("params", {}).get("message", ""))
            # Its own id space, so the answer never passes for the reply that send() awaits.
            self._dialog_id += 1
            answer = {"id": self._dialog_id, "method": "Page.handleJavaScriptDialog",
                      "params": {"accept": self.accept_dialogs}}
            if m.get("sessionId"):
                answer["sessionId"] = m["sessionId"]
            os.write(self._to_browser, json.dumps(answer).encode() + b"\0")
        return m

    def send(self, method, params=None, session=True, timeout=DEADLINE):
        self._next_id += 1
        msg = {"id": self._next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self._to_browser, json.dumps(msg).encode() + b"\0")
        deadline = time.time() + timeout
        while True:
            m = self._read_message(deadline)
            if m.get("id") == self._next_id:
                if "error" in m:
                    raise CdpError(f"{method}: {m['error']}")
                return m.get("result", {})
            self.events.append(m)

    def wait_event(self, method, timeout=DEADLINE):
        deadline = time.time() + timeout
        while True:
            for i, m in enumerate(self.events):
                if m.get("method") == method:
                    del self.events[i]
                    return m.get("params", {})
            self.events.append(self._read_message(deadline))

    def wait_dialogs(self, count, timeout=DEADLINE):
        """Waits until count dialogs have been answered since the list was last cleared: a
        click that asks a question may return before the question comes."""
        deadline = time.time() + timeout
        while len(self.dialogs) < count:
            self.events.append(self._read_message(deadline))
        return self.dialogs

    def attach_page(self):
        targets = self.send("Target.getTargets", session=False)["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.send("Target.attachToTarget",
                                 {"targetId": page["targetId"], "flatten": True},
                                 session=False)["sessionId"]
        self.send("Page.enable")
        self.send("Runtime.enable")

    def navigate(self, url):
        self.events.clear()
        self.send("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired")

    def evaluate(self, expression):
        r = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in r:
            raise CdpError(f"{expression}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def click_and_wait_load(self, expression):
        """Runs expression (which clicks something that navigates) and waits for the load."""
        self.events.clear()
        self.evaluate(expression)
        self.wait_event("Page.loadEventFired")
