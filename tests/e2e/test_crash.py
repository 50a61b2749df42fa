"""Crash safety: every acknowledged message survives SIGKILL of the engine at random moments
under load and is delivered at least once; a webhook that fails, hangs and recovers ends with
every message Completed, or Failed with its last error once the attempts are spent."""

import os
import random
import subprocess
import threading
import time

from harness import (Engine, Webhook, ack_fields, check, control_id_of, hl7_message,
                     mllp_send_message, wait_until)

TESTS = ["test_sigkill_under_load_loses_nothing_acknowledged",
         "test_webhook_fails_hangs_and_recovers", "test_failed_after_attempts_with_last_error"]

ROUNDS = int(os.environ.get("PELORIN_E2E_CRASH_ROUNDS", "5"))
CLIENTS = 4


class Load:
    """Concurrent MLLP clients sending unique messages until stopped; records what was
    acknowledged. Client 0 is python3-hl7's mllp_send, the others raw sockets."""

    def __init__(self, port, round_no, workdir):
        self.port = port
        self.round_no = round_no
        self.workdir = workdir
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.acked = set()
        self.sent = 0
        self.wrong_acks = []
        self.threads = [threading.Thread(target=self.client, args=(i,), daemon=True)
                        for i in range(CLIENTS)]

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(30)

    def client(self, index):
        n = 0
        while not self.stop.is_set():
            cid = f"CR{self.round_no}-{index}-{n}"
            n += 1
            with self.lock:
                self.sent += 1
            try:
                if index == 0:
                    ack = self.mllp_send(cid)
                else:
                    ack = mllp_send_message(self.port, hl7_message(cid), timeout=5)
            except OSError:
                ack = None  # the engine is down: refused or reset
            if ack is None:
                if self.stop.wait(0.01):
                    return
                continue
            with self.lock:
                if ack == ("AA", cid):
                    self.acked.add(cid)
                else:
                    self.wrong_acks.append((cid, ack))

    def mllp_send(self, cid):
        path = self.workdir / f"load-{self.round_no}.hl7"
        path.write_text(hl7_message(cid))
        result = subprocess.run(["mllp_send", "--loose", "--port", str(self.port), "--file",
                                 str(path), "127.0.0.1"], capture_output=True, timeout=20)
        if result.returncode != 0:
            return None
        return ack_fields(result.stdout.decode("utf-8", "replace").strip("\x0b\x1c\r\n"))

    def count(self):
        with self.lock:
            return len(self.acked)


def stored_control_ids(engine):
    ids = [control_id_of(r["content"]) for r in engine.messages()]
    check(len(ids) == len(set(ids)), "a message stored twice")
    return set(ids)


def test_sigkill_under_load_loses_nothing_acknowledged(tmp):
    seed = int(os.environ.get("PELORIN_E2E_SEED", str(random.randrange(1 << 30))))
    rng = random.Random(seed)
    print(f"  crash rounds: {ROUNDS}, clients: {CLIENTS}, seed: {seed}")
    webhook = Webhook()
    engine = Engine(tmp / "engine", webhook.url, workers=2)
    acked = set()
    sent = 0
    try:
        for round_no in range(ROUNDS):
            engine.start()
            # The database opened cleanly and everything acknowledged so far is still there.
            stored = stored_control_ids(engine)
            missing = acked - stored
            check(not missing, f"round {round_no}: acknowledged but not stored: "
                               f"{sorted(missing)[:10]} ({len(missing)} in all)")
            before = len(acked)
            with Load(engine.tcp_port, round_no, tmp) as load:
                # Let the load get going, then kill at a random moment.
                wait_until(lambda: load.count() >= 20, 30, "the load to be acknowledged")
                time.sleep(rng.uniform(0.0, 1.5))  # the random moment of the kill
                engine.kill()
            check(not load.wrong_acks, f"acknowledgements for other messages: {load.wrong_acks}")
            acked |= load.acked
            sent += load.sent
            print(f"  round {round_no}: {len(acked) - before} acknowledged, "
                  f"{len(stored)} stored before the round")

        engine.start()
        stored = stored_control_ids(engine)
        missing = acked - stored
        check(not missing, f"acknowledged but lost: {sorted(missing)[:10]} ({len(missing)})")
        # Records that were Processing at a kill are delivered too.
        try:
            wait_until(lambda: acked <= webhook.delivered_ids(), 90,
                       "delivery of every acknowledged message", interval=0.2)
        except Exception:
            undelivered = acked - webhook.delivered_ids()
            states = {}
            for r in engine.messages():
                if control_id_of(r["content"]) in undelivered:
                    states[r["state"]] = states.get(r["state"], 0) + 1
            print(f"  undelivered: {len(undelivered)}, their states {states}, "
                  f"stats {engine.stats()}")
            raise
        wait_until(lambda: engine.stats()["completed"] == len(stored), 60,
                   "every stored record Completed", interval=0.2)
        stats = engine.stats()
        check(stats["failed"] == 0 and stats["cancelled"] == 0, f"stats {stats}")
        log = engine.log_text()
        queue_errors = [line for line in log.splitlines() if " ERROR pelorin::queue" in line]
        check(not queue_errors, f"queue errors after crashes: {queue_errors[:5]}")
        interrupted = sum(int(line.rsplit("count=", 1)[1]) for line in log.splitlines()
                          if "interrupted in processing returned to pending" in line)
        deliveries = webhook.delivery_count()
        print(f"  crash safety: {sent} sent, {len(acked)} acknowledged, {len(stored)} stored, "
              f"{len(acked & webhook.delivered_ids())} acknowledged and delivered, "
              f"{deliveries - len(webhook.delivered_ids())} delivered more than once, "
              f"{interrupted} interrupted deliveries resumed, {engine.starts} clean starts")
    finally:
        code = engine.stop()
        webhook.close()
    check(code == 0, f"engine exit status {code}")


def send_batch(engine, prefix, count):
    ids = [f"{prefix}-{i}" for i in range(count)]
    for cid in ids:
        check(mllp_send_message(engine.tcp_port, hl7_message(cid)) == ("AA", cid),
              f"no AA for {cid}")
    return set(ids)


def test_webhook_fails_hangs_and_recovers(tmp):
    webhook = Webhook()
    webhook.mode = "fail"
    engine = Engine(tmp / "engine", webhook.url, workers=2, max_attempts=10, sink_timeout=1)
    engine.start()
    try:
        ids = send_batch(engine, "WH", 10)

        def all_with_error(fragment):
            records = engine.messages()
            return len(records) == len(ids) and all(
                r["state"] in ("Retrying", "Processing") and r["attempts"] >= 1
                and r["last_error"] and fragment in r["last_error"].lower() for r in records)

        wait_until(lambda: all_with_error("500"), 30, "every record Retrying after a 500")
        # Now the receiver hangs past the 1 s sink time-out.
        requests_before = webhook.requests
        webhook.mode = "hang"
        wait_until(lambda: all_with_error("time"), 60, "every record Retrying after a time-out",
                   interval=0.2)
        check(webhook.requests > requests_before, "no request reached the hanging receiver")
        check(engine.get("/livez")[0] == 200, "engine not serving while the webhook hangs")
        # Healthy again: everything ends Completed.
        webhook.mode = "ok"
        wait_until(lambda: ids <= webhook.delivered_ids(), 90, "delivery after recovery",
                   interval=0.2)
        wait_until(lambda: engine.stats()["completed"] == len(ids), 30, "all Completed")
        for record in engine.messages():
            check(record["state"] == "Completed" and record["attempts"] >= 2,
                  f"record after recovery: {record}")
    finally:
        code = engine.stop()
        webhook.close()
    check(code == 0, f"engine exit status {code}")


def test_failed_after_attempts_with_last_error(tmp):
    webhook = Webhook()
    webhook.mode = "fail"
    engine = Engine(tmp / "engine", webhook.url, workers=2, max_attempts=2, sink_timeout=1)
    engine.start()
    try:
        ids = send_batch(engine, "FL", 5)
        wait_until(lambda: engine.stats()["failed"] == len(ids), 30, "all Failed")
        for record in engine.messages(state="failed"):
            check(record["attempts"] == 2 and record["last_error"]
                  and "500" in record["last_error"] and record["next_retry"] is None,
                  f"failed record: {record}")
        # A manual retry with a healthy receiver delivers them.
        webhook.mode = "ok"
        for record in engine.messages():
            engine.json(f"/api/messages/{record['id']}/retry", "POST")
        wait_until(lambda: ids <= webhook.delivered_ids(), 30, "delivery after manual retry")
        wait_until(lambda: engine.stats()["completed"] == len(ids), 30, "all Completed")
    finally:
        code = engine.stop()
        webhook.close()
    check(code == 0, f"engine exit status {code}")
