"""Hostile input at the edges: malformed and oversized MLLP frames, slow-loris peers, thousands
of concurrent connections, malformed HTTP, hostile configuration files and inbox files. Each
gets a clear error or a closed connection; after each phase the engine still serves and every
stored record is intact."""

import json
import os
import random
import re
import resource
import selectors
import socket
import subprocess
import threading
import time
from pathlib import Path

from harness import (FS, CR, PELORIN, VT, Engine, Webhook, check, control_id_of,
                     frame, free_port, hl7_message, mllp_exchange, mllp_send_message, wait_until)

TESTS = ["test_malformed_mllp_frames", "test_oversized_mllp_frame", "test_slow_loris_peers",
         "test_thousands_of_concurrent_connections", "test_malformed_http",
         "test_hostile_config_files", "test_hostile_inbox_files", "test_hostile_inbox_entries"]


class Guarded:
    """An engine seeded with known records; `verify` checks after a hostile phase that the
    engine serves, the counts are as expected and every seeded record reads back unchanged."""

    def __init__(self, tmp, seed=20, **engine_args):
        self.webhook = Webhook()
        self.engine = Engine(tmp / "engine", self.webhook.url, **engine_args).start()
        for i in range(seed):
            cid = f"SEED-{i}"
            check(mllp_send_message(self.engine.tcp_port, hl7_message(cid)) == ("AA", cid),
                  f"seed {cid}")
        self.expected = seed
        wait_until(lambda: self.engine.stats()["completed"] == seed, 30, "seed delivered")
        self.snapshot = {r["id"]: r for r in self.engine.messages()}

    def verify(self, phase, added=0):
        self.expected += added
        engine = self.engine
        check(engine.alive(), f"{phase}: engine died:\n{engine.log_tail()}")
        check(engine.get("/livez")[0] == 200, f"{phase}: /livez")
        stats = engine.stats()
        total = sum(stats.values())
        check(total == self.expected, f"{phase}: {total} records stored, expected "
                                      f"{self.expected} ({stats})")
        for record_id, record in self.snapshot.items():
            now = engine.json(f"/api/messages/{record_id}")
            for key in ("content", "source", "created_at", "priority"):
                check(now[key] == record[key], f"{phase}: record {record_id} changed {key}")
        check(mllp_send_message(engine.tcp_port, hl7_message(f"AFTER-{phase}")) is not None,
              f"{phase}: a good message is not acknowledged afterwards")
        self.expected += 1

    def close(self):
        code = self.engine.stop()
        self.webhook.close()
        check(code == 0, f"engine exit status {code}")


def exchange_half_closed(port, payload, timeout=10.0):
    """Sends `payload`, closes the sending side, and reads until the engine closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the engine closed first
        received = b""
        try:
            while chunk := s.recv(65536):
                received += chunk
        except ConnectionResetError:
            pass
        return received


def test_malformed_mllp_frames(tmp):
    guarded = Guarded(tmp)
    port = guarded.engine.tcp_port
    junk = random.Random(7).randbytes(200_000)
    try:
        unanswered = {
            "empty frame": VT + FS + CR,
            "not HL7": frame("hello world"),
            "invalid UTF-8": frame(b"MSH|^~\\&|A|B|C|D|||ADT^A01|BAD|P|2.5\r\xff\xfe\xc3"),
            "no start block": hl7_message("NOVT").encode() + FS + CR,
            "no end block": VT + hl7_message("NOEND").encode(),
            "FS without CR": VT + hl7_message("FSONLY").encode() + FS,
            "junk before the start block": b"\r\n" * 40_000 + frame(hl7_message("LATE")),
            "binary": junk,
            "binary frame": VT + junk.replace(FS + CR, b"") + FS + CR,
            "nothing": b"",
        }
        for name, payload in unanswered.items():
            reply = exchange_half_closed(port, payload)
            check(reply == b"", f"{name}: answered {reply[:100]!r}")
        guarded.verify("malformed frames")

        # Two frames on one connection: the first is stored and answered, the second dropped.
        reply = mllp_exchange(port, frame(hl7_message("TWO-1")) + frame(hl7_message("TWO-2")))
        check(b"MSA|AA|TWO-1|" in reply and b"TWO-2" not in reply, f"two frames: {reply!r}")
        stored = {control_id_of(r["content"]) for r in guarded.engine.messages()}
        check("TWO-1" in stored and "TWO-2" not in stored, "two frames stored wrongly")
        guarded.verify("two frames", added=1)
    finally:
        guarded.close()


def test_oversized_mllp_frame(tmp):
    guarded = Guarded(tmp)
    port = guarded.engine.tcp_port
    try:
        # Past the 64 MiB frame limit, without an end block: the engine closes the connection
        # without an answer, and well before the sender is done.
        chunk = b"A" * (1 << 20)
        reply, sent_mib = b"", 0
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            try:
                s.sendall(VT + b"MSH|^~\\&|")
                for _ in range(256):
                    s.sendall(chunk)
                    sent_mib += 1
                s.shutdown(socket.SHUT_WR)
                while data := s.recv(65536):
                    reply += data
            except OSError:
                pass  # reset while we were still sending
        check(reply == b"", f"oversized frame answered {reply[:100]!r}")
        check(sent_mib < 256, "the engine took 256 MiB of one frame")
        print(f"  oversized frame: connection closed after {sent_mib} MiB sent")
        guarded.verify("oversized frame")

        # A large message below the limit is stored whole.
        big = hl7_message("BIG", extra_segments=[f"OBX|1|ED|PDF||{'B' * (8 << 20)}"])
        check(mllp_send_message(port, big, timeout=60) == ("AA", "BIG"), "8 MiB message")
        record = [r for r in guarded.engine.messages() if control_id_of(r["content"]) == "BIG"]
        check(len(record) == 1 and record[0]["content"] == big, "8 MiB message stored whole")
        guarded.verify("large message", added=1)
    finally:
        guarded.close()


def test_slow_loris_peers(tmp):
    guarded = Guarded(tmp)
    port = guarded.engine.tcp_port
    stop = threading.Event()
    loris = []
    try:
        # Silent, stalled mid-frame, and trickling a byte at a time: none finishes a frame.
        for _ in range(3):
            loris.append(socket.create_connection(("127.0.0.1", port)))
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(VT + b"MSH|^~\\&|SLOW")
            loris.append(s)
        tricklers = []
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", port))
            loris.append(s)

            def trickle(sock=s):
                sock.sendall(VT)
                while not stop.wait(0.1):
                    try:
                        sock.sendall(b"x")
                    except OSError:
                        return
            t = threading.Thread(target=trickle, daemon=True)
            t.start()
            tricklers.append(t)
        # Others are served meanwhile, promptly.
        started = time.monotonic()
        for i in range(30):
            cid = f"MEANWHILE-{i}"
            check(mllp_send_message(port, hl7_message(cid), timeout=5) == ("AA", cid),
                  f"{cid} not acknowledged while slow peers are connected")
        elapsed = time.monotonic() - started
        # The slow peers are still held open (the idle time-out is a minute), unanswered.
        for s in loris:
            s.setblocking(False)
            try:
                data = s.recv(100)
            except BlockingIOError:
                continue  # nothing to read: still open, unanswered
            raise AssertionError(f"a slow peer was answered or closed early: {data!r}")
        print(f"  30 messages acknowledged in {elapsed:.2f}s beside {len(loris)} slow peers")
        guarded.verify("slow loris", added=30)
    finally:
        stop.set()
        for s in loris:
            s.close()
        guarded.close()


def raise_open_file_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def test_thousands_of_concurrent_connections(tmp):
    count = int(os.environ.get("PELORIN_E2E_CONNECTIONS", "2000"))
    limit = raise_open_file_limit(count + 512)
    check(limit >= count + 256, f"open-file limit {limit} too low for {count} connections")
    guarded = Guarded(tmp)
    port = guarded.engine.tcp_port
    sockets = []
    try:
        # All connected at once before any sends a byte.
        for _ in range(count):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.settimeout(10)
            s.connect(("127.0.0.1", port))
            sockets.append(s)
        # Meanwhile another client is served.
        check(mllp_send_message(port, hl7_message("BESIDE"), timeout=10) == ("AA", "BESIDE"),
              "a client beside the held connections")
        selector = selectors.DefaultSelector()
        replies = {}
        for i, s in enumerate(sockets):
            s.sendall(frame(hl7_message(f"MANY-{i}")))
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ, i)
            replies[i] = b""
        open_count = count
        deadline = time.monotonic() + 120
        while open_count and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=1):
                try:
                    data = key.fileobj.recv(4096)
                except (BlockingIOError, ConnectionResetError):
                    data = b"" if not isinstance(data, bytes) else data
                    continue
                if data:
                    replies[key.data] += data
                else:
                    selector.unregister(key.fileobj)
                    open_count -= 1
        acked = sum(1 for i, r in replies.items() if f"MSA|AA|MANY-{i}|".encode() in r)
        print(f"  {count} concurrent connections: {acked} acknowledged")
        check(acked == count, f"only {acked} of {count} concurrent connections acknowledged")
        guarded.verify("many connections", added=count + 1)

        # The same for the REST API: all connected, then each asks at once.
        for s in sockets:
            s.close()
        sockets = [socket.create_connection(("127.0.0.1", guarded.engine.api_port), timeout=30)
                   for _ in range(count)]
        check(guarded.engine.get("/livez")[0] == 200, "/livez beside held API connections")
        request = f"GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1:{guarded.engine.api_port}\r\n\r\n"
        for s in sockets:
            s.sendall(request.encode())
        answered = sum(1 for s in sockets if s.recv(64).startswith(b"HTTP/1.1 200"))
        check(answered == count, f"only {answered} of {count} API connections answered")
        guarded.verify("many API connections")
    finally:
        for s in sockets:
            s.close()
        guarded.close()


def http_raw(port, payload, timeout=10.0):
    """Sends raw bytes to the REST API; gives the status code of the answer, or None when the
    connection was closed without one."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(payload)
        except OSError:
            pass
        received = b""
        try:
            while b"\r\n" not in received:
                chunk = s.recv(4096)
                if not chunk:
                    break
                received += chunk
        except (ConnectionResetError, socket.timeout):
            pass
    if not received.startswith(b"HTTP/1."):
        return None
    return int(received.split(b" ", 2)[1])


def test_malformed_http(tmp):
    guarded = Guarded(tmp)
    engine = guarded.engine
    port = engine.api_port
    host = f"Host: 127.0.0.1:{port}\r\n".encode()
    try:
        raw_cases = {
            "garbage request line": (b"GARBAGE\r\n\r\n", {400, None}),
            "binary": (random.Random(3).randbytes(5000), {400, None}),
            "unknown HTTP version": (b"GET /livez HTTP/9.9\r\n" + host + b"\r\n", {400, 505, None}),
            "huge URL": (b"GET /api/messages?" + b"a" * 200_000 + b" HTTP/1.1\r\n" + host
                         + b"\r\n", {400, 414, 431, None}),
            "many headers": (b"GET /livez HTTP/1.1\r\n" + host
                             + b"".join(b"X-%d: y\r\n" % i for i in range(5000)) + b"\r\n",
                             {400, 431, None}),
            "huge header": (b"GET /livez HTTP/1.1\r\n" + host + b"X: " + b"y" * 100_000
                            + b"\r\n\r\n", {400, 431, None}),
            "body past the limit on clear": (b"POST /api/messages/clear HTTP/1.1\r\n" + host
                                             + b"Content-Length: 99999999999\r\n\r\nxx",
                                             {400, 413, None}),
            "negative Content-Length on clear": (b"POST /api/messages/clear HTTP/1.1\r\n" + host
                                                 + b"Content-Length: -5\r\n\r\n", {400, None}),
            "bad chunked body on clear": (b"POST /api/messages/clear HTTP/1.1\r\n" + host
                                          + b"Transfer-Encoding: chunked\r\n\r\nZZZ\r\nxx\r\n",
                                          {400, None}),
            "two Content-Lengths on clear": (b"POST /api/messages/clear HTTP/1.1\r\n" + host
                                             + b"Content-Length: 0\r\nContent-Length: 5\r\n\r\n",
                                             {400, None}),
            "foreign Host": (b"GET /api/stats HTTP/1.1\r\nHost: evil.example\r\n\r\n",
                             {400, 403, 421}),
            "path traversal": (b"GET /api/messages/../../../etc/passwd HTTP/1.1\r\n" + host
                               + b"\r\n", {400, 404}),
            "percent junk path": (b"GET /api/%ff%fe%00 HTTP/1.1\r\n" + host + b"\r\n",
                                  {400, 404}),
            "NUL in path": (b"GET /livez\x00 HTTP/1.1\r\n" + host + b"\r\n", {400, 404, None}),
            "unknown method": (b"BREW /livez HTTP/1.1\r\n" + host + b"\r\n", {400, 405, None}),
            "cross-origin clear": (b"POST /api/messages/clear HTTP/1.1\r\n" + host
                                   + b"Origin: http://evil.example\r\nContent-Length: 0\r\n\r\n",
                                   {403}),
        }
        for name, (payload, allowed) in raw_cases.items():
            status = http_raw(port, payload)
            check(status in allowed, f"{name}: answered {status}, expected one of {allowed}")
        guarded.verify("raw HTTP")

        bad_queries = ["limit=abc", "limit=-1", "offset=", "limit=99999999999999999999999",
                       "limit=1&limit=2", "offset=1e3", "limit=%ZZ", "limit=0x10"]
        for query in bad_queries:
            status, _ = engine.get(f"/api/messages?{query}")
            check(status == 400, f"query {query!r} answered {status}")
        for path in ["/api/messages/not-a-uuid", "/api/messages/" + "f" * 5000,
                     "/api/messages/%7B%7D/retry"]:
            check(engine.get(path)[0] in (400, 404, 405), f"{path[:60]} accepted")
        odd_but_fine = ["state=%00&limit=1", "state=" + "x" * 5000 + "&limit=1",
                        "unknown=1&limit=1", "state=Pending&limit=1",
                        f"limit={2**64 - 1}", f"offset={2**64 - 1}",
                        f"limit={2**64 - 1}&offset={2**64 - 1}", f"offset={2**64 - 2}&limit=5",
                        f"state=completed&limit={2**64 - 1}&offset=1"]
        for query in odd_but_fine:
            status, body = engine.get(f"/api/messages?{query}")
            check(status == 200, f"query {query[:40]!r} answered {status}")
            answer = json.loads(body)
            check(answer["total"] >= len(answer["messages"]), f"query {query[:40]!r}: {answer}")
        guarded.verify("queries")

        # A slow HTTP client does not hold up others.
        slow = socket.create_connection(("127.0.0.1", port))
        slow.sendall(b"GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
        for _ in range(20):
            check(engine.get("/api/stats")[0] == 200, "served beside a slow HTTP client")
        slow.close()
        guarded.verify("slow HTTP")
    finally:
        guarded.close()


# Runs the engine from a lean process of its own, so that the peak memory reported for the child
# is the engine's own and not this test process's (a forked child starts with its parent's).
LAUNCHER = """
import os, signal, sys
pid = os.fork()
if pid == 0:
    out = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    os.dup2(out, 1)
    os.dup2(out, 2)
    os.execv(sys.argv[1], [sys.argv[1], "--config", sys.argv[3]])
signal.signal(signal.SIGALRM, lambda *_: os.kill(pid, signal.SIGKILL))
signal.alarm(int(sys.argv[4]))
_, status, usage = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)
"""


def run_with_config(tmp, name, text_or_bytes, timeout=30):
    """Runs `pelorin --config` on the given file contents; gives (exit status, output,
    seconds, peak resident MiB)."""
    path = tmp / f"{name.replace(' ', '_')}.yaml"
    out = tmp / f"{name.replace(' ', '_')}.out"
    data = text_or_bytes.encode() if isinstance(text_or_bytes, str) else text_or_bytes
    path.write_bytes(data)
    del data
    started = time.monotonic()
    # The launcher kills the engine after `timeout` seconds (exit status -9).
    result = subprocess.run(["python3", "-c", LAUNCHER, str(PELORIN), str(out), str(path),
                             str(timeout)], capture_output=True, timeout=timeout + 30,
                            env={**os.environ, "HOME": str(tmp)})
    code, rss_kib = (int(v) for v in result.stdout.split())
    output = out.read_text(errors="replace")
    return code, output, time.monotonic() - started, rss_kib / 1024


def billion_laughs(levels=9):
    lines = ['l0: &l0 ["lol","lol","lol","lol","lol","lol","lol","lol","lol","lol"]']
    for i in range(1, levels + 1):
        lines.append(f"l{i}: &l{i} [" + ",".join([f"*l{i - 1}"] * 10) + "]")
    return lines


def test_hostile_config_files(tmp):
    # Should a case be read as valid, the engine would start on these free ports, not the
    # default ones, and the exit status check fails it.
    sink = (f"api:\n  host: \"127.0.0.1\"\n  port: {free_port()}\n"
            f"redb:\n  data_dir: \"{tmp / 'queue'}\"\n"
            "sinks:\n  - type: webhook\n    url: \"http://127.0.0.1:9/x\"\n")
    tcp = f"tcp:\n  host: \"127.0.0.1\"\n  port: {free_port()}\n"
    depth = 2000
    cases = {
        "deep flow sequences": "tcp: " + "[" * 100_000 + "]" * 100_000 + "\n",
        "deep flow maps": "tcp: " + "{a: " * 50_000 + "1" + "}" * 50_000 + "\n",
        "deep block maps": "".join("  " * i + f"k{i}:\n" for i in range(depth)) + "  " * depth
                           + "v\n",
        "unclosed deep nesting": "tcp: " + "[" * 200_000 + "\n",
        "huge scalar": "tcp:\n  host: \"" + "h" * (48 << 20) + "\"\n" + sink,
        "huge sequence": "tcp:\n  host: [" + "1," * 2_000_000 + "1]\n" + sink,
        "billion laughs as a section": "\n".join(billion_laughs()) + "\ntcp: *l9\n" + sink,
        "billion laughs as the sinks": "\n".join(billion_laughs()) + "\nsinks: *l9\n",
        "billion laughs at the top": "\n".join(billion_laughs()) + "\n",
        "alias to an unknown anchor": "tcp: *nowhere\n" + sink,
        "self-referencing anchor": "tcp: &a [*a]\n" + sink,
        "many documents": "---\ntcp: {}\n" * 100_000,
        "binary": random.Random(5).randbytes(1 << 20),
        "UTF-16": ("tcp:\n  port: 1\n" + sink).encode("utf-16"),
        "NUL bytes": "tcp:\n  host: \"a\x00b\"\n" + sink,
        "huge port": "tcp:\n  port: " + "9" * 100_000 + "\n" + sink,
        "many sinks of garbage": "sinks:\n" + "  - {type: webhook, url: 5}\n" * 200_000,
    }
    figures = []
    for name, text in cases.items():
        code, output, seconds, rss_mib = run_with_config(tmp, name, text)
        figures.append(f"{name}: {seconds:.2f}s {rss_mib:.0f} MiB")
        check(code == 1, f"{name}: exit status {code}, output {output[-400:]!r}")
        errors = [line for line in output.splitlines() if line.startswith("❌")]
        check(errors, f"{name}: no error line: {output[:400]!r}")
        check(len(output) < len(text) + 8192, f"{name}: {len(output)} bytes of output")
        print(f"  {name}: {errors[0][:150]}")
        check(seconds < 20, f"{name}: took {seconds:.1f}s")
        check(rss_mib < 1024, f"{name}: used {rss_mib:.0f} MiB")
    print("  " + "; ".join(figures))


def test_hostile_inbox_files(tmp):
    inbox = tmp / "inbox"
    guarded = Guarded(tmp, inbox=inbox)
    engine = guarded.engine
    failed = inbox / "failed"
    try:
        wait_until(lambda: failed.is_dir(), 10, "failed/")
        # Over the 64 MiB limit (sparse, so the test does not write it all).
        with open(inbox / "huge.hl7.part", "wb") as f:
            f.write(hl7_message("HUGE").encode() + b"\rOBX|1|ED|")
            f.truncate((64 << 20) + 4096)
        os.rename(inbox / "huge.hl7.part", inbox / "huge.hl7")
        (inbox / "binary.hl7").write_bytes(random.Random(11).randbytes(100_000))
        (inbox / "bom.hl7").write_bytes(b"\xef\xbb\xbf" + hl7_message("BOM").encode())
        os.mkfifo(inbox / "pipe.hl7")
        (inbox / "folder.hl7").mkdir()
        for name in ("huge.hl7", "binary.hl7", "bom.hl7"):
            wait_until(lambda: (failed / name).exists(), 30, f"{name} in failed/")
        wait_until(lambda: "huge.hl7" in engine.log_text()
                   and "exceeds the maximum size" in engine.log_text(), 10,
                   "the reason for huge.hl7 in the log")
        guarded.verify("huge and binary files")

        # Files that disappear or shrink at random moments around their reading (the watcher
        # takes a file once it has settled for a quarter second).
        rng = random.Random(13)
        names, timers = [], []
        for i in range(12):
            name = f"vanish-{i}.hl7"
            text = hl7_message(f"VANISH-{i}", extra_segments=[f"OBX|1|TX|||{'v' * (8 << 20)}"])
            (inbox / name).write_text(text)
            names.append((name, f"VANISH-{i}", text))

            def spoil(path=inbox / name, truncate=i % 2 == 1):
                try:
                    if truncate:
                        os.truncate(path, 4096)
                    else:
                        os.remove(path)
                except FileNotFoundError:
                    pass  # already taken
            timer = threading.Timer(rng.uniform(0.2, 0.9), spoil)
            timer.start()
            timers.append(timer)
        for timer in timers:
            timer.join()
        # A good file after them is still processed.
        (inbox / "after.hl7").write_text(hl7_message("AFTER-VANISH"))
        wait_until(lambda: (inbox / "processed" / "after.hl7").exists(), 30,
                   "a good file after the vanishing ones")
        records = {control_id_of(r["content"]): r for r in engine.messages()}
        stored_vanished = 0
        for name, cid, text in names:
            if cid in records:
                stored_vanished += 1
                # Whole, or the 4 KiB the file was cut to before it settled; never a torn read.
                content = records[cid]["content"]
                check(content in (text, text[:4096]),
                      f"{cid} stored {len(content)} bytes of {len(text)}")
            check(not (inbox / "processed" / name).exists() or cid in records,
                  f"{name} moved to processed/ but not stored")
        # Shrunk files that were read only after shrinking end in failed/ (not an HL7 whole).
        wait_until(lambda: all(not (inbox / name).exists() for name, _, _ in names), 30,
                   "every spoiled file moved out of the inbox")
        print(f"  {stored_vanished} of {len(names)} spoiled files were stored (whole or as cut)")
        check(engine.alive(), "engine died on vanishing files")
        guarded.verify("vanishing files", added=stored_vanished + 1)
    finally:
        guarded.close()


def tree(folder):
    """Every entry under `folder` with its mode and its content (a link's target)."""
    entries = {}
    for path in sorted(Path(folder).rglob("*")):
        info = path.lstat()
        if path.is_symlink():
            what = "-> " + os.readlink(path)
        elif path.is_file():
            what = path.read_bytes()
        else:
            what = "folder"
        entries[str(path.relative_to(folder))] = (oct(info.st_mode), what)
    return entries


LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z (TRACE|DEBUG|INFO|WARN|ERROR) ")


def test_hostile_inbox_entries(tmp):
    """Entries planted by anyone who may write into the inbox, each before the engine starts:
    nothing outside the inbox is read, written or moved, and the log stays one line per
    event."""
    outside = tmp / "outside"
    (outside / "elsewhere").mkdir(parents=True)
    secret = hl7_message("SECRET", extra_segments=["NTE|1||readable by the engine's user only"])
    (outside / "patient.hl7").write_text(secret)
    os.chmod(outside / "patient.hl7", 0o600)
    (outside / "elsewhere" / "kept.hl7").write_text("kept")
    forged = "evil\n2026-01-01T00:00:00.000000Z ERROR pelorin::api: forged\x1b[2J.hl7"

    def plant_probe_link(inbox):
        os.symlink(outside / "patient.hl7", inbox / ".pelorin_access_test")

    def plant_linked_file(inbox):
        os.symlink(outside / "patient.hl7", inbox / "linked.hl7")

    def plant_linked_processed(inbox):
        os.symlink(outside / "elsewhere", inbox / "processed")

    def plant_forged_name(inbox):
        (inbox / forged).write_text(hl7_message("FORGED"))

    cases = [
        # name, plant, the log text that shows it was met, where the entry ends
        ("a link named like the probe", plant_probe_link, "Directory is writable",
         ".pelorin_access_test"),
        ("a linked .hl7 file", plant_linked_file, "a symbolic link is never read",
         "failed/linked.hl7"),
        ("a linked processed/", plant_linked_processed, "is a symbolic link, not a folder",
         "processed"),
        ("a name with a line break and an escape", plant_forged_name, "Enqueued message",
         f"processed/{forged}"),
    ]
    webhook = Webhook()
    try:
        before = tree(outside)
        for i, (name, plant, logged, ends_at) in enumerate(cases):
            inbox = tmp / f"inbox-{i}"
            inbox.mkdir()
            plant(inbox)
            engine = Engine(tmp / f"engine-{i}", webhook.url, inbox=inbox).start()
            try:
                wait_until(lambda: logged in engine.log_text(), 20, f"{name}: {logged!r} logged")
                wait_until(lambda: os.path.lexists(inbox / ends_at), 20,
                           f"{name}: {ends_at} in the inbox")
                # Where the watcher could start, a good file is still taken.
                if plant is not plant_linked_processed:
                    (inbox / "good.hl7").write_text(hl7_message(f"GOOD-{i}"))
                    wait_until(lambda: (inbox / "processed" / "good.hl7").exists(), 20,
                               f"{name}: good.hl7 processed")
                check(mllp_send_message(engine.tcp_port, hl7_message(f"TCP-{i}")) is not None,
                      f"{name}: the engine does not serve MLLP")
                stored = [r["content"] for r in engine.messages()]
                check(not any("readable by the engine" in c for c in stored),
                      f"{name}: the linked file's content was stored")
                check(tree(outside) == before, f"{name}: something outside the inbox changed")
                log = engine.log_file.read_bytes()
                for raw in (b"\x1b", b"\r", b"\x00"):
                    check(raw not in log, f"{name}: raw {raw!r} in the log")
                for line in log.decode("utf-8").splitlines():
                    check(LOG_LINE.match(line), f"{name}: a log line of its own: {line[:120]!r}")
                print(f"  {name}: kept inside the inbox")
            finally:
                code = engine.stop()
                check(code == 0, f"{name}: engine exit status {code}")
    finally:
        webhook.close()
