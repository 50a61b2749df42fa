"""The desktop window under Xvfb: page scheme, window, bridge, close confirmation, signals,
single instance, restart and tray, driven over the DevTools protocol of the test program.

Usage: desktop_test.py PELORIN_DESKTOP_INSPECTABLE  (under xvfb-run, in a private network
namespace: the engine's default ports and the DevTools port are then ours alone)
"""
import json
import os
import socket
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
import zlib

import yaml

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from cdp import DevTools, page_target  # noqa: E402
from user import User  # noqa: E402

PROGRAM = None
BRIDGE = pathlib.Path(__file__).resolve().parents[2] / "ui" / "bridge"
# Each program gets ports of its own: a port whose program has ended stays in TIME_WAIT for a
# while. A restarted program takes the next port of its predecessor's list.
_next_port = [9300]


def inspect_ports():
    first = _next_port[0]
    _next_port[0] += 3
    return [first, first + 1, first + 2]
API = "http://127.0.0.1:7888"
ARTIFACTS = pathlib.Path(os.environ.get("PELORIN_TEST_ARTIFACTS", tempfile.gettempdir()))


def wait_until(condition, what, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def engine_live(api=API):
    try:
        with urllib.request.urlopen(api + "/livez", timeout=1) as answer:
            return answer.status == 200
    except OSError:
        return False


def pelorin_windows():
    """How many top-level windows titled "Pelorin" the display shows."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    return sum(1 for line in tree.splitlines() if '"Pelorin": ("' in line)


class Desktop:
    """One pelorin-desktop process with its own home, its output collected line by line."""

    def __init__(self, home=None, env=None):
        self.home = home or pathlib.Path(tempfile.mkdtemp(prefix="pelorin-desktop-"))
        runtime = self.home / "run"
        runtime.mkdir(mode=0o700, exist_ok=True)
        self.ports = inspect_ports()
        self.env = dict(os.environ, HOME=str(self.home), XDG_CONFIG_HOME=str(self.home / ".config"),
                        XDG_DATA_HOME=str(self.home / ".local/share"), XDG_RUNTIME_DIR=str(runtime),
                        QTWEBENGINE_DISABLE_SANDBOX="1", PELORIN_TEST_INSPECT_PORT=",".join(map(str, self.ports)),
                        # The page's whole console in the output, not only its warnings.
                        QT_LOGGING_RULES="js.info=true;js.debug=true", **(env or {}))
        self.lines = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen([PROGRAM], env=self.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.collector = threading.Thread(target=self._collect, daemon=True)
        self.collector.start()
        self.devtools = None

    def _collect(self):
        for raw in self.process.stdout:
            with self.changed:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.changed.notify_all()

    def wait_line(self, text, seconds=30, after=0):
        deadline = time.monotonic() + seconds
        with self.changed:
            while True:
                for index, line in enumerate(self.lines[after:], start=after):
                    if text in line:
                        return index, line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line with {text!r}; output:\n" + "\n".join(self.lines[-40:]))
                self.changed.wait(left)

    def drive(self, command, reply):
        start = len(self.lines)
        self.process.stdin.write((command + "\n").encode())
        self.process.stdin.flush()
        return self.wait_line("test-driver: " + reply, after=start)[1]

    def page(self):
        """DevTools on the window's page, once the interface has rendered."""
        if self.devtools is None:
            try:
                self.devtools = DevTools(page_target(self.ports, time.monotonic() + 120))
            except TimeoutError:
                raise AssertionError("no page to inspect; output:\n" + "\n".join(self.lines[-60:])) from None
        wait_until(lambda: self.devtools.evaluate(
            "document.readyState === 'complete' && !!window.__PELORIN_IPC__ && "
            "(document.getElementById('root')?.innerText || '').length > 0"), "the interface")
        return self.devtools

    def wait_exit(self, seconds):
        return self.process.wait(timeout=seconds)

    def stop(self):
        if self.devtools:
            self.devtools.close()
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)
        # The program's pipes end with it: the collector reads to the end before they close.
        self.process.stdin.close()
        self.collector.join(timeout=10)
        self.process.stdout.close()


def png_is_blank(png):
    """True when a screenshot's pixels are (nearly) all alike."""
    data, position = b"", 8
    while position < len(png):
        length = int.from_bytes(png[position:position + 4], "big")
        kind = png[position + 4:position + 8]
        if kind == b"IDAT":
            data += png[position + 8:position + 8 + length]
        position += 12 + length
    return len(set(zlib.decompress(data))) < 16


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Desktop()
        cls.page = cls.app.page()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_scheme_answers_each_path_with_its_file_and_type(self):
        cases = [
            ("/", "/index.html"), ("", "/index.html"), ("/settings", "/index.html"),
            ("/Index.html", "/index.html"), ("/assets/missing-00000000.js", "/index.html"),
            ("/config.json", "/config.json"),
        ]
        # The web engine of Qt 6.4 lets fetch() reach only the standard schemes; XHR reaches ours.
        get = ("new Promise((resolve, reject) => {{ const x = new XMLHttpRequest();"
               " x.open('GET', 'pelorin://app{}'); x.onerror = () => reject('failed');"
               " x.onload = () => resolve({{type: x.getResponseHeader('content-type'), body: x.responseText}});"
               " x.send(); }})")
        index = self.page.evaluate(get.format("/index.html"))["body"]
        for path, key in cases:
            with self.subTest(path=path):
                answer = self.page.evaluate(get.format(path))
                if key == "/index.html":
                    self.assertEqual(answer["type"], "text/html")
                    self.assertEqual(answer["body"], index)
                else:
                    self.assertEqual(answer["type"], "application/json")
                    self.assertEqual(len(answer["body"].encode()), 28)

    def test_window_title_size_and_minimum(self):
        line = self.app.drive("state", "state")
        self.assertIn("title=Pelorin size=1200x800 min=1000x700", line)
        self.assertIn("visible=1", line)

    def test_bridge_answers_refuses_and_keeps_the_contract(self):
        invoke = "window.__PELORIN_IPC__.invoke({}, {{}}).then(v => ({{ok: v}}), e => ({{refused: e}}))"
        cases = [
            ("get_runtime_config", {"ok": {"pelorin_api_url": API}}),
            ("get_service_mode", {"ok": "embedded"}),
            ("Get_service_mode", {"refused": "Command Get_service_mode not found"}),
            ("plugin:process|exit", {"refused": "Command plugin:process|exit not allowed by ACL"}),
            ("plugin:process", {"refused": "Command plugin:process not allowed by ACL"}),
        ]
        for name, expected in cases:
            with self.subTest(command=name):
                self.assertEqual(self.page.evaluate(invoke.format(json.dumps(name))), expected)
        self.page.evaluate((BRIDGE / "contract-check.js").read_text())
        self.assertEqual(self.page.evaluate("window.__checkPelorinBridge()"), [])

    def test_navigation_away_and_new_windows_are_refused(self):
        for target in ["http://127.0.0.1:9/", "file:///etc/hostname", "data:text/html,<p>x</p>"]:
            with self.subTest(target=target):
                self.page.call("Page.navigate", url=target)
                self.assertTrue(self.page.evaluate("location.href").startswith("pelorin://app/"))
                self.assertEqual(self.page.evaluate("window.__PELORIN_DESKTOP__"), True)
        self.page.evaluate("void window.open('http://127.0.0.1:9/'), void window.open('pelorin://app/')")
        pages = []
        for port in self.app.ports:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5) as answer:
                    pages += [t["url"] for t in json.load(answer) if t.get("type") == "page"]
            except OSError:
                pass
        self.assertEqual(len(pages), 1, pages)

    def test_screenshot_shows_the_interface(self):
        # The dashboard itself, once the page's health probe has found the engine.
        wait_until(engine_live, "the engine")
        self.page.evaluate("window.getSelection().removeAllRanges()")
        wait_until(lambda: "initializes" not in self.page.evaluate("document.body.innerText"), "the dashboard")
        shot = self.page.call("Page.captureScreenshot", format="png")
        png = __import__("base64").b64decode(shot["data"])
        (ARTIFACTS / "pelorin-desktop.png").write_bytes(png)
        self.assertFalse(png_is_blank(png))

    def test_menus_and_tray_are_drawn_from_the_shell(self):
        self.assertIn("[Pelorin: Check for Updates...|-|Install Pelorin Service|Uninstall Pelorin Service|"
                      "Start Pelorin Service|Stop Pelorin Service] [Edit: Cut|Copy|Paste|Select All]",
                      self.app.drive("menus", "menus"))
        self.assertIn("tray Pelorin - embedded mode [~Mode: Embedded ⚡|-|Install as Service|-|Show Window|-|Quit]",
                      self.app.drive("tray", "tray"))

    def test_edit_menu_acts_on_the_page(self):
        # Editing acts on the focused window, as when a user opens the menu.
        self.app.drive("activate", "activated")
        wait_until(lambda: self.page.evaluate("document.hasFocus()"), "the window's focus")
        self.page.evaluate("window.getSelection().removeAllRanges()")
        self.app.drive("trigger Edit/Select All", "triggered")
        wait_until(lambda: len(self.page.evaluate("window.getSelection().toString()")) > 0, "a selection")

    def test_runs_on_without_a_tray_host(self):
        self.app.wait_line("No system tray")
        self.assertIsNone(self.app.process.poll())


class LifecycleTest(unittest.TestCase):
    def setUp(self):
        self.apps = []

    def tearDown(self):
        for app in self.apps:
            app.stop()

    def start(self, **kwargs):
        app = Desktop(**kwargs)
        self.apps.append(app)
        return app

    def test_close_asks_and_only_yes_ends_the_application(self):
        app = self.start()
        app.page()
        wait_until(engine_live, "the engine")
        app.process.stdin.write(b"close\n")
        app.process.stdin.flush()
        dialog = wait_until(lambda: (lambda l: l if "Confirm Exit" in l else None)(app.drive("dialog", "dialog")),
                            "the confirmation")
        self.assertIn("Confirm Exit | Are you sure you want to close Pelorin? This will stop all running services.",
                      dialog)
        app.drive("answer No", "answered No")
        self.assertIn("visible=1", app.drive("state", "state"))
        self.assertIsNone(app.process.poll())

        app.process.stdin.write(b"close\n")
        app.process.stdin.flush()
        wait_until(lambda: "Confirm Exit" in app.drive("dialog", "dialog"), "the confirmation again")
        app.process.stdin.write(b"answer Yes\n")
        app.process.stdin.flush()
        self.assertEqual(app.wait_exit(10), 0)
        app.wait_line("Graceful shutdown initiated: user confirmation")
        self.assertFalse(engine_live())

    def test_signals_end_the_application_with_status_zero(self):
        for number, line in [(signal.SIGTERM, "Received terminate signal"), (signal.SIGINT, "Received Ctrl+C signal")]:
            with self.subTest(signal=number):
                app = self.start()
                app.page()
                app.process.send_signal(number)
                self.assertEqual(app.wait_exit(10), 0)
                first, _ = app.wait_line(line)
                app.wait_line("Graceful shutdown initiated: system signal", after=first)

    def test_second_launch_brings_the_first_window_forward(self):
        first = self.start()
        first.page()
        first.drive("minimize", "minimized")
        self.assertIn("minimized=1", first.drive("state", "state"))
        second = self.start(home=first.home)
        self.assertEqual(second.wait_exit(30), 0)
        wait_until(lambda: "minimized=0 " in first.drive("state", "state"), "the first window restored")
        self.assertIn("visible=1", first.drive("state", "state"))
        self.assertIsNone(first.process.poll())

    def test_restart_gives_one_new_process_with_the_engine(self):
        app = self.start()
        page = app.page()
        wait_until(engine_live, "the engine")
        _, old = app.wait_line("test-driver: pid ")
        page.call("Runtime.evaluate", expression="window.__PELORIN_IPC__.invoke('plugin:process|restart', {})")
        self.assertEqual(app.wait_exit(15), 0)
        # Nothing of the old process lives on in the new one: its connections end with it.
        self.assertTrue(page.ends_within(10))
        index, new = app.wait_line("test-driver: pid ", after=app.lines.index(old) + 1)
        new_pid = int(new.rsplit(" ", 1)[1])
        try:
            app.devtools.close()
            app.devtools = None
            app.page()
            wait_until(engine_live, "the engine after the restart")
            wait_until(lambda: pelorin_windows() == 1, "one window")
            self.assertEqual(app.page().evaluate("window.__PELORIN_IPC__.invoke('get_service_mode', {})"), "embedded")
        finally:
            os.kill(new_pid, signal.SIGTERM)
            wait_until(lambda: not pathlib.Path(f"/proc/{new_pid}").exists() or
                       "zombie" in pathlib.Path(f"/proc/{new_pid}/status").read_text().lower(), "the new process")


SECRET = "hook-secret-4f1e9"
MOVED_API = "http://127.0.0.1:7889"
SETTINGS_YAML = """\
tcp:
  port: 7700
  host: "0.0.0.0"
  enabled: true
watcher:
  enabled: false
  directory: "{home}/inbox"
workers:
  count: 3
  max_attempts: 5
api:
  port: 7888
  host: "127.0.0.1"
  enabled: true
sinks:
  - type: webhook
    url: "http://127.0.0.1:9/first"
    timeout: 30
redb:
  data_dir: "{home}/kept-queue"
  cache_size: 1048576
"""


def send_mllp(text):
    """One HL7 message over MLLP to the engine; its acknowledgement text."""
    with socket.create_connection(("127.0.0.1", 7700), timeout=10) as peer:
        peer.sendall(b"\x0b" + text.encode() + b"\x1c\r")
        answer = b""
        while b"\x1c\r" not in answer:
            chunk = peer.recv(4096)
            if not chunk:
                break
            answer += chunk
    return answer.decode(errors="replace")


ADT = "MSH|^~\\&|LAB|CLINIC|PELORIN|HOSP|20260101120000||ADT^A01|{id}|P|2.5\rPID|1||12345||DOE^JOHN\r"

# What the dashboard shows of the queue: the table's message ids, the counters' sum, any error view.
DASHBOARD_VIEW = """(() => ({
  rows: [...document.querySelectorAll('[data-testid=message-row] td:first-child')].map(c => c.innerText).sort(),
  counted: [...document.querySelectorAll('[data-testid^=stat-] .text-2xl')].reduce((n, e) => n + Number(e.innerText), 0),
  errors: document.body.innerText.includes('Error Loading Stats') || !!document.querySelector('[data-testid=messages-error]'),
}))()"""


def engine_message_ids(api):
    with urllib.request.urlopen(api + "/api/messages?limit=100", timeout=5) as answer:
        return sorted(message["id"] for message in json.load(answer)["messages"])


def wait_for_engine_data(page, api):
    """Waits until the dashboard's table and counters show the queue of the engine at `api`."""
    ids = engine_message_ids(api)

    def shown():
        view = page.evaluate(DASHBOARD_VIEW)
        return view["rows"] == ids and view["counted"] == len(ids) and not view["errors"]
    wait_until(shown, f"the dashboard showing the {len(ids)} message(s) of the engine at {api}")


class SettingsTest(unittest.TestCase):
    """The settings page in the window, from the user's configuration file to a restart with it."""

    def setUp(self):
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="pelorin-settings-"))
        self.config = self.home / ".config" / "pelorin" / "config.yaml"
        self.config.parent.mkdir(parents=True, mode=0o700)
        self.config.write_text(SETTINGS_YAML.format(home=self.home))
        self.config.chmod(0o600)
        self.apps = [Desktop(home=self.home)]

    def tearDown(self):
        for app in self.apps:
            app.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def text_shown(self, page, text):
        return page.evaluate(f"document.body.innerText.includes({json.dumps(text)})")

    def dialog_shown(self, page, title):
        return page.evaluate(f"[...document.querySelectorAll('[role=alertdialog]')]"
                             f".some(d => d.innerText.includes({json.dumps(title)}))")

    def value(self, page, selector):
        return page.evaluate(f"document.querySelector({json.dumps(selector)})?.value")

    def save(self, user, page):
        user.click_button("Save Configuration")
        wait_until(lambda: self.dialog_shown(page, "Save Configuration?"), "the save confirmation")
        user.click_button("Save Configuration", scope="[role=alertdialog]")
        wait_until(lambda: self.dialog_shown(page, "Configuration Saved Successfully"), "the restart dialog")
        self.assertTrue(self.text_shown(page, "Configuration saved successfully"))

    def test_edit_save_restart_later_refuse_then_restart_now(self):
        app = self.apps[0]
        page = app.page()
        user = User(page)
        wait_until(engine_live, "the engine")
        user.click_button("Settings")
        # The running configuration, read by the shell from the user's file.
        wait_until(lambda: self.value(page, "#worker-count") == "3", "the configuration in the form")
        self.assertEqual(self.value(page, "#max-retry"), "5")
        self.assertEqual(page.evaluate("document.querySelectorAll('[data-testid=sink-row]').length"), 1)

        user.fill("#worker-count", "6")
        user.click_button("Add Sink")
        wait_until(lambda: page.evaluate("!!document.querySelector('#webhook-url')"), "the sink dialog")
        user.fill("#webhook-url", "http://127.0.0.1:9/second")
        user.fill("#webhook-secret", SECRET)
        user.click_button("Add Sink", scope="[role=dialog]")
        wait_until(lambda: page.evaluate("document.querySelectorAll('[data-testid=sink-row]').length") == 2,
                   "the new sink in the table")
        self.assertFalse(self.text_shown(page, SECRET))

        self.save(user, page)
        # The page's console reaches the program's output: the logged configuration has no secret.
        app.wait_line("js: Saving configuration:")
        self.assertFalse(any(SECRET in line for line in app.lines))
        self.assertEqual(self.config.stat().st_mode & 0o777, 0o600)
        stored = yaml.safe_load(self.config.read_text())
        self.assertEqual(stored["workers"], {"count": 6, "max_attempts": 5})
        self.assertEqual(stored["sinks"][1], {"type": "webhook", "url": "http://127.0.0.1:9/second",
                                              "secret": SECRET, "timeout": 30})
        self.assertEqual(stored["redb"], {"data_dir": f"{self.home}/kept-queue", "cache_size": 1048576})

        user.click_button("Restart Later", scope="[role=alertdialog]")
        wait_until(lambda: not self.dialog_shown(page, "Configuration Saved Successfully"), "the dialog closed")
        self.assertTrue(page.evaluate("!!document.querySelector('[data-testid=restart-pending]')"))
        self.assertIn("visible=1", app.drive("state", "state"))

        # An empty port is refused on the page: nothing reaches the shell, the file stays as saved.
        saved = self.config.read_bytes()
        saves = sum("Saving Pelorin configuration" in line for line in app.lines)
        user.fill("#tcp-port", "")
        wait_until(lambda: page.evaluate("!!document.querySelector('#tcp-port-error')"), "the port's error")
        user.click_button("Save Configuration")
        wait_until(lambda: page.evaluate("document.activeElement?.id") == "tcp-port", "the invalid field focused")
        self.assertFalse(self.dialog_shown(page, "Save Configuration?"))
        self.assertEqual(self.config.read_bytes(), saved)
        self.assertEqual(sum("Saving Pelorin configuration" in line for line in app.lines), saves)

        # The form still holds the first save, so saving again keeps it; then restart with it and
        # with the API on another port, where the restarted window must find the engine.
        user.fill("#tcp-port", "7700")
        self.assertEqual(self.value(page, "#worker-count"), "6")
        user.fill("#api-port", "7889")
        self.save(user, page)
        # A message in the queue, for the restarted window to show from the engine's new port.
        self.assertIn("MSA|AA", send_mllp(ADT.format(id="MSG0")))
        _, old = app.wait_line("test-driver: pid ")
        user.click_button("Restart Now", scope="[role=alertdialog]", last=True)
        self.assertEqual(app.wait_exit(15), 0)
        _, new = app.wait_line("test-driver: pid ", after=app.lines.index(old) + 1)
        new_pid = int(new.rsplit(" ", 1)[1])
        try:
            app.devtools.close()
            app.devtools = None
            page = app.page()
            wait_until(lambda: engine_live(MOVED_API), "the engine after the restart")
            wait_until(lambda: pelorin_windows() == 1, "one window")
            running = page.evaluate("window.__PELORIN_IPC__.invoke('get_pelorin_configuration', {})")
            self.assertEqual(running["workers"]["count"], 6)
            self.assertEqual(running["api"]["port"], 7889)
            self.assertEqual([sink["url"] for sink in running["sinks"]],
                             ["http://127.0.0.1:9/first", "http://127.0.0.1:9/second"])
            self.assertFalse(any(SECRET in line for line in app.lines))
            wait_for_engine_data(page, MOVED_API)
            self.reset_database(User(page), page)
        finally:
            os.kill(new_pid, signal.SIGTERM)
            wait_until(lambda: not pathlib.Path(f"/proc/{new_pid}").exists() or
                       "zombie" in pathlib.Path(f"/proc/{new_pid}/status").read_text().lower(), "the new process")

    def reset_database(self, user, page):
        self.assertIn("MSA|AA", send_mllp(ADT.format(id="MSG1")))
        wait_until(lambda: self.text_shown(page, "HL7 message broker") and
                   not self.text_shown(page, "initializes"), "the dashboard reaching the engine")
        user.click_button("Settings")
        wait_until(lambda: self.text_shown(page, "Danger Zone"), "the settings page")
        page.evaluate("window.__beforeReset = true")
        # The page reloads 1 s after its toast: the toast's text is kept where the reload leaves it.
        page.evaluate("""new MutationObserver(() => {
          const text = document.body.innerText;
          if (text.includes('Database cleared successfully')) sessionStorage.setItem('reset-toast', text);
        }).observe(document.body, {childList: true, subtree: true, characterData: true})""")
        user.click_button("Reset Database")
        wait_until(lambda: self.dialog_shown(page, "Are you absolutely sure?"), "the reset confirmation")
        user.click_button("Yes, reset database", scope="[role=alertdialog]")
        wait_until(lambda: page.evaluate("window.__beforeReset !== true && document.readyState === 'complete'"),
                   "the page reloaded")
        self.assertIn("Cleared 2 messages from queue", page.evaluate("sessionStorage.getItem('reset-toast')") or "")
        with urllib.request.urlopen(MOVED_API + "/api/stats", timeout=5) as answer:
            self.assertEqual(set(json.load(answer)["queue"].values()), {0})


SLOW_SECONDS = 3
SLOW_START_YAML = """\
tcp:
  port: 7700
  host: "127.0.0.1"
  enabled: true
api:
  port: {port}
  host: "127.0.0.1"
  enabled: true
sinks:
  - type: webhook
    url: "http://127.0.0.1:9/hook"
    timeout: 5
redb:
  data_dir: "{queue}"
"""


class SlowStartTest(unittest.TestCase):
    """The engine's REST API listens seconds after the window has loaded its page (a large queue, a
    slow disk, a loaded machine): the page takes the address that the shell names once its engine
    is up, and shows that engine's counters and messages without a reload."""

    def setUp(self):
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="pelorin-slow-"))
        self.app = None

    def tearDown(self):
        if self.app:
            self.app.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def seed(self, port):
        """The user's configuration, and one message in the user's queue stored by the engine alone."""
        config = self.home / ".config" / "pelorin" / "config.yaml"
        config.parent.mkdir(parents=True, mode=0o700)
        config.write_text(SLOW_START_YAML.format(port=port, queue=self.home / ".local/share/pelorin/queue"))
        engine = subprocess.Popen([str(pathlib.Path(PROGRAM).resolve().parents[2] / "engine" / "pelorin"),
                                   "--config", str(config)], env=dict(os.environ, HOME=str(self.home)),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: engine_live(f"http://127.0.0.1:{port}"), "the engine on its own")
            self.assertIn("MSA|AA", send_mllp(ADT.format(id="SEED")))
        finally:
            engine.send_signal(signal.SIGTERM)
            self.assertEqual(engine.wait(timeout=40), 0)

    def check_slow_start(self, port):
        self.seed(port)
        api = f"http://127.0.0.1:{port}"
        shim = pathlib.Path(PROGRAM).resolve().parent / "libpelorin_test_slow_listen.so"
        self.app = Desktop(home=self.home, env={"LD_PRELOAD": str(shim),
                                                "PELORIN_TEST_SLOW_LISTEN": f"{port}:{SLOW_SECONDS}"})
        page = self.app.page()
        page.evaluate("window.__firstLoad = true")
        self.app.wait_line(f"slow-listen: port {port} waits")
        wait_until(lambda: engine_live(api), "the engine's REST API")
        wait_for_engine_data(page, api)
        self.assertTrue(page.evaluate("window.__firstLoad === true"), "the page was loaded again")
        asked = page.evaluate("performance.getEntriesByType('resource').map(e => e.name)"
                              ".filter(url => url.startsWith('http'))")
        self.assertTrue(asked)
        self.assertEqual([url for url in asked if not url.startswith(api + "/")], [])
        self.assertEqual(sum("[PelorinConfig] API URL resolved:" in line for line in self.app.lines), 1)

    def test_api_on_another_port(self):
        self.check_slow_start(7889)

    def test_api_on_the_default_port(self):
        self.check_slow_start(7888)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
