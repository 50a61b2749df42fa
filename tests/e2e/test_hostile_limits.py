"""Hostile peers and local users against the engine's bounds: outside text in log lines, the
memory of unfinished frames, refused connections, queue files and folders, list answers and the
secrets in webhook URLs. One test per fault, each against the real executable."""

import json
import os
import pwd
import re
import select
import socket
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from harness import (Engine, Failure, PELORIN, Webhook, check, hl7_message, mllp_send_message,
                     wait_until)
from test_hostile import raise_open_file_limit

TESTS = [
    "test_one_address_holding_all_it_may",
    "test_reconnect_loop_at_the_address_cap",
    "test_queue_folder_of_another_user_or_with_planted_links",
    "test_modes_left_open_by_an_older_version",
    "test_list_of_large_records",
    "test_url_secrets_masked_by_position",
    "test_outside_text_in_log_lines",
]


def proc_status_kib(pid, field):
    """A field of /proc/PID/status in KiB, such as VmHWM: the most memory held at once."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise Failure(f"no {field} in /proc/{pid}/status")


# --- one address cannot take every unfinished frame's memory, nor flood the log ------------------

def connect_from(source, port, timeout=10.0):
    """A connection to the engine from the loopback address `source` (all of 127/8 is lo)."""
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def closed_by_peer(s):
    if not select.select([s], [], [], 0)[0]:
        return False
    try:
        return s.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def bytes_received_from(engine, address):
    return engine.metrics().get(
        ("pelorin_tcp_bytes_received_total", frozenset({("connection_id", address)})), 0)


def hold_unfinished_frame(engine, source, content):
    """Opens a connection from `source` that sends a frame without its end block, and waits
    until the engine has read all of it (the connection stays open, holding the frame) or
    closed the connection (no room for it). Returns the socket, or None when it was closed."""
    before = bytes_received_from(engine, source)
    s = connect_from(source, engine.tcp_port)
    payload = b"\x0b" + content
    try:
        s.sendall(payload)
    except OSError:  # closed while the frame was still coming
        s.close()
        return None
    wait_until(lambda: closed_by_peer(s)
               or bytes_received_from(engine, source) >= before + len(payload), 20,
               f"the engine to read or close a frame of {len(content)} bytes from {source}",
               interval=0.01)
    if closed_by_peer(s):
        s.close()
        return None
    return s


def refusal_counts(log, text, address):
    """(lines, sum of their counts) of the log lines with `text` for `address`."""
    lines = [line for line in log.splitlines()
             if text in line and f"remote_addr={address}:" in line]
    total = 0
    for line in lines:
        match = re.search(r" count=([0-9]+)", line)
        total += int(match.group(1)) if match else 0
    return len(lines), total


def test_one_address_holding_all_it_may(tmp):
    """One address fills all it may of the unfinished-frame memory with large frames that it
    never ends, down to the last few bytes; meanwhile another address sends ordinary messages,
    and every one is acknowledged."""
    webhook = Webhook()
    engine = Engine(tmp / "engine", webhook.url).start()
    holder, honest = "127.0.0.2", "127.0.0.1"  # the honest sender connects from 127.0.0.1
    held = []
    try:
        # Frames of falling sizes, each size until the engine has no room for one more: what
        # is left between the held frames and the bound is then smaller than the last size.
        header = hl7_message("HOLD").encode() + b"\rOBX|1|ED|"
        for size in (40 << 20, 3 << 20, 200 << 10, 12 << 10, 500, 40):
            content = header[:size] + b"A" * (size - len(header))
            for _ in range(64):
                s = hold_unfinished_frame(engine, holder, content)
                if s is None:
                    break
                held.append(s)
            else:
                raise Failure(f"64 frames of {size} bytes from one address all held")
        check(held, "the holder holds nothing")

        acked = [mllp_send_message(engine.tcp_port, hl7_message(f"HONEST-{i}"))
                 for i in range(20)]
        check(acked == [("AA", f"HONEST-{i}") for i in range(20)],
              f"ordinary messages from another address while one holds all it may: {acked}")
        text = "Connection closed: unfinished frames would pass their memory bound"
        lines, count = refusal_counts(engine.log_text(), text, holder)
        check(lines > 0 and count > 0, "the holder's refusals are not logged with a count")
        check(refusal_counts(engine.log_text(), text, honest) == (0, 0),
              "the honest address was refused for memory")
    finally:
        for s in held:
            s.close()
        engine.stop()
        webhook.close()


def test_reconnect_loop_at_the_address_cap(tmp):
    """One address holds its 2048 connections and reconnects in a loop: each further
    connection is refused, but the log gets about one line a second, each with the number of
    refusals since the last, and no refusal goes uncounted."""
    cap, loops = 2048, 3000
    limit = raise_open_file_limit(cap + 512)
    check(limit >= cap + 256, f"open-file limit {limit} too low for {cap} connections")
    webhook = Webhook()
    engine = Engine(tmp / "engine", webhook.url).start()
    source = "127.0.0.4"
    held = []
    try:
        held = [connect_from(source, engine.tcp_port) for _ in range(cap)]
        wait_until(lambda: engine.metrics().get(("pelorin_tcp_connections_active", frozenset()), 0)
                   >= cap, 20, f"the engine to serve {cap} connections from {source}")
        began = time.monotonic()
        for _ in range(loops):
            s = connect_from(source, engine.tcp_port)
            try:
                check(s.recv(1) == b"", "a connection beyond the cap was answered")
            except ConnectionResetError:
                pass
            finally:
                s.close()
        text = "Connection refused: too many connections from this address"

        def all_counted():
            lines, count = refusal_counts(engine.log_text(), text, source)
            return (lines, count) if count >= loops else None

        lines, count = wait_until(all_counted, 10, f"log lines that count {loops} refusals")
        elapsed = time.monotonic() - began
        check(count == loops, f"{count} refusals counted in the log, {loops} made")
        check(lines <= 2 + elapsed, f"{lines} refusal lines in {elapsed:.1f}s")
        check(mllp_send_message(engine.tcp_port, hl7_message("BESIDE")) == ("AA", "BESIDE"),
              "another address beside the refused one")
    finally:
        for s in held:
            s.close()
        engine.stop()
        webhook.close()


# --- queue files and folders ------------------------------------------------------------------

def run_until_exit(engine, timeout=20):
    """Runs `engine` where it should refuse to start: gives (exit status, output), or None
    when it was still running after `timeout` seconds (then it is killed)."""
    try:
        result = subprocess.run([str(PELORIN), "--config", str(engine.config_file)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    return result.returncode, result.stdout.decode(errors="replace")


def mode(path):
    return os.lstat(path).st_mode & 0o7777


def test_queue_folder_of_another_user_or_with_planted_links(tmp):
    """A queue folder another user owns and everybody may write, with the lock file planted as
    that user's link to a file of ours; and a folder of ours whose database is a link. The
    engine refuses to start, naming the folder or the file, and the file of ours is unchanged."""
    nobody = pwd.getpwnam("nobody")
    ours = tmp / "ours.txt"
    ours.write_text("the engine's user's own file\n")
    before = (ours.read_bytes(), mode(ours))

    def foreign_folder_with_lock_link(queue):
        queue.mkdir()
        os.chown(queue, nobody.pw_uid, nobody.pw_gid)
        os.chmod(queue, 0o777)
        os.symlink(ours, queue / "queue.redb-lock")
        os.lchown(queue / "queue.redb-lock", nobody.pw_uid, nobody.pw_gid)

    def own_folder_with_database_link(queue):
        queue.mkdir(mode=0o700)
        os.symlink(ours, queue / "queue.redb")

    cases = [
        ("another user's folder open to all, a planted lock link", foreign_folder_with_lock_link,
         "Queue directory {queue} is owned by another user; refusing to keep messages there"),
        ("a folder of ours with a linked database", own_folder_with_database_link,
         "Queue file {queue}/queue.redb is a symbolic link; refusing to use it"),
    ]
    for i, (name, plant, refusal) in enumerate(cases):
        engine = Engine(tmp / f"shared-{i}", "http://127.0.0.1:9/x")
        queue = engine.workdir / "queue"
        plant(queue)
        entries = sorted(os.listdir(queue))
        ended = run_until_exit(engine)
        check((ours.read_bytes(), mode(ours)) == before, f"{name}: the file of ours changed")
        check(ended is not None, f"{name}: the engine started instead of refusing")
        status, output = ended
        expected = refusal.format(queue=queue)
        check(status == 1 and expected in output,
              f"{name}: exit status {status}, no {expected!r} in:\n{output[-800:]}")
        check(sorted(os.listdir(queue)) == entries, f"{name}: files made in the queue folder")
        print(f"  {name}: refused, {expected}")


def test_modes_left_open_by_an_older_version(tmp):
    """Files and folders of an install made before they were private: after a restart the
    queue files are 0600 and processed/ and failed/ 0700, the inbox and the configured queue
    folder keep their modes, and one line says what was narrowed (none at the next start)."""
    inbox = tmp / "inbox"
    inbox.mkdir()
    webhook = Webhook()
    try:
        engine = Engine(tmp / "engine", webhook.url, inbox=inbox).start()
        check(engine.stop() == 0, "first run's exit status")
        queue = engine.workdir / "queue"
        older = {queue / "queue.redb": (0o644, 0o600), queue / "queue.redb-lock": (0o644, 0o600),
                 inbox / "processed": (0o755, 0o700), inbox / "failed": (0o755, 0o700),
                 inbox: (0o755, 0o755), queue: (0o755, 0o755)}
        for path, (was, _) in older.items():
            os.chmod(path, was)

        narrowed = "Made private what an older version left open to other users"
        for run in (2, 3):
            engine.start()
            cid = f"RUN-{run}"
            check(mllp_send_message(engine.tcp_port, hl7_message(cid)) == ("AA", cid),
                  f"run {run}: a message was not stored")
            check(engine.stop() == 0, f"run {run}: exit status")
            modes = {str(path): oct(mode(path)) for path in older}
            expected = {str(path): oct(now) for path, (_, now) in older.items()}
            check(modes == expected, f"run {run}: modes {modes}, expected {expected}")
        lines = [line for line in engine.log_text().splitlines() if narrowed in line]
        check(len(lines) == 1, f"{len(lines)} lines say what was narrowed: {lines}")
        for path, (was, now) in older.items():
            said = f"{path} {was:04o}->{now:04o}"
            check((said in lines[0]) == (was != now), f"{said!r} and the line: {lines[0]}")
        print(f"  {lines[0].split(': ', 1)[1]}")
    finally:
        webhook.close()


# --- list answers ---------------------------------------------------------------------------

def test_list_of_large_records(tmp):
    """One GET /api/messages over large records: the engine's peak memory grows by at most
    about twice the answer (the records as read from the database, and the answer written
    once), not by several copies of it."""
    records, filler = 128, "A" * (1 << 20)
    webhook = Webhook()
    engine = Engine(tmp / "engine", webhook.url).start()
    try:
        def send(i):
            text = hl7_message(f"BIG-{i}", extra_segments=(f"OBX|1|TX|||{filler}",))
            return mllp_send_message(engine.tcp_port, text, timeout=30)

        with ThreadPoolExecutor(4) as pool:
            acks = list(pool.map(send, range(records)))
        check(acks == [("AA", f"BIG-{i}") for i in range(records)],
              "every large record acknowledged")
        # All delivered: nothing changes while the list is read.
        wait_until(lambda: engine.stats()["completed"] == records, 60, "large records delivered")

        pid = engine.process.pid
        Path(f"/proc/{pid}/clear_refs").write_text("5")  # the peak starts again from here
        before = proc_status_kib(pid, "VmHWM")
        status, body = engine.get("/api/messages?limit=1000", timeout=120)
        grown = (proc_status_kib(pid, "VmHWM") - before) * 1024
        check(status == 200, f"GET /api/messages answered {status}")
        listed = json.loads(body)["messages"]
        check(len(listed) == records and all(filler in r["content"] for r in listed),
              "every large record listed whole")
        # The database pages the read maps in count too; a little room for buffers and stacks.
        allowed = 2 * len(body) + (32 << 20)
        check(grown <= allowed, f"peak memory grew {grown >> 20} MiB for an answer of "
                                f"{len(body) >> 20} MiB (allowed {allowed >> 20} MiB)")
    finally:
        engine.stop()
        webhook.close()


# --- secrets in webhook URLs ----------------------------------------------------------------

def test_url_secrets_masked_by_position(tmp):
    """Webhook URLs with credentials in every place they can hide: /api/config and the log show
    each with the user information, query values and fragment values masked, and nothing else
    changed."""
    webhook = Webhook()
    base = webhook.url  # http://127.0.0.1:PORT/hl7
    address = base[len("http://"):]
    cases = [  # (url, shown, secrets)
        (f"http://TOKEN-AS-USER@{address}", f"http://***@{address}", ["TOKEN-AS-USER"]),
        (f"http://user:PASSWORD-1@{address}", f"http://***@{address}", ["PASSWORD-1"]),
        (f"{base}#token=FRAGMENT-TOKEN", f"{base}#token=***", ["FRAGMENT-TOKEN"]),
        (f"{base}#BARE-FRAGMENT", f"{base}#***", ["BARE-FRAGMENT"]),
        (f"{base}?jwt=JWT-2&pw=PW-3&session=SESSION-4&hmac=HMAC-5&ward=WARD-6",
         f"{base}?jwt=***&pw=***&session=***&hmac=***&ward=***",
         ["JWT-2", "PW-3", "SESSION-4", "HMAC-5", "WARD-6"]),
    ]
    engine = Engine(tmp / "engine", [url for url, _, _ in cases], workers=1, log_level="debug")
    engine.start()
    try:
        check(mllp_send_message(engine.tcp_port, hl7_message("URL-1")) == ("AA", "URL-1"),
              "message acknowledged")
        wait_until(lambda: engine.stats()["completed"] == 1, 30, "delivered to every sink")
        check(webhook.delivery_count() == len(cases), "each sink delivered once")

        status, config = engine.get("/api/config")
        check(status == 200, f"GET /api/config answered {status}")
        shown = [sink["url"] for sink in json.loads(config)["sinks"]]
        check(shown == [s for _, s, _ in cases], f"URLs shown as {shown}")
        log = engine.log_text()
        for _, shown_url, _ in cases:
            check(f"Webhook delivery successful to {shown_url}" in log,
                  f"the log names the sink as {shown_url}")
        for secret in (s for _, _, secrets in cases for s in secrets):
            check(secret not in config.decode(), f"{secret} shown by GET /api/config")
            check(secret not in log, f"{secret} written to the log")
    finally:
        engine.stop()
        webhook.close()


# --- outside text in log lines ----------------------------------------------------------------

def test_outside_text_in_log_lines(tmp):
    """Fields of megabytes cannot make a log line of megabytes nor multiply the engine's memory,
    and bidirectional controls are escaped like the other controls."""
    mib = 1024 * 1024
    controls = "\x01" * (8 * mib)
    bidi = "RLO\u202eLRI\u2066" + "\u202e" * (8 * mib // 3)
    sent = {
        "CONTROLS": f"MSH|^~\\&|{controls}|SFAC|RECV|RFAC|20250101120000||ADT^A01|CONTROLS|P|2.5"
                    "\rPID|1||1^^^HOSP^MR||DOE^JOHN",
        "BIDI": f"MSH|^~\\&|E2E|{bidi}|RECV|RFAC|20250101120000||ADT^A01|BIDI|P|2.5"
                "\rPID|1||2^^^HOSP^MR||DOE^JANE",
    }
    webhook = Webhook()
    engine = Engine(tmp / "engine", webhook.url).start()
    try:
        before = proc_status_kib(engine.process.pid, "VmHWM")
        for cid, text in sent.items():
            check(mllp_send_message(engine.tcp_port, text, timeout=60) == ("AA", cid),
                  f"{cid} acknowledged")
        wait_until(lambda: webhook.delivered_ids() >= set(sent), 60, "both delivered")
        with webhook.lock:
            delivered = dict(webhook.deliveries)
        for cid, text in sent.items():
            check(delivered[cid] == text, f"{cid} delivered as sent")
        # A message is held a few times over (read, parsed, stored, acknowledged, delivered),
        # never many: here about 75 MiB for both; before, 330 MiB, the log line alone taking
        # twenty times its field.
        grown = proc_status_kib(engine.process.pid, "VmHWM") - before
        check(grown < 16 * 8 * 1024, f"peak memory grew by {grown} KiB for 8 MiB fields")

        log = engine.log_text()
        longest = max(len(line.encode()) for line in log.splitlines())
        check(longest < 8 * 1024, f"a log line of {longest} bytes")
        received = [line for line in log.splitlines() if "Received HL7 message" in line]
        check(len(received) == 2, f"{len(received)} lines for the received messages")
        check(any("sending_app=\"\\x01\\x01" in line and " bytes cut)" in line
                  for line in received), "the control field is shown cut, saying so")
        check(any("sending_facility=\"RLO\\u202eLRI\\u2066\\u202e" in line
                  and " bytes cut)" in line for line in received),
              "the bidirectional controls are shown escaped and cut, saying so")
        for control in ("\u202e", "\u2066", "\x01"):
            check(control not in log, f"{control!r} written raw to the log")
    finally:
        engine.stop()
        webhook.close()
