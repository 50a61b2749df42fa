"""Messages flow from clients nobody on this project wrote (python3-hl7's mllp_send, the npm
package node-hl7-client) and from inbox files through the queue to a webhook, and the REST API
and /metrics agree with what happened."""

import json
import os
import shutil
import subprocess
from pathlib import Path

from harness import (Engine, Webhook, ack_fields, check, control_id_of, hl7_message, wait_until)

NODE_DIR = Path(__file__).resolve().parent / "node"
TESTS = ["test_mllp_clients_to_webhook", "test_inbox_to_webhook", "test_rest_api_and_metrics"]


def mllp_send_cli(port, text, workdir):
    """One message through python3-hl7's mllp_send; returns (code, control id) or None."""
    path = workdir / f"{control_id_of(text)}.hl7"
    path.write_bytes(text.encode())
    result = subprocess.run(["mllp_send", "--loose", "--port", str(port), "--file", str(path),
                             "127.0.0.1"], capture_output=True, timeout=30)
    check(result.returncode == 0, f"mllp_send failed: {result.stderr.decode()[-500:]}")
    return ack_fields(result.stdout.decode("utf-8", "replace").strip("\x0b\x1c\r\n"))


def node_send(port, texts, workdir):
    """Messages through node-hl7-client; returns one result object per message."""
    path = workdir / "node-messages.json"
    path.write_text(json.dumps(texts))
    result = subprocess.run(["node", str(NODE_DIR / "send.js"), str(port), str(path)],
                            capture_output=True, timeout=120, cwd=NODE_DIR)
    check(result.returncode == 0, f"node client failed: {result.stderr.decode()[-800:]}")
    return [json.loads(line) for line in result.stdout.decode().splitlines()]


def records_by_control_id(engine):
    return {control_id_of(r["content"]): r for r in engine.messages()}


def test_mllp_clients_to_webhook(tmp):
    webhook = Webhook()
    engine = Engine(tmp / "engine", webhook.url).start()
    try:
        python_ids = [f"PY-{i}" for i in range(5)]
        for cid in python_ids:
            ack = mllp_send_cli(engine.tcp_port, hl7_message(cid), tmp)
            check(ack == ("AA", cid), f"mllp_send got {ack} for {cid}")

        node_ids = [f"NODE-{i}" for i in range(5)]
        results = node_send(engine.tcp_port, [hl7_message(cid) for cid in node_ids], tmp)
        check(len(results) == len(node_ids), f"node client answered {results}")
        for cid, result in zip(node_ids, results):
            check(result.get("acked") and result["ack_code"] == "AA"
                  and result["ack_control_id"] == cid, f"node client for {cid}: {result}")

        sent = set(python_ids + node_ids)
        wait_until(lambda: sent <= webhook.delivered_ids(), 30, "deliveries of every message")
        wait_until(lambda: engine.stats()["completed"] == len(sent), 30, "all Completed")
        records = records_by_control_id(engine)
        check(set(records) == sent, f"stored {sorted(records)}")
        for cid, record in records.items():
            check(record["state"] == "Completed" and record["attempts"] == 0
                  and record["last_error"] is None, f"record {cid}: {record}")
            check(record["source"]["source_type"] == "Tcp"
                  and record["source"]["details"].startswith("127.0.0.1:"), f"source {record}")
            check(engine.json(f"/api/messages/{record['id']}") == record, "GET by id")
        # The delivered text is the stored one.
        for cid, text in webhook.deliveries:
            check(records[cid]["content"] == text, f"delivered text of {cid} differs")
        check(webhook.bad_bodies == 0, "webhook bodies that were not the expected JSON")
        check_metrics_agree(engine, webhook, received={"tcp": len(sent)})
    finally:
        code = engine.stop()
        webhook.close()
    check(code == 0, f"engine exit status {code}")


def test_inbox_to_webhook(tmp):
    webhook = Webhook()
    inbox = tmp / "inbox"
    engine = Engine(tmp / "engine", webhook.url, inbox=inbox).start()
    try:
        wait_until(lambda: (inbox / "processed").is_dir() and (inbox / "failed").is_dir(), 10,
                   "processed/ and failed/")
        names = {"a.hl7": "FILE-A", "b.HL7": "FILE-B", "c.Hl7": "FILE-C"}
        for name, cid in names.items():
            staging = tmp / (name + ".tmp")
            staging.write_text(hl7_message(cid) + "\r")
            os.rename(staging, inbox / name)  # appears whole
        (inbox / "notes.txt").write_text(hl7_message("IGNORED"))
        (inbox / "bad.hl7").write_text("this is not HL7")

        wait_until(lambda: all((inbox / "processed" / n).exists() for n in names), 20,
                   "files moved to processed/")
        wait_until(lambda: (inbox / "failed" / "bad.hl7").exists(), 20, "bad.hl7 in failed/")
        wait_until(lambda: set(names.values()) <= webhook.delivered_ids(), 30, "deliveries")
        check((inbox / "notes.txt").exists(), "a .txt file was touched")
        check("bad.hl7" in engine.log_text() and "Failed to process" in engine.log_text(),
              "no reason logged for bad.hl7")

        wait_until(lambda: engine.stats()["completed"] == 3, 30, "3 Completed")
        check_metrics_agree(engine, webhook, received={"file": 3})

        # A burst of files at once: each is stored once and delivered.
        burst = {f"burst-{i}.hl7": f"BURST-{i}" for i in range(300)}
        for name, cid in burst.items():
            (inbox / name).write_text(hl7_message(cid))
        wait_until(lambda: set(burst.values()) <= webhook.delivered_ids(), 60,
                   "delivery of every file of the burst", interval=0.2)
        wait_until(lambda: all((inbox / "processed" / n).exists() for n in burst), 30,
                   "every file of the burst in processed/")
        records = records_by_control_id(engine)
        check(len(engine.messages()) == 3 + len(burst), "a file of the burst stored twice")
        check(set(names.values()) <= set(records), f"stored {sorted(records)[:10]}")
        for name, cid in names.items():
            source = records[cid]["source"]
            check(source["source_type"] == "File"
                  and source["details"] == f"file:{inbox / name}", f"source {source}")
    finally:
        code = engine.stop()
        webhook.close()
    check(code == 0, f"engine exit status {code}")


def test_rest_api_and_metrics(tmp):
    webhook = Webhook()
    engine = Engine(tmp / "engine", webhook.url).start()
    try:
        first = engine.metrics()
        check(not any(name == "pelorin_http_requests_total" and ("endpoint", "/metrics") in labels
                      for name, labels in first), "the first scrape counts itself")
        ids = [f"API-{i}" for i in range(25)]
        for cid in ids:
            check(engine_ack(engine, cid) == ("AA", cid), f"no AA for {cid}")
        wait_until(lambda: engine.stats()["completed"] == 25, 30, "25 Completed")

        # Paging: totals and pages agree with the stats.
        page1 = engine.json("/api/messages?limit=20&offset=0")
        page2 = engine.json("/api/messages?limit=20&offset=20")
        check(page1["total"] == page2["total"] == 25, "total")
        check(len(page1["messages"]) == 20 and len(page2["messages"]) == 5, "page sizes")
        all_ids = {m["id"] for m in page1["messages"] + page2["messages"]}
        check(len(all_ids) == 25, "pages overlap")

        records = records_by_control_id(engine)
        # Cancel one, retry one (delivered again), and check each state's count.
        cancel_id = records["API-0"]["id"]
        check(engine.json(f"/api/messages/{cancel_id}", "DELETE")["state"] == "cancelled",
              "cancel")
        retry_id = records["API-1"]["id"]
        before = sum(1 for cid, _ in webhook.deliveries if cid == "API-1")
        check(engine.json(f"/api/messages/{retry_id}/retry", "POST")["state"] == "pending",
              "retry")
        wait_until(lambda: sum(1 for cid, _ in webhook.deliveries if cid == "API-1") > before,
                   30, "the retried message delivered again")
        wait_until(lambda: engine.stats() == {"pending": 0, "processing": 0, "retrying": 0,
                                              "completed": 24, "failed": 0, "cancelled": 1},
                   30, "stats after cancel and retry")
        for state, count in (("completed", 24), ("cancelled", 1), ("failed", 0)):
            check(engine.json(f"/api/messages?state={state}&limit=0")["total"] == count,
                  f"total of {state}")
        # Upper-case and brace forms of an id find the same record.
        check(engine.json(f"/api/messages/{{{retry_id.upper()}}}")["id"] == retry_id, "id forms")
        check(engine.get("/api/messages/00000000-0000-4000-8000-000000000000")[0] == 404,
              "unknown id")

        # /metrics: each earlier scrape is counted, never the current one.
        scrapes_before = 1
        for _ in range(3):
            samples = engine.metrics()
            key = ("pelorin_http_requests_total",
                   frozenset({("endpoint", "/metrics"), ("method", "GET"), ("status", "200")}))
            check(samples.get(key) == scrapes_before,
                  f"http_requests_total {samples.get(key)} after {scrapes_before} scrapes")
            scrapes_before += 1
        uptime = [v for (n, _), v in samples.items() if n == "pelorin_service_uptime_seconds"]
        check(uptime and uptime[0] >= 0, "service uptime gauge")
        config = engine.json("/api/config")
        check_metrics_agree(engine, webhook, received={"tcp": 25})
        check(config["sinks"][0]["url"] == webhook.url and config["sinks"][0]["secret"] is None,
              f"config {config['sinks']}")

        cleared = engine.json("/api/messages/clear", "POST")
        check(cleared["cleared"] == 25, f"clear answered {cleared}")
        check(engine.stats() == dict.fromkeys(
            ("pending", "processing", "retrying", "completed", "failed", "cancelled"), 0),
            "stats after clear")
    finally:
        code = engine.stop()
        webhook.close()
    check(code == 0, f"engine exit status {code}")


def metric(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())), 0)


def check_metrics_agree(engine, webhook, received):
    """The message counters and queue gauges of /metrics agree with the API and the webhook."""
    stats = engine.stats()
    samples = engine.metrics()
    for source, count in received.items():
        got = metric(samples, "pelorin_messages_received_total", source=source)
        check(got == count, f"messages_received_total{{source={source}}} {got}, sent {count}")
    processed = sum(v for (n, _), v in samples.items() if n == "pelorin_messages_processed_total")
    check(processed == webhook.delivery_count(),
          f"messages_processed_total {processed}, webhook got {webhook.delivery_count()}")
    for state, count in stats.items():
        got = metric(samples, "pelorin_queue_depth", state=state)
        check(got == count, f"queue_depth{{state={state}}} {got}, stats say {count}")


def engine_ack(engine, cid):
    from harness import mllp_send_message
    return mllp_send_message(engine.tcp_port, hl7_message(cid))


if shutil.which("mllp_send") is None:
    raise SystemExit("e2e: mllp_send (Debian package python3-hl7) is not installed")
