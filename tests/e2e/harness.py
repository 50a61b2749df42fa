"""Helpers of the end-to-end suite: the real `pelorin` executable on a temporary configuration,
a webhook receiver of our own, MLLP and HTTP clients, and waits on conditions with deadlines."""

import http.client
import json
import os
import signal
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PELORIN = Path(os.environ.get("PELORIN_EXECUTABLE", ROOT / "build" / "engine" / "pelorin"))

VT, FS, CR = b"\x0b", b"\x1c", b"\x0d"


class Failure(AssertionError):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls `predicate` until it gives a true value (returned) or the deadline passes."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except Exception as e:  # the engine may be starting or restarting
            last_error = e
        if time.monotonic() >= deadline:
            raise Failure(f"timed out after {timeout}s waiting for {what}"
                          + (f" (last error: {last_error!r})" if last_error else ""))
        time.sleep(interval)


def free_port():
    # Free on every address: one free on loopback alone may be another address's outgoing
    # connection, which a listener on 0.0.0.0 cannot share.
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def hl7_message(control_id, patient="DOE^JOHN", extra_segments=()):
    segments = [
        f"MSH|^~\\&|E2E|SFAC|RECV|RFAC|20250101120000||ADT^A01|{control_id}|P|2.5",
        f"PID|1||{control_id}^^^HOSP^MR||{patient}",
        *extra_segments,
    ]
    return "\r".join(segments)


def control_id_of(text):
    """MSH-10 of an HL7 text."""
    msh = text.split("\r", 1)[0].split("|")
    return msh[9] if len(msh) > 9 else None


def ack_fields(ack_text):
    """(MSA-1, MSA-2) of an acknowledgement, or None."""
    for segment in ack_text.replace("\n", "\r").split("\r"):
        if segment.startswith("MSA|"):
            fields = segment.split("|")
            return fields[1], fields[2] if len(fields) > 2 else ""
    return None


def frame(text):
    return VT + (text.encode() if isinstance(text, str) else text) + FS + CR


def mllp_exchange(port, payload, timeout=10.0):
    """Sends raw bytes on a fresh connection and reads until the peer closes.
    Returns the bytes received (b"" when the peer closed without answering)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(payload)
        received = bytearray()
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
        return bytes(received)


def mllp_send_message(port, text, timeout=10.0):
    """Sends one framed message; returns (code, control id) of its acknowledgement, or None."""
    reply = mllp_exchange(port, frame(text), timeout)
    if not reply.startswith(VT) or not reply.endswith(FS + CR):
        return None
    return ack_fields(reply[1:-2].decode("utf-8", "replace"))


# --- webhook receiver -------------------------------------------------------------------------

class Webhook:
    """A webhook on 127.0.0.1 that records every delivery. `mode` is "ok" (200), "fail" (500)
    or "hang" (answers only after `hang_seconds`, longer than the engine's sink time-out)."""

    def __init__(self):
        self.mode = "ok"
        self.hang_seconds = 3.0
        self.lock = threading.Lock()
        self.deliveries = []  # (control id, message text) of every request answered 200
        self.requests = 0
        self.bad_bodies = 0
        webhook = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Headers and body go out in separate writes: without this, Nagle's algorithm and
            # the engine's delayed ACK hold each answer back for tens of milliseconds.
            disable_nagle_algorithm = True

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                with webhook.lock:
                    webhook.requests += 1
                    mode = webhook.mode
                if mode == "hang":
                    time.sleep(webhook.hang_seconds)
                    status = 500
                elif mode == "fail":
                    status = 500
                else:
                    status = 200
                    try:
                        payload = json.loads(body)
                        text = payload["message"]
                        check(payload.get("direction") == "inbound", "direction")
                        with webhook.lock:
                            webhook.deliveries.append((control_id_of(text), text))
                    except Exception:
                        with webhook.lock:
                            webhook.bad_bodies += 1
                        status = 400
                reply = b"{}" if status == 200 else b"no"
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(reply)))
                    self.end_headers()
                    self.wfile.write(reply)
                except OSError:
                    pass  # the engine gave up waiting (hang mode)

            def log_message(self, *args):
                pass

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a killed engine resets its connections; nothing to report

        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/hl7"

    def delivered_ids(self):
        with self.lock:
            return {cid for cid, _ in self.deliveries}

    def delivery_count(self):
        with self.lock:
            return len(self.deliveries)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# --- the engine -------------------------------------------------------------------------------

class Engine:
    """One `pelorin --config FILE` process on free loopback ports, its queue in `workdir`."""

    def __init__(self, workdir, sink_url, *, tcp=True, inbox=None, workers=2, max_attempts=10,
                 sink_timeout=5, config_text=None, log_level=None):
        self.workdir = Path(workdir)
        self.log_level = log_level  # the program's --log-level, when not its default
        self.workdir.mkdir(parents=True, exist_ok=True)
        sink_urls = [sink_url] if isinstance(sink_url, str) else sink_url  # one sink or several
        self.tcp_port = free_port()
        self.api_port = free_port()
        self.inbox = Path(inbox) if inbox else None
        self.config_file = self.workdir / "pelorin.yaml"
        self.log_file = self.workdir / "engine.log"
        self.process = None
        self.starts = 0
        if config_text is None:
            sinks = "".join(f"  - type: webhook\n    url: \"{url}\"\n    timeout: {sink_timeout}\n"
                            for url in sink_urls)
            config_text = (
                f"tcp:\n  host: \"127.0.0.1\"\n  port: {self.tcp_port}\n"
                f"  enabled: {'true' if tcp else 'false'}\n"
                f"api:\n  host: \"127.0.0.1\"\n  port: {self.api_port}\n"
                f"workers:\n  count: {workers}\n  max_attempts: {max_attempts}\n"
                f"sinks:\n{sinks}"
                f"redb:\n  data_dir: \"{self.workdir / 'queue'}\"\n")
            if self.inbox:
                config_text += f"watcher:\n  enabled: true\n  directory: \"{self.inbox}\"\n"
        self.config_file.write_text(config_text)

    # process control

    def start(self, timeout=20):
        check(self.process is None or self.process.poll() is not None, "engine already running")
        log = open(self.log_file, "ab")
        command = [str(PELORIN), "--config", str(self.config_file)]
        if self.log_level:
            command += ["--log-level", self.log_level]
        self.process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)
        log.close()
        self.starts += 1

        def live():
            if self.process.poll() is not None:
                raise Failure(f"engine exited with {self.process.returncode} on start:\n"
                              + self.log_tail())
            return self.get("/livez")[0] == 200

        try:
            wait_until(live, timeout, "the engine's /livez")
        except Failure as e:
            if "exited" in str(e.__cause__ or e):
                raise
            raise Failure(f"{e}\n{self.log_tail()}")
        return self

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(10)

    def stop(self, timeout=40):
        if not self.alive():
            return self.process.returncode if self.process else None
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure("engine did not stop on SIGTERM in time")

    def log_text(self):
        try:
            return self.log_file.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def log_tail(self, lines=40):
        return "\n".join(self.log_text().splitlines()[-lines:])

    # REST API

    def request(self, method, path, body=None, headers=None, timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", self.api_port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def get(self, path, timeout=10):
        return self.request("GET", path, timeout=timeout)

    def json(self, path, method="GET"):
        status, body = self.request(method, path)
        check(status == 200, f"{method} {path} answered {status}: {body[:200]!r}")
        return json.loads(body)

    def stats(self):
        return self.json("/api/stats")["queue"]

    def messages(self, state=None, page=500):
        """Every stored record (optionally of one state), paged through the REST API."""
        records, offset = [], 0
        while True:
            query = f"/api/messages?limit={page}&offset={offset}"
            if state:
                query += f"&state={state}"
            answer = self.json(query)
            records += answer["messages"]
            offset += page
            if offset >= answer["total"]:
                check(len(records) == answer["total"],
                      f"paged {len(records)} records, total says {answer['total']}")
                return records

    def metrics(self):
        status, body = self.get("/metrics")
        check(status == 200, f"/metrics answered {status}")
        return parse_metrics(body.decode())


def parse_metrics(text):
    """{(name, frozenset(labels)): value} of a Prometheus text exposition."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        name_labels, value = line.rsplit(" ", 1)
        labels = frozenset()
        if "{" in name_labels:
            name, rest = name_labels.split("{", 1)
            pairs = [p for p in rest.rstrip("}").split(",") if p]
            labels = frozenset(tuple(p.split("=", 1)) for p in pairs)
            labels = frozenset((k, v.strip('"')) for k, v in labels)
        else:
            name = name_labels
        samples[(name, labels)] = float(value)
    return samples


def total_stored(stats):
    return sum(stats.values())
