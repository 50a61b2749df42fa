"""Hostile peers and local users against the engine's bounds: outside text in log lines, the
memory of unfinished frames, refused connections, queue files and folders, list answers and the
secrets in webhook URLs. One test per fault, each against the real executable."""

import json
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from harness import Engine, Failure, Webhook, check, hl7_message, mllp_send_message, wait_until

TESTS = [
    "test_list_of_large_records",
    "test_url_secrets_masked_by_position",
]


# --- list answers ---------------------------------------------------------------------------

def proc_status_kib(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise Failure(f"no {field} in /proc/{pid}/status")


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
    engine = Engine(tmp / "engine", webhook.url, log_level="debug")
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
    sinks = "".join(f"  - type: webhook\n    url: \"{url}\"\n    timeout: 5\n"
                    for url, _, _ in cases)
    engine.config_file.write_text(
        f"tcp:\n  host: \"127.0.0.1\"\n  port: {engine.tcp_port}\n"
        f"api:\n  host: \"127.0.0.1\"\n  port: {engine.api_port}\n"
        f"workers:\n  count: 1\n"
        f"sinks:\n{sinks}"
        f"redb:\n  data_dir: \"{engine.workdir / 'queue'}\"\n")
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
