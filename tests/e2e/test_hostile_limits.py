"""Hostile peers and local users against the engine's bounds: outside text in log lines, the
memory of unfinished frames, refused connections, queue files and folders, list answers and the
secrets in webhook URLs. One test per fault, each against the real executable."""

from harness import Engine, Webhook, check, wait_until  # noqa: F401

TESTS = [
    "test_outside_text_in_log_lines",
]


# --- outside text in log lines ----------------------------------------------------------------

from pathlib import Path  # noqa: E402

from harness import mllp_send_message  # noqa: E402


def peak_memory_kib(pid):
    """VmHWM, the most memory the process has held at once."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM in /proc")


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
        before = peak_memory_kib(engine.process.pid)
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
        grown = peak_memory_kib(engine.process.pid) - before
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
