#!/usr/bin/python3
"""The first-run set-up of scripts/run.sh, done as an administrator would do it: through the
server's own web console over HTTP, filling in the forms the console shows.

    first_run.py ini ROOT [2]     writes ROOT/home/ostel.conf (the second node's
                                  ROOT/node2/home/ostel.conf) when it is missing; while
                                  the node's settings database is not chosen yet, gives
                                  the file the ports of the environment again; gives a
                                  second node's older file the TLS ports it lacks
    first_run.py setup ROOT 1|2 PID
                                  waits until the server of process PID listens on the
                                  node's console port, sets up what is not set up yet,
                                  prints how to reach the node; ends at once, sending
                                  nothing, when another program holds that port. With an
                                  empty adminPassword, which admits nobody, a set-up node
                                  is not talked to: only what the files say is printed
    first_run.py road ROOT        fails with how to start over when ROOT holds the other
                                  road than OSTEL_STORAGE asks for
    first_run.py pg-port ROOT     prints the port for the PostgreSQL cluster under ROOT/pg
                                  and "fixed" when the servers' settings name it, else
                                  "free"; fails when OSTEL_PG_PORT names another port than
                                  the settings do

The set-up chooses the SQLite settings database, puts the listeners on the ports below
(SMTP and IMAP on loopback), chooses the SQLite+spool queue, adds one local domain on the
Maildir storage and a JSON user database with one mailbox user. With OSTEL_STORAGE=postgresql
the settings database, the queue and the domain are on the PostgreSQL server that run.sh
keeps under ROOT/pg (port OSTEL_PG_PORT, the password in ROOT/pg.pass), whose databases the
set-up creates first. A second node chooses the same settings database and thereby shares
everything else; its INI file gives it listener ports of its own, the TLS ones included.
Each step looks first whether it is done, so a run that was interrupted is finished by the
next one and a set-up node is left as it is. Only the INI files, the databases and the client file of the mailbox
user are made here; everything else is written by the server. Python 3 standard library
only.
"""
import html
import html.parser
import http.client
import json
import os
import re
import secrets
import shlex
import socket
import subprocess
import sys
import time
import urllib.parse

DOMAIN = "example.test"
MAILBOX = "alice@" + DOMAIN
SOURCE_NAME = "local"
# Ports of a first run, with the environment variables that change them.
PORTS = (("OSTEL_SMTP_PORT", "SMTPListenPort", 2525), ("OSTEL_IMAP_PORT", "IMAPListenPort", 1143),
         ("OSTEL_DAV_PORT", "DAVPortHTTP", 8808))
INI_PORTS = (("OSTEL_CONSOLE_PORT", "httpPort", 8888), ("OSTEL_CTL_PORT", "ctlPort", 8899))
# The TLS listeners' settings, which the first run leaves at the server's defaults; they
# listen once a certificate is in place.
TLS_PORTS = (("SMTPSListenPort", 465), ("IMAPSListenPort", 993), ("DAVPortHTTPS", 8809))
# The second node listens on the first one's ports plus this, the TLS ones included.
NODE2_OFFSET = 10
LISTEN_IP = "127.0.0.1"
# The PostgreSQL road: the cluster's superuser, made by initdb, owns one database per store.
PG_USER = "ostel"
PG_PORT = ("OSTEL_PG_PORT", 5440)
PG_DBS = {"settings": "ostel_settings", "queue": "ostel_queue", "mail": "ostel_mail"}
# What the console's error page says.
SERVER_ERROR = "ошибка сервера"


class SetupError(Exception):
    pass


def env_port(name, default):
    text = os.environ.get(name, "").strip()
    if not text:
        return default
    if not text.isdigit() or not 0 < int(text) < 65536:
        raise SetupError(f"{name}={text!r} is not a port (1-65535)")
    return int(text)


def layout(root, node=1):
    """Where a node keeps its files. The second node has a home and a data directory of its
    own under ROOT/node2; the user database, the mailbox user's login and the PostgreSQL
    cluster are the first node's, shared."""
    root = os.path.abspath(root)
    data = os.path.join(root, "data")
    own = root if node == 1 else os.path.join(root, f"node{node}")
    return {
        "root": root,
        "node": node,
        "home": os.path.join(own, "home"),
        "ini": os.path.join(own, "home", "ostel.conf"),
        "data": os.path.join(own, "data"),
        "settings": os.path.join(data, "settings"),
        "queue": os.path.join(data, "queue"),
        "mail": os.path.join(data, "mail"),
        "users": os.path.join(data, "users"),
        # The mailbox user's login for curl, beside the data and as private as the INI.
        "netrc": os.path.join(root, "mailbox.netrc"),
        # The password of the PostgreSQL cluster's user, which run.sh makes.
        "pg_pass": os.path.join(root, "pg.pass"),
    }


def postgresql():
    """Whether the stores are on PostgreSQL (OSTEL_STORAGE=postgresql) or local files."""
    storage = os.environ.get("OSTEL_STORAGE", "").strip() or "maildir"
    if storage not in ("maildir", "postgresql"):
        raise SetupError(f"OSTEL_STORAGE={storage!r} is neither maildir nor postgresql")
    return storage == "postgresql"


def settings_plugin(data_dir):
    """The plugin of the settings database that the node's cfg.gob names; None while none
    was chosen (the server writes the file with no settings database when it first starts)."""
    try:
        with open(os.path.join(data_dir, "cfg.gob")) as f:
            return (json.load(f).get("SettingsDB") or {}).get("PluginName") or None
    except (OSError, ValueError, AttributeError):
        return None


def held_road(root):
    """The road whose data ROOT holds: "postgresql" or "maildir" after the settings database
    was chosen (the node's cfg.gob names its plugin), "postgresql" once the cluster was made,
    None before either."""
    root = os.path.abspath(root)
    for home in (root, os.path.join(root, "node2")):
        plugin = settings_plugin(os.path.join(home, "data"))
        if plugin == "pgsqlSettingsDB":
            return "postgresql"
        if plugin == "sqliteSettingsDB":
            return "maildir"
    return "postgresql" if os.path.isdir(os.path.join(root, "pg")) else None


def check_road(root):
    """One data folder serves one road: a run that asks for the other one would set a node
    up beside data that it then never reads."""
    want = "postgresql" if postgresql() else "maildir"
    have = held_road(root)
    if have is not None and have != want:
        root = os.path.abspath(root)
        raise SetupError(f"{root} holds the {have} road, not the {want} one asked for: run "
                         f"with OSTEL_STORAGE={have}, or start over by moving it aside "
                         f"(mv {root} {root}.old)")


def port_number(text):
    """The port that text holds (a line of digits), None when it holds none."""
    text = (text or "").strip()
    if text.isdigit() and 0 < int(text) < 65536:
        return int(text)
    return None


def settings_pg_ports(root):
    """[(cfg.gob path, port)] of the nodes whose settings database is on the cluster under
    ROOT/pg, that is on PostgreSQL at 127.0.0.1: the port the servers connect to."""
    root = os.path.abspath(root)
    found = []
    for home in (root, os.path.join(root, "node2")):
        path = os.path.join(home, "data", "cfg.gob")
        try:
            with open(path) as f:
                db = json.load(f).get("SettingsDB") or {}
            params = db.get("Params") or {}
            if (db.get("PluginName") == "pgsqlSettingsDB"
                    and params.get("Host", "").strip() in ("127.0.0.1", "localhost")):
                port = port_number(params.get("Port"))
                if port:
                    found.append((path, port))
        except (OSError, ValueError, AttributeError):
            continue
    return found


def served_pg_port(root):
    """(port, file) the cluster under ROOT/pg served on last, None when it never did. While it
    runs, and after it crashed, postmaster.pid names the port; after it stopped,
    postmaster.opts holds the options of its last start, which PostgreSQL writes only once
    it listens."""
    data = os.path.join(os.path.abspath(root), "pg", "data")
    pid_file = os.path.join(data, "postmaster.pid")
    try:
        with open(pid_file) as f:
            lines = f.read().splitlines()
        if len(lines) > 3 and port_number(lines[3]):
            return port_number(lines[3]), pid_file
    except OSError:
        pass
    opts_file = os.path.join(data, "postmaster.opts")
    try:
        with open(opts_file) as f:
            args = shlex.split(f.read())
    except (OSError, ValueError):
        return None
    port = None
    for i, arg in enumerate(args):
        nxt = args[i + 1] if i + 1 < len(args) else ""
        if arg in ("-p", "--port"):
            port = port_number(nxt) or port
        elif arg.startswith("--port="):
            port = port_number(arg[len("--port="):]) or port
        elif arg.startswith("-p") and arg[2:].isdigit():
            port = port_number(arg[2:]) or port
        elif arg == "-c" and nxt.startswith("port="):
            port = port_number(nxt[len("port="):]) or port
        elif arg.startswith("-cport="):
            port = port_number(arg[len("-cport="):]) or port
    if port is None:
        # Started without a port option: the configuration's, else PostgreSQL's own.
        port = 5432
        for name in ("postgresql.conf", "postgresql.auto.conf"):
            try:
                with open(os.path.join(data, name)) as f:
                    for line in f:
                        m = re.match(r"\s*port\s*=?\s*'?(\d+)'?\s*(#.*)?$", line)
                        if m and port_number(m.group(1)):
                            port = int(m.group(1))
            except OSError:
                pass
    return port, opts_file


def pg_port(root):
    """The port for the cluster under ROOT/pg on this run and whether the servers' settings
    name it. Once the set-up chose the settings database, its connection names the port
    (and the queue's and the mail's, kept in it, name the same): the cluster must listen
    there, whatever OSTEL_PG_PORT or ROOT/pg/port say. Before that nothing depends on the
    port: OSTEL_PG_PORT, else the port the cluster last served on (ROOT/pg/port, else the
    cluster's own files), else the default. ROOT/pg/port is rewritten by run.sh once the
    cluster serves on the port chosen here."""
    root = os.path.abspath(root)
    pg = os.path.join(root, "pg")
    kept_file = os.path.join(pg, "port")
    try:
        with open(kept_file) as f:
            kept_text = f.read()
    except FileNotFoundError:
        kept_text = None
    kept = port_number(kept_text)
    if kept_text is None:
        kept_said = f"{kept_file} is missing"
    elif not kept_text.strip():
        kept_said = f"{kept_file} is empty"
    elif kept is None:
        kept_said = f"{kept_file} holds {kept_text.strip()[:40]!r}, which is not a port"
    else:
        kept_said = f"{kept_file} names port {kept}"
    asked = env_port(*PG_PORT) if os.environ.get(PG_PORT[0], "").strip() else None
    named = settings_pg_ports(root)
    if len({port for _, port in named}) > 1:
        raise SetupError("the nodes share the PostgreSQL cluster in " + pg + " but their "
                         "settings name different ports: " +
                         ", ".join(f"{port} ({path})" for path, port in named) +
                         "; mend the file that names the wrong one")
    if named:
        where, port = named[0]
        if asked is not None and asked != port:
            raise SetupError(f"the PostgreSQL cluster in {pg} listens on port {port} when it "
                             f"runs: the server's settings name that port ({where}); run "
                             f"without OSTEL_PG_PORT (or with OSTEL_PG_PORT={port})")
        if kept != port:
            print(f"ostelsrv: {kept_said}; the cluster starts on port {port}, which the "
                  f"server's settings name ({where}), and the file keeps it from now on",
                  file=sys.stderr, flush=True)
        return port, True
    if asked is not None:
        return asked, False
    if kept is not None:
        return kept, False
    served = served_pg_port(root)
    if served:
        port, where = served
        print(f"ostelsrv: {kept_said}; the cluster starts on port {port}, the one it "
              f"served on last ({where}), and the file keeps it from now on",
              file=sys.stderr, flush=True)
        return port, False
    return PG_PORT[1], False


def node_ports(env, default, node):
    return env_port(env, default) + (NODE2_OFFSET if node == 2 else 0)


def free_port_pair():
    """A free loopback port whose second node's counterpart is free too (for tests and
    benchmarks that run two nodes on free ports)."""
    while True:
        with socket.socket() as s:
            s.bind((LISTEN_IP, 0))
            port = s.getsockname()[1]
        if port + NODE2_OFFSET < 65536:
            try:
                with socket.socket() as s:
                    s.bind((LISTEN_IP, port + NODE2_OFFSET))
                return port
            except OSError:
                pass


def write_private(path, text):
    """Creates path 0600 with text; never replaces a file that exists."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def write_ini(paths):
    node = paths["node"]
    if os.path.exists(paths["ini"]):
        if settings_plugin(paths["data"]) is None:
            renew_ports(paths)
        if node == 2:
            add_tls_ports(paths["ini"])
        return
    http_port, ctl_port = (node_ports(env, default, node) for env, _, default in INI_PORTS)
    # The server's own default file, with the data directory in var/ and an administrator
    # password of its own (an empty one admits nobody).
    text = f"""[global]
dataDir = {paths['data']}

[Log]
debug = false

[WEB]
adminPassword = {secrets.token_hex(16)}
httpPort = {http_port}
httpsPort = {9999 + (NODE2_OFFSET if node == 2 else 0)}
ctlPort = {ctl_port}
"""
    if node == 2:
        # The listener ports are settings both nodes share: this node's own replace them,
        # so that neither node claims a port of the other, with TLS on or off.
        text += "\n[Ports]\n" + "".join(
            [f"{key} = {node_ports(env, default, node)}\n" for env, key, default in PORTS]
            + [f"{key} = {port + NODE2_OFFSET}\n" for key, port in TLS_PORTS])
    write_private(paths["ini"], text)


def renew_ports(paths):
    """A node whose first run ended before it chose the settings database takes the ports of
    its INI file from the environment again, as that run did: the console's and the control
    service's, and a second node's listener ports in [Ports]. The rest of the file, its
    adminPassword among it, stays as it is."""
    node, path = paths["node"], paths["ini"]
    want = {("web", key.lower()): node_ports(env, default, node)
            for env, key, default in INI_PORTS}
    if node == 2:
        want.update({("ports", key.lower()): node_ports(env, default, node)
                     for env, key, default in PORTS})
    with open(path) as f:
        lines = f.readlines()
    section, changed = "", []
    for i, line in enumerate(lines):
        text = line.strip()
        if text.startswith("[") and text.endswith("]"):
            section = text[1:-1].strip().lower()
        elif "=" in text and not text.startswith((";", "#")):
            key, value = (part.strip() for part in text.split("=", 1))
            port = want.get((section, key.lower()))
            if port is not None and value != str(port):
                lines[i] = f"{key} = {port}\n"
                changed.append(lines[i].strip())
    if not changed:
        return
    new = path + ".new"
    try:
        os.remove(new)
    except FileNotFoundError:
        pass
    write_private(new, "".join(lines))
    os.replace(new, path)
    print(f"{node_name(paths)}: {', '.join(changed)} in {path}, from the environment (the "
          f"node is not set up yet)", flush=True)


def add_tls_ports(path):
    """Gives a second node's INI file written before its TLS ports were in it the ones it
    lacks, in a [Ports] section of their own at the end (the server reads a section given
    twice as one, the first value of a key winning), so that with TLS on the node does not
    claim the first node's."""
    have = read_ini(path)
    missing = [(key, port + NODE2_OFFSET) for key, port in TLS_PORTS
               if ("ports", key.lower()) not in have]
    if not missing:
        return
    with open(path, "a") as f:
        f.write("\n[Ports]\n" + "".join(f"{key} = {port}\n" for key, port in missing))
    print(f"ostelsrv node 2: {', '.join(f'{k} = {p}' for k, p in missing)} added to [Ports] "
          f"of {path}", flush=True)


def read_ini(path):
    section, values = "", {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1].strip().lower()
            elif "=" in line and not line.startswith((";", "#")):
                key, value = line.split("=", 1)
                values[(section, key.strip().lower())] = value.strip()
    return values


# --- the console, as a browser sees it --------------------------------------------------------

class Forms(html.parser.HTMLParser):
    """The forms of a page: for each, its named fields in page order (a select gives its
    selected option, a textarea its text)."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.forms = []
        self._form = None
        self._textarea = None
        self._select = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self._form = []
            self.forms.append(self._form)
        elif self._form is None:
            return
        elif tag == "input" and a.get("name") and a.get("type") not in ("submit", "checkbox"):
            self._form.append([a["name"], a.get("value") or ""])
        elif tag == "textarea" and a.get("name"):
            self._textarea = [a["name"], ""]
            self._form.append(self._textarea)
        elif tag == "select" and a.get("name"):
            self._select = [a["name"], None]
            self._form.append(self._select)
        elif tag == "option" and self._select is not None:
            if self._select[1] is None or "selected" in a:
                self._select[1] = a.get("value") or ""

    def handle_data(self, data):
        if self._textarea is not None:
            self._textarea[1] += data

    def handle_endtag(self, tag):
        if tag == "form":
            self._form = None
        elif tag == "textarea":
            self._textarea = None
        elif tag == "select":
            self._select = None

    def with_field(self, name, value=None):
        """The fields of the first form that has the field name (with that value)."""
        for form in self.forms:
            if any(k == name and (value is None or v == value) for k, v in form):
                return {k: v for k, v in form}
        return None


class PortTaken(SetupError):
    """Another program than the server listens on the console's port."""

    def __init__(self, address):
        super().__init__(f"{address} is taken by another program")
        self.address = address


def tcp_listeners(port):
    """The listening TCP sockets on port in this network namespace, from the kernel's tables
    (state 0A): {socket inode: "address:port"}."""
    found = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except FileNotFoundError:  # a kernel without IPv6
            continue
        for row in rows:
            fields = row.split()
            address, _, hex_port = fields[1].partition(":")
            if fields[3] == "0A" and int(hex_port, 16) == port:
                found[int(fields[9])] = f"{address_text(address)}:{port}"
    return found


def address_text(hex_address):
    """An address as the kernel's tables show it: 32-bit words in host byte order."""
    raw = bytes.fromhex(hex_address)
    if sys.byteorder == "little":
        raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
    if len(raw) == 4:
        return socket.inet_ntop(socket.AF_INET, raw)
    return "[" + socket.inet_ntop(socket.AF_INET6, raw) + "]"


def socket_inodes(pid):
    """The inodes of the sockets that process pid holds open (none once it has ended)."""
    fd_dir = f"/proc/{pid}/fd"
    try:
        names = os.listdir(fd_dir)
    except FileNotFoundError:
        return set()
    except PermissionError:
        raise SetupError(f"the sockets of the server (pid {pid}) cannot be seen from here")
    inodes = set()
    for name in names:
        try:
            link = os.readlink(os.path.join(fd_dir, name))
        except OSError:  # closed meanwhile
            continue
        if link.startswith("socket:["):
            inodes.add(int(link[len("socket:["):-1]))
    return inodes


def running(pid):
    """Whether process pid runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


class ServerConnection(http.client.HTTPConnection):
    """A connection to the console that is opened only while the server's own process is
    what listens on its port: the login carries the administrator password."""

    def __init__(self, console):
        super().__init__("127.0.0.1", console.port, timeout=30)
        self.console = console

    def connect(self):
        if not self.console.listening():
            raise SetupError(f"the console stopped listening on port {self.port}")
        super().connect()


class Console:
    """The console of the server that runs as process server_pid. Nothing is sent to the
    port unless that process listens on it and no other one does."""

    def __init__(self, port, password, server_pid):
        self.port = port
        self.password = password
        self.server_pid = server_pid
        self.cookie = None
        self.conn = None

    def _connect(self):
        self.conn = ServerConnection(self)

    def listening(self):
        """Whether the server listens on the console's port; raises PortTaken when another
        program does. The tables are read between two looks at the server's sockets, and a
        listener of another program is looked at again a moment later: a pass of the server
        that closes or opens its console meanwhile is not taken for another program."""
        for attempt in range(2):
            before = socket_inodes(self.server_pid)
            found = tcp_listeners(self.port)
            ours = before | socket_inodes(self.server_pid)
            foreign = sorted(address for inode, address in found.items() if inode not in ours)
            if not foreign:
                return bool(found)
            if attempt == 0:
                time.sleep(0.2)
        raise PortTaken(foreign[0])

    def wait_up(self, timeout=180.0):
        deadline = time.time() + timeout
        while not self.listening():
            if not running(self.server_pid):
                raise SetupError(f"the server (pid {self.server_pid}) ended before its console "
                                 f"listened on port {self.port}")
            if time.time() > deadline:
                raise SetupError(f"the console does not answer on port {self.port}")
            time.sleep(0.1)

    def request(self, path, form):
        if self.conn is None:
            self._connect()
        headers = {"Content-Type": "application/x-www-form-urlencoded",
                   "Origin": f"http://127.0.0.1:{self.port}"}
        if self.cookie:
            headers["Cookie"] = "ostelCtlSession=" + self.cookie
        self.conn.request("POST", path, body=urllib.parse.urlencode(form), headers=headers)
        r = self.conn.getresponse()
        body = r.read().decode("utf-8", "replace")
        cookie = r.getheader("Set-Cookie") or ""
        if cookie.startswith("ostelCtlSession="):
            self.cookie = cookie.split(";", 1)[0].split("=", 1)[1]
        return r.status, r.getheader("Location"), body

    def login(self):
        status, _, _ = self.request("/login", {"username": "admin", "password": self.password,
                                               "rurl": "/"})
        if status != 303 or not self.cookie:
            raise SetupError("the console refuses the adminPassword of the INI file")

    def ctl(self, form):
        status, location, body = self.request("/ctl", form)
        if status == 303 and location == "/login":
            self.login()
            status, location, body = self.request("/ctl", form)
        if status != 200:
            raise SetupError(f"the console answers {status} to {form.get('action')}")
        return body

    def ctl_ok(self, form, expect):
        """Posts form and returns the page, which must show expect; an error box or any
        other page ends the set-up with what the console said."""
        body = self.ctl(form)
        if expect not in body:
            raise SetupError(f"{form.get('action')} {form.get('sub_action', '')}: "
                             f"{alert_text(body) or 'unexpected page'}")
        return body

    def save(self, form):
        """Posts a form that saves; the console's error box or error page ends the set-up."""
        body = self.ctl(form)
        if "alert-danger" in body or SERVER_ERROR in body:
            raise SetupError(f"{form.get('action')}: {alert_text(body) or SERVER_ERROR}")
        return body

    def wait_restart(self, timeout=180.0):
        """A save that restarts the server: the pass that answered closes its connections
        when it ends; the next pass opens the console again. An answer that closed the
        connection itself (Connection: close) came from a pass already ending."""
        sock = self.conn.sock
        if sock is not None:
            sock.settimeout(timeout)
            try:
                while sock.recv(4096):
                    pass
            except OSError:
                pass
        self.conn.close()
        self.conn = None
        self.wait_up(timeout)


def alert_text(body):
    m = re.search(r'class="alert alert-danger"[^>]*>(.*?)</div>', body, re.S)
    if not m:
        m = re.search(r"<title>(.*?)</title>", body, re.S)
    return re.sub(r"<[^>]+>", " ", m.group(1)).strip() if m else ""


def in_cell(text, body):
    """Whether a table cell of the page holds just text."""
    return re.search(r"<td>\s*" + re.escape(html.escape(text)) + r"\s*</td>", body) is not None


def fill(forms, key, value, **fields):
    """The fields of the form on the page that has key=value, with fields changed."""
    form = forms.with_field(key, value)
    if form is None:
        raise SetupError(f"the console shows no form with {key}={value}")
    form.update({k: str(v) for k, v in fields.items()})
    return form


# --- the steps --------------------------------------------------------------------------------

def pg_login(paths):
    """The connection fields of the PostgreSQL forms; None on the local-file road."""
    if not postgresql():
        return None
    with open(paths["pg_pass"]) as f:
        password = f.read().strip()
    return {"Host": LISTEN_IP, "Port": env_port(*PG_PORT), "User": PG_USER, "Pass": password}


def databases(pg):
    """Creates the databases of the stores that the cluster lacks, as the administrator does
    before choosing them on the console (the plugins make tables, not databases)."""
    env = dict(os.environ, PGPASSWORD=pg["Pass"], PGCONNECT_TIMEOUT="10")
    base = ["psql", "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", "-h", pg["Host"],
            "-p", str(pg["Port"]), "-U", pg["User"], "-d", "postgres"]
    r = subprocess.run(base + ["-c", "select datname from pg_database"], env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise SetupError(f"PostgreSQL on port {pg['Port']}: {r.stderr.strip()}")
    have = set(r.stdout.split())
    for name in PG_DBS.values():
        if name not in have:
            r = subprocess.run(base + ["-c", f'create database "{name}"'], env=env,
                               capture_output=True, text=True)
            if r.returncode != 0:
                raise SetupError(f"create database {name}: {r.stderr.strip()}")


def settings_db(console, paths, pg):
    body = console.ctl({"action": "settingsdb"})
    if "settingsdb_type" not in body:
        return False
    if pg:
        kind, fields = "pgsqlSettingsDB", dict(pg, Db=PG_DBS["settings"])
    else:
        # The folder is the administrator's to make: the plugin opens its database file
        # there and does not make folders.
        os.makedirs(paths["settings"], mode=0o700, exist_ok=True)
        kind, fields = "sqliteSettingsDB", {"DatabaseDir": paths["settings"]}
    page = Forms(console.ctl({"action": "edit_settingsdb", "new": "true",
                              "settingsdb_type": kind}))
    console.save(fill(page, "action", "save_settingsdb", **fields))
    console.wait_restart()
    if "settingsdb_type" in console.ctl({"action": "settingsdb"}):
        raise SetupError("the settings database was not taken")
    return True


def queue_chosen(console):
    return "smtp_queue_type" not in console.ctl({"action": "smtp_queue"})


def update_settings(console, **fields):
    """Saves the main settings page with fields changed; the server restarts."""
    page = Forms(console.ctl({"action": "settings"}))
    console.save(fill(page, "action", "update_settings", **fields))
    console.wait_restart()


def listeners(console, ports):
    update_settings(console, SMTPListenIP=LISTEN_IP, IMAPListenIP=LISTEN_IP,
                    **{key: port for _, key, port in ports})


def queue(console, paths, pg):
    kind, fields = (("pgsqlSmtpQueue", dict(pg, Db=PG_DBS["queue"])) if pg else
                    ("sqliteFilesSmtpQueue", {"SMTPQueueDir": paths["queue"]}))
    page = Forms(console.ctl({"action": "edit_smtp_queue", "new": "true", "queue_type": kind}))
    console.save(fill(page, "action", "save_smtp_queue", **fields))
    console.wait_restart()
    if not queue_chosen(console):
        raise SetupError("the queue store was not taken")


def storage(console, paths, pg):
    if f"<b>{DOMAIN}</b>" in console.ctl({"action": "mail_storages"}):
        return
    kind, fields = (("pgStorage", dict(pg, MboxesDb=PG_DBS["mail"])) if pg else
                    ("maildirStorage", {"MailDirRoot": paths["mail"]}))
    page = Forms(console.ctl({"action": "edit_mail_storage", "idx": "0", "storage_type": kind}))
    form = fill(page, "action", "add_mail_storage_settings", mail_domain=DOMAIN, **fields)
    console.ctl_ok(form, f"<b>{DOMAIN}</b>")


def source_id(console):
    """The id of the user-database source of the set-up, None while there is none."""
    page = Forms(console.ctl({"action": "userdb_providers"}))
    for form in page.forms:
        f = dict(form)
        if f.get("action") == "userdb_ctl" and f.get("PluginName") == "jsonFileUserDB":
            return f.get("SourceID")
    return None


def source(console, paths):
    sid = source_id(console)
    if sid:
        return sid
    page = Forms(console.ctl({"action": "edit_userdb_provider", "idx": "0",
                              "provider_type": "jsonFileUserDB"}))
    form = fill(page, "action", "add_usedb_provider_settings", name=SOURCE_NAME,
                mail_domain=DOMAIN, Dir=paths["users"])
    console.save(form)
    sid = source_id(console)
    if not sid:
        raise SetupError("the user database was not added")
    return sid


def mailbox_password(paths):
    """The mailbox user's password, kept for curl in a netrc file (0600); made on first use."""
    if not os.path.exists(paths["netrc"]):
        write_private(paths["netrc"], f"machine 127.0.0.1 login {MAILBOX} "
                                      f"password {secrets.token_hex(8)}\n")
    with open(paths["netrc"]) as f:
        words = f.read().split()
    return words[words.index("password") + 1]


def add_user(console, sid, address, password, name):
    """Adds a user to the JSON user database sid unless it is there; whether it was added."""
    ctl = {"action": "userdb_ctl", "PluginName": "jsonFileUserDB", "SourceID": sid}
    if in_cell(address, console.ctl_ok(dict(ctl, sub_action="user_list"), 'value="add_user"')):
        return False
    page = Forms(console.ctl(dict(ctl, sub_action="add_user")))
    form = fill(page, "sub_action", "save_new_user", displayName=name, email=address,
                password=password, passVerify=password)
    if not in_cell(address, console.save(form)):
        raise SetupError(f"the user {address} was not added")
    return True


def node_name(paths):
    return "ostelsrv" if paths["node"] == 1 else f"ostelsrv node {paths['node']}"


def admin_password(paths):
    return read_ini(paths["ini"]).get(("web", "adminpassword"), "")


def taken(paths, e):
    """What to do when another program holds the console's port: before the node chose its
    settings database the port comes from the environment (see renew_ports), after it from
    the INI file alone."""
    text = (f"{e.address} is taken by another program, so the console of {node_name(paths)} "
            f"cannot listen there; nothing was sent to it. ")
    if settings_plugin(paths["data"]):
        text += f"Give the console a free port in httpPort of {paths['ini']} and run again"
    else:
        text += ("Run again with the environment variable OSTEL_CONSOLE_PORT set to a free "
                 "port for the console")
        if paths["node"] > 1:
            text += f" (node {paths['node']} takes that port plus {NODE2_OFFSET})"
    return SetupError(text)


def setup(paths, server_pid):
    """Sets up what is not set up yet through the console of the server that runs as process
    server_pid; returns the logged-in console, the id of the JSON user database, the mailbox
    user's password when this run added the user, and whether this run set the node up."""
    check_road(paths["root"])
    ini = read_ini(paths["ini"])
    admin = ini.get(("web", "adminpassword"), "")
    if not admin:
        raise SetupError(f"the set-up needs an adminPassword in {paths['ini']} (an empty one "
                         f"admits nobody to the console): set one there and run again")
    console = Console(int(ini.get(("web", "httpport")) or 8888), admin, server_pid)
    pg = pg_login(paths)
    if pg:
        databases(pg)
    try:
        console.wait_up()
        console.login()
        ports = tuple((env, key, env_port(env, default)) for env, key, default in PORTS)
        fresh = settings_db(console, paths, pg)
        # A second node joins a settings database that the first one has set up.
        if (fresh and paths["node"] == 1) or not queue_chosen(console):
            listeners(console, ports)
            queue(console, paths, pg)
        storage(console, paths, pg)
        sid = source(console, paths)
        password = mailbox_password(paths)
        added = add_user(console, sid, MAILBOX, password, "Alice")
    except PortTaken as e:
        raise taken(paths, e) from None
    return console, sid, password if added else None, added or (fresh and paths["node"] > 1)


def report_closed(paths, server_pid):
    """Prints how to reach a set-up node whose empty adminPassword keeps everybody out of the
    console, as far as the files show it, once the server listens there (nothing is sent to
    the port)."""
    ini = paths["ini"]
    values = read_ini(ini)
    try:
        Console(int(values.get(("web", "httpport")) or 8888), "", server_pid).wait_up()
    except PortTaken as e:
        raise taken(paths, e) from None
    name = node_name(paths)
    lines = [f"{name} is set up: INI file {ini}, data in {paths['data']}",
             f"{name}: the console is on http://127.0.0.1:"
             f"{values.get(('web', 'httpport')) or 8888}/; its empty adminPassword admits "
             f"nobody (set one in {ini} and start again to log in)"]
    # The second node's listener ports are its own, in its INI file; the first node's are
    # on the console.
    ports = [values.get(("ports", key.lower())) for _, key, _ in PORTS]
    if all(ports):
        lines.append(f"{name}: SMTP on port {ports[0]}, IMAP on port {ports[1]}, "
                     f"DAV on http://127.0.0.1:{ports[2]}/")
    if os.path.exists(paths["netrc"]):
        lines.append(f"{name}: mailbox user {MAILBOX}, its password is in {paths['netrc']}")
    else:
        lines.append(f"{name}: the mailbox user {MAILBOX} is not made yet; the set-up makes "
                     f"it once the console admits an adminPassword")
    print("\n".join(lines), flush=True)


def report(paths, console, password, first):
    """Prints how to reach the node; the administrator password only on the run that set
    the node up (first), the mailbox user's only on the run that added the user."""
    page = Forms(console.ctl({"action": "settings"}))
    form = page.with_field("action", "update_settings") or {}
    ini = paths["ini"]
    values = read_ini(ini)
    # The second node's listener ports are its own, in its INI file.
    for _, key, _ in PORTS:
        form[key] = values.get(("ports", key.lower()), form.get(key))
    node = paths["node"]
    who = "ostelsrv" if node == 1 else f"ostelsrv node {node}"
    lines = [f"{who} is set up: INI file {ini}, data in {paths['data']}"]
    lines.append(f"{who}: the console listens on http://127.0.0.1:{console.port}/")
    if first:
        admin = values.get(("web", "adminpassword"), "")
        lines.append(f"{who}: log in as admin with the password {admin} (adminPassword in {ini})")
    else:
        lines.append(f"{who}: log in as admin with the adminPassword in {ini}")
    lines.append(f"{who}: SMTP on {form.get('SMTPListenIP')}:{form.get('SMTPListenPort')}, "
                 f"IMAP on {form.get('IMAPListenIP')}:{form.get('IMAPListenPort')}, "
                 f"DAV on http://127.0.0.1:{form.get('DAVPortHTTP')}/")
    if password is not None:
        lines.append(f"{who}: mailbox user {MAILBOX} with the password {password} "
                     f"(also in {paths['netrc']})")
    else:
        lines.append(f"{who}: mailbox user {MAILBOX}, its password is in {paths['netrc']}")
    print("\n".join(lines), flush=True)


def main(argv):
    what = argv[1] if len(argv) > 1 else None
    if not ((what in ("ini", "road") and len(argv) in (3, 4) and argv[3:] in ([], ["1"], ["2"]))
            or (what == "pg-port" and len(argv) == 3)
            or (what == "setup" and len(argv) == 5 and argv[3] in ("1", "2")
                and argv[4].isdigit())):
        print(__doc__, file=sys.stderr)
        return 2
    paths = layout(argv[2], int(argv[3]) if len(argv) >= 4 else 1)
    try:
        if what == "road":
            check_road(paths["root"])
        elif what == "pg-port":
            port, fixed = pg_port(paths["root"])
            print(port, "fixed" if fixed else "free")
        elif what == "ini":
            write_ini(paths)
        elif not admin_password(paths) and settings_plugin(paths["data"]):
            # Nothing to set up, and nobody to log in as: the node runs without the console.
            check_road(paths["root"])
            report_closed(paths, int(argv[4]))
        else:
            console, _, password, first = setup(paths, int(argv[4]))
            report(paths, console, password, first)
    except SetupError as e:
        print(f"{'ostelsrv' if what in ('road', 'pg-port') else 'first run'}: {e}",
              file=sys.stderr)
        return 1
    except (OSError, http.client.HTTPException) as e:
        print(f"first run: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
