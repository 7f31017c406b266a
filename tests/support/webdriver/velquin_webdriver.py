"""A small WebKitWebDriver client for the page tests: a session, polling
with a deadline, page loading and a list of named checks.

Import it from a test script after putting this folder on sys.path.
"""

import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import zlib

# How long a wait for an event may take before the run counts as gone wrong:
# one setting for every such bound, set by the tests' launcher (larger in the
# instrumented trees). A test waits on the event; this only ends a wait that
# will never be answered.
PATIENCE_S = float(os.environ.get("VELQUIN_TEST_PATIENCE_S", "120"))

# The page's animations that never end, as "tag#id.class" names: an idle
# window must not keep the web process repainting.
ENDLESS_ANIMATIONS = """
return document.getAnimations()
  .filter((a) => a.playState === 'running' && a.effect.getComputedTiming().iterations === Infinity)
  .map((a) => { const t = a.effect.target; return t.tagName.toLowerCase() + '#' + t.id + '.' + t.className; });
"""


# The key of an element reference in WebDriver's replies.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    def __init__(self, status, body):
        super().__init__(f"HTTP {status}: {body}")
        self.status = status
        self.body = body


class Session:
    def __init__(self, base):
        self.base = base
        self.id = None

    def request(self, method, path, body=None, timeout=PATIENCE_S):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.code, e.read().decode(errors="replace")) from None

    def start(self, app, args):
        # "none": navigate returns at once; the tests wait for what they need.
        caps = {"capabilities": {"alwaysMatch": {
            "pageLoadStrategy": "none",
            "webkitgtk:browserOptions": {"binary": app, "args": args}}}}
        reply = self.request("POST", "/session", caps)
        self.id = reply["value"]["sessionId"]

    def cmd(self, method, path, body=None):
        return self.request(method, f"/session/{self.id}{path}", body)["value"]

    def navigate(self, url):
        return self.cmd("POST", "/url", {"url": url})

    def url(self):
        return self.cmd("GET", "/url")

    def run(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)})

    def close(self):
        if self.id:
            try:
                self.request("DELETE", f"/session/{self.id}")
            except Exception:
                pass


# The driver's screenshot waits for the web view's next frame, which an idle
# page never draws: a dot in a corner, nearly transparent, keeps frames
# coming until the picture is taken.
KEEP_PAINTING = """
const dot = document.createElement('div');
dot.id = '__velquin_painting';
dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;opacity:0.01;background:#000';
document.body.appendChild(dot);
(function paint() {
  if (!dot.isConnected) return;
  dot.style.background = dot.style.background === 'rgb(0, 0, 0)' ? '#010101' : '#000';
  requestAnimationFrame(paint);
})();
"""


def element_pixels(session, selector):
    """The element as the web view draws it: a list of (r, g, b) pixels."""
    found = session.cmd("POST", "/element", {"using": "css selector", "value": selector})
    session.run(KEEP_PAINTING)
    try:
        shot = session.cmd("GET", f"/element/{found[ELEMENT]}/screenshot")
    finally:
        session.run("document.getElementById('__velquin_painting').remove();")
    return png_pixels(base64.b64decode(shot))


def png_pixels(data):
    """The (r, g, b) pixels of an 8-bit, non-interlaced RGB or RGBA PNG."""
    expect(data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG")
    at, packed, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            packed += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    expect(depth == 8 and colour in (2, 6) and interlace == 0, f"a PNG of a kind not read here: {header}")
    step = 3 if colour == 2 else 4
    stride = width * step
    raw = zlib.decompress(packed)
    previous = bytearray(stride)
    pixels = []
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = row[i - step] if i >= step else 0
            up = previous[i]
            corner = previous[i - step] if i >= step else 0
            if kind == 1:
                row[i] = (row[i] + left) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + up) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                row[i] = (row[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        pixels.extend(tuple(row[x:x + 3]) for x in range(0, stride, step))
        previous = row
    return pixels


def held_timers(page_script):
    """A script that holds the timers `page_script` (such as "settings.js")
    starts from then on, for the test to run when it says; the driver's own
    and the other scripts' timers stay real. On the page, window.__timers
    tells the delays still pending and all those scheduled, fires every
    pending one (`fire`, answering their delays), or runs those that
    Date.now() has reached (`run_due`)."""
    return """
const timers = {next: 1e9, pending: new Map(), scheduled: []};
const realSet = window.setTimeout.bind(window);
const realClear = window.clearTimeout.bind(window);
window.setTimeout = (fn, ms, ...args) => {
  if (!String(new Error().stack).includes('/%s:')) return realSet(fn, ms, ...args);
  const id = timers.next++;
  timers.pending.set(id, {fn: () => fn(...args), ms: ms, due: Date.now() + ms});
  timers.scheduled.push(ms);
  return id;
};
window.clearTimeout = (id) => { if (!timers.pending.delete(id)) realClear(id); };
window.__timers = {
  pending: () => Array.from(timers.pending.values()).map((t) => t.ms),
  scheduled: () => timers.scheduled.slice(),
  fire: () => {
    const due = Array.from(timers.pending.values());
    timers.pending.clear();
    for (const t of due) t.fn();
    return due.map((t) => t.ms);
  },
  run_due: () => {
    for (const [id, t] of Array.from(timers.pending)) {
      if (t.due > Date.now()) continue;
      timers.pending.delete(id);
      t.fn();
    }
  },
};
""" % page_script


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# A port free_port hands out is free only at that moment: another program (a
# test beside this one) can bind it before the program meant for it does,
# which then cannot listen there. Such a launch is tried again on another port.
PORT_ATTEMPTS = 5


def _listening_sockets(port):
    """The inodes of the sockets listening on local TCP `port`, any address."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                rows = f.read().splitlines()[1:]
        except OSError:  # no IPv6 on this machine
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(fields[9])
    return inodes


def _socket_inodes_of(pid):
    inodes = set()
    folder = f"/proc/{pid}/fd"
    try:
        names = os.listdir(folder)
    except OSError:
        return inodes
    for name in names:
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:  # closed meanwhile
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def start_listening(what, start, gone=lambda: False):
    """Starts a program that listens on a free local port: `start(port)`
    launches it and returns its process. Returns (process, port) once that
    process is the one listening there. Another program holding the port,
    the process ending or `gone()` (the program said it could not listen)
    ends that try, its process stopped, and the next one takes another port."""
    for _ in range(PORT_ATTEMPTS):
        port = free_port()
        process = start(port)

        def outcome():
            if process.poll() is not None or gone():
                return "lost"
            listening = _listening_sockets(port)
            if not listening:
                return None
            return "ours" if listening & _socket_inodes_of(process.pid) else "lost"
        try:
            if wait_until(f"{what} to listen on port {port}", outcome) == "ours":
                return process, port
        except BaseException:
            stop_process(process)
            raise
        stop_process(process)
    raise RuntimeError(f"{what} found no port that stayed free in {PORT_ATTEMPTS} tries")


def stop_process(process):
    """Ends a launched program: TERM, then KILL when it outlasts the patience."""
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=PATIENCE_S)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def start_driver(driver_path, args=(), **popen):
    """WebKitWebDriver on a free local port, ready for sessions: (process,
    base address)."""
    def start(port):
        return subprocess.Popen([driver_path, f"--port={port}", "--host=127.0.0.1", *args], **popen)
    process, port = start_listening("WebKitWebDriver", start)
    base = f"http://127.0.0.1:{port}"
    try:
        wait_for_driver(base, process)
    except BaseException:
        stop_process(process)
        raise
    return process, base


def wait_until(what, fn, timeout_s=PATIENCE_S):
    """Polls a condition the app reaches on its own, with a deadline."""
    deadline = time.monotonic() + timeout_s
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def open_page(session, url, ready_js="return !!window.__VELQUIN__;"):
    """Navigates and waits until `url` has loaded and `ready_js` holds."""
    # A mark on the page being left tells it from the one arriving at the
    # same address: on a busy machine the old page can still answer, ready,
    # after the navigation was asked for.
    try:
        session.run("window.__velquinLeft = true;")
    except WebDriverError:  # no page to mark
        pass
    session.navigate(url)

    def loaded():
        try:
            return session.run("return !window.__velquinLeft && document.readyState === 'complete'"
                               " && location.href;") == url and session.run(ready_js)
        except WebDriverError:  # the old page is still unloading
            return False
    wait_until(f"{url} to load", loaded)


def wait_for_driver(base, driver):
    deadline = time.monotonic() + PATIENCE_S
    while time.monotonic() < deadline:
        if driver.poll() is not None:
            raise RuntimeError(f"WebKitWebDriver exited with {driver.returncode}")
        try:
            with urllib.request.urlopen(base + "/status", timeout=2) as resp:
                if json.loads(resp.read())["value"].get("ready"):
                    return
        except (urllib.error.URLError, ConnectionError):
            pass
        time.sleep(0.05)  # polling the driver's readiness, not timing the app
    raise RuntimeError("WebKitWebDriver did not become ready")


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, fn):
        try:
            fn()
        except Exception as e:  # report and go on with the next behaviour
            self.failed += 1
            print(f"FAIL {name}: {type(e).__name__}: {e}", flush=True)
        else:
            self.passed += 1
            print(f"ok   {name}", flush=True)


def expect(cond, message):
    if not cond:
        raise AssertionError(message)


class Driver:
    """WebKitWebDriver on a free local port with an isolated home, and one
    session on `app` in automation mode. Use as a context manager."""

    def __init__(self, app, driver="/usr/bin/WebKitWebDriver", args=("--automation",)):
        self.app = os.path.abspath(app)
        self.driver_path = driver
        self.args = list(args)
        self.home = None
        self.process = None
        self.session = None

    def __enter__(self):
        self.home = tempfile.mkdtemp(prefix="velquin-webdriver-")
        env = dict(os.environ)
        for var in ("HOME", "VELQUIN_DATA_DIR", "HF_HOME", "HF_HUB_CACHE", "XDG_CACHE_HOME",
                    "XDG_DATA_HOME", "XDG_CONFIG_HOME"):
            env[var] = os.path.join(self.home, var.lower())
            os.makedirs(env[var], exist_ok=True)
        try:
            self.process, base = start_driver(self.driver_path, env=env)
            self.session = Session(base)
            self.session.start(self.app, self.args)
            self.session.cmd("POST", "/timeouts", {"script": int(PATIENCE_S * 1000)})
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self.session

    def __exit__(self, *exc):
        if self.session:
            self.session.close()
        if self.process:
            stop_process(self.process)
        if self.home:
            shutil.rmtree(self.home, ignore_errors=True)
        return False
