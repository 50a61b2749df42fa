"""Loads the built interface in Qt 6.4's web engine (Chromium 102, the desktop's web view) against
the real engine, in browser mode and in desktop mode (with the mock bridge), and fails on any
console error or when the dashboard and the settings page do not appear.

Usage: check.py DIST_DIR PELORIN_EXECUTABLE (run under xvfb-run; QTWEBENGINE_DISABLE_SANDBOX=1 as root)
"""
import http.server
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from PyQt6.QtCore import QUrl
from PyQt6.QtWidgets import QApplication
from PyQt6.QtWebEngineCore import QWebEnginePage, QWebEngineProfile, QWebEngineScript

DIST = pathlib.Path(sys.argv[1]).resolve()
PELORIN = sys.argv[2]
BRIDGE = pathlib.Path(__file__).resolve().parents[2] / "bridge"
DEADLINE_S = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve(api_url):
    """The built files over loopback; unknown paths get the entry page."""

    class Handler(http.server.SimpleHTTPRequestHandler):
        extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map, ".js": "text/javascript"}

        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=str(DIST), **kwargs)

        def do_GET(self):
            path = self.path.split("?")[0]
            if path == "/config.json":
                body = json.dumps({"pelorin_api_url": api_url}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            if not (DIST / path.lstrip("/")).is_file():
                self.path = "/index.html"
            super().do_GET()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start_engine(workdir):
    api_port = free_port()
    config = workdir / "config.yaml"
    config.write_text(
        f'tcp:\n  host: "127.0.0.1"\n  port: {free_port()}\n  enabled: true\n'
        f'api:\n  host: "127.0.0.1"\n  port: {api_port}\n'
        f'sinks:\n  - type: webhook\n    url: "http://127.0.0.1:{free_port()}/hook"\n'
        f'workers:\n  count: 1\n'
        f'redb:\n  data_dir: "{workdir / "queue"}"\n')
    env = dict(os.environ, HOME=str(workdir), XDG_CONFIG_HOME=str(workdir / ".config"),
               XDG_DATA_HOME=str(workdir / ".local/share"))
    process = subprocess.Popen([PELORIN, "--config", str(config)], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    api = f"http://127.0.0.1:{api_port}"
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            if urllib.request.urlopen(api + "/livez", timeout=1).status == 200:
                return process, api
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise SystemExit("chromium102: the engine did not start")


class Page(QWebEnginePage):
    def __init__(self, profile, errors):
        super().__init__(profile)
        self.errors = errors

    def javaScriptConsoleMessage(self, level, message, line, source):
        if level == QWebEnginePage.JavaScriptConsoleMessageLevel.ErrorMessageLevel:
            self.errors.append(f"{source}:{line}: {message}")


def script(name, source):
    s = QWebEngineScript()
    s.setName(name)
    s.setSourceCode(source)
    s.setInjectionPoint(QWebEngineScript.InjectionPoint.DocumentCreation)
    s.setWorldId(QWebEngineScript.ScriptWorldId.MainWorld)
    s.setRunsOnSubFrames(False)
    return s


def run(app, site, api, desktop, profiles):
    """Shows "/" then "/settings"; returns the problems seen."""
    errors = []
    profile = QWebEngineProfile()
    profiles.append(profile)  # outlives its page
    page = Page(profile, errors)
    if desktop:
        mock = {"commands": {"get_runtime_config": {"pelorin_api_url": api}, "get_service_mode": "embedded",
                             "get_lan_ip": "192.168.1.20",
                             "get_pelorin_configuration": json.loads(urllib.request.urlopen(api + "/api/config").read())}}
        page.scripts().insert(script("mock-config", f"window.__PELORIN_MOCK_CONFIG__ = {json.dumps(mock)};"))
        page.scripts().insert(script("mock-bridge", (BRIDGE / "mock-bridge.js").read_text()))
    steps = [("/", ["HL7 message broker and queue management", "Successfully processed",
                    "Embedded" if desktop else "External"]),
             ("/settings", ["Configure your Pelorin application", "TCP Server Settings", "Webhook Sinks", "Danger Zone",
                            "Read-Only Mode" if not desktop else "Save Configuration"])]
    problems = []
    for path, texts in steps:
        page.load(QUrl(site + path))
        deadline = time.time() + DEADLINE_S
        found = {"text": ""}
        while time.time() < deadline:
            page.runJavaScript("document.body ? document.body.innerText : ''", 0,
                               lambda text: found.update(text=text or ""))
            for _ in range(10):
                app.processEvents()
                time.sleep(0.02)
            if all(t in found["text"] for t in texts):
                break
        print(f"chromium102: {'desktop' if desktop else 'browser'} {path} in {time.time() - deadline + DEADLINE_S:.1f} s")
        missing = [t for t in texts if t not in found["text"]]
        if missing:
            problems.append(f"{'desktop' if desktop else 'browser'} {path}: never showed {missing}")
    problems += [f"{'desktop' if desktop else 'browser'} console error: {e}" for e in errors]
    page.deleteLater()
    app.processEvents()
    return problems


def main():
    # Loopback only: no proxy look-ups and no background connections, which this closed network
    # would leave hanging; the page has no window, so its timers must not be throttled.
    os.environ.setdefault("QTWEBENGINE_CHROMIUM_FLAGS", " ".join([
        "--no-proxy-server", "--disable-background-networking", "--disable-component-update", "--disable-gpu",
        "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
        "--disable-backgrounding-occluded-windows"]))
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="pelorin-c102-"))
    engine, api = start_engine(workdir)
    server = None
    try:
        server = serve(api)
        site = f"http://127.0.0.1:{server.server_address[1]}"
        app = QApplication(sys.argv[:1])
        agent = QWebEngineProfile.defaultProfile().httpUserAgent()
        print(f"chromium102: {agent.split('Chrome/')[1].split(' ')[0] if 'Chrome/' in agent else agent}")
        profiles = []
        problems = run(app, site, api, False, profiles) + run(app, site, api, True, profiles)
    finally:
        if server:
            server.shutdown()
        engine.terminate()
        engine.wait(30)
        shutil.rmtree(workdir, ignore_errors=True)
    if problems:
        print("chromium102: FAILED", *problems, sep="\n  ")
        return 1
    print("chromium102: the built files load and run without a console error")
    return 0


if __name__ == "__main__":
    sys.exit(main())
