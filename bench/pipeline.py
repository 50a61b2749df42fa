#!/usr/bin/env python3
"""Whole-process benchmark: the real `pelorin` executable, MLLP load from another process, a
keep-alive webhook receiver answering 204, a durable queue on this machine's disk.

For each client count it runs, in interleaved passes, the same load against a trivial ACK
server that stores nothing (the load tool's ceiling) and against pelorin with delivery running,
and prints medians: acked msgs/s with p50/p99, the ratio to the trivial server, delivered
msgs/s while sending, and the backlog when the senders stopped. A drain phase then measures
delivered msgs/s for a backlog built up while the receiver held its connections.

  bench/pipeline.py [--build DIR] [--passes 5] [--clients 1,16,64] [--messages 40000]
                    [--drain 40000] [--stored 0] [--broker-cpus 0-3] [--load-cpus 4-7]
                    [--baseline OTHER_PELORIN]

With --stored N, a last phase compares c=64 on an empty queue with the same load on a queue
that already holds N delivered records (sent through pelorin first, not measured).

With --baseline, every pass also runs another pelorin executable (say, a build of an earlier
commit) under the same load, and its figures are printed beside.

It needs a build with benchmarks (mllp_load, keepalive_receiver, trivial_ack_server). It runs
itself in a private network namespace when it can (root), so its fixed ports collide with
nothing. It is a benchmark, not a test: nothing runs it automatically.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TCP_PORT = 17700
API_PORT = 17888


def parse_args():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.environ.get("PELORIN_BUILD_DIR", os.path.join(root, "build")))
    p.add_argument("--passes", type=int, default=5)
    p.add_argument("--clients", default="1,16,64")
    p.add_argument("--messages", type=int, default=40000, help="per run at c>1 (c=1 sends a tenth)")
    p.add_argument("--drain", type=int, default=40000, help="backlog for the drain phase; 0 skips it")
    p.add_argument("--broker-cpus", default="0-3")
    p.add_argument("--load-cpus", default="4-7")
    p.add_argument("--stored", type=int, default=0,
                   help="records already stored for the last phase; 0 skips it")
    p.add_argument("--baseline", help="another pelorin executable to compare with")
    p.add_argument("--log-level", default="info", help="pelorin's log level (a user's default: info)")
    return p.parse_args()


def in_private_netns():
    return os.environ.get("PELORIN_BENCH_NETNS") == "1"


def reexec_in_netns():
    if in_private_netns() or os.geteuid() != 0 or shutil.which("unshare") is None:
        return
    env = dict(os.environ, PELORIN_BENCH_NETNS="1")
    cmd = "ip link set lo up && exec " + " ".join(
        [sys.executable, os.path.abspath(__file__)] + [f"'{a}'" for a in sys.argv[1:]])
    sys.exit(subprocess.call(["unshare", "-n", "bash", "-c", cmd], env=env))


def pinned(cpus, argv):
    return (["taskset", "-c", cpus] if cpus and shutil.which("taskset") else []) + argv


class Peer:
    """A C helper that writes its port to a file."""

    def __init__(self, binary, workdir, name, *extra, cpus=None):
        self.port_file = os.path.join(workdir, name + ".port")
        if os.path.exists(self.port_file):
            os.remove(self.port_file)  # left by an earlier run in the same folder
        self.proc = subprocess.Popen(pinned(cpus, [binary, self.port_file, *extra]),
                                     stdout=subprocess.PIPE, text=True)
        deadline = time.time() + 10
        while not (os.path.exists(self.port_file) and open(self.port_file).read().strip()):
            if time.time() > deadline or self.proc.poll() is not None:
                raise RuntimeError(f"{name} did not start")
            time.sleep(0.01)
        self.port = int(open(self.port_file).read())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=10)
        return out.strip()


def stats():
    with urllib.request.urlopen(f"http://127.0.0.1:{API_PORT}/api/stats", timeout=5) as r:
        return json.load(r)["queue"]


class Broker:
    def __init__(self, executable, workdir, receiver_port, cpus, log_level):
        self.data = os.path.join(workdir, "data")
        os.makedirs(self.data, exist_ok=True)
        config = os.path.join(workdir, "config.yaml")
        with open(config, "w") as f:
            # workers.count is left out: the default for the CPUs pelorin may run on.
            f.write(f"""tcp:
  port: {TCP_PORT}
  host: "127.0.0.1"
  enabled: true
watcher:
  enabled: false
  directory: "{os.path.join(workdir, 'inbox')}"
api:
  port: {API_PORT}
  host: "127.0.0.1"
  enabled: true
redb:
  data_dir: "{self.data}"
sinks:
  - type: webhook
    url: "http://127.0.0.1:{receiver_port}/hl7"
    timeout: 30
""")
        self.log = open(os.path.join(workdir, "pelorin.log"), "a")
        self.proc = subprocess.Popen(
            # PELORIN_BENCH_WRAP, e.g. "perf record -g -o FILE", runs pelorin under a profiler
            # (one that passes SIGTERM on to it, as perf record does; perf stat does not).
            pinned(cpus, os.environ.get("PELORIN_BENCH_WRAP", "").split() +
                   [executable, "--config", config,
                    "--log-level", log_level]),
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while True:
            try:
                stats()
                return
            except OSError:
                if time.time() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("pelorin did not start; see " + self.log.name)
                time.sleep(0.05)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def load(build, port, clients, messages, cpus):
    out = subprocess.run(
        pinned(cpus, [os.path.join(build, "bench", "mllp_load"), "--clients", str(clients),
                      "--messages", str(messages), "--target", f"127.0.0.1:{port}"]),
        capture_output=True, text=True, timeout=3600).stdout
    result = {}
    for line in out.splitlines():
        words = line.split()
        if line.startswith("throughput"):
            result["acked"] = float(words[1])
        elif line.startswith("latency"):
            result["p50"], result["p99"] = float(words[3]), float(words[5])
        elif line.startswith("acknowledged"):
            result["seconds"] = float(words[-2])
            result["ok"] = int(words[1])
    if "acked" not in result:
        raise RuntimeError("mllp_load printed nothing usable:\n" + out)
    return result


class RestProbe:
    """Times GET /api/stats and the first page of GET /api/messages every 50 ms while running."""

    def __init__(self):
        self.times = {"stats": [], "list": []}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        paths = {"stats": "/api/stats", "list": "/api/messages?limit=50"}
        while not self.done.wait(0.05):
            for name, path in paths.items():
                began = time.perf_counter()
                with urllib.request.urlopen(f"http://127.0.0.1:{API_PORT}{path}", timeout=5) as r:
                    r.read()
                self.times[name].append((time.perf_counter() - began) * 1000)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.times


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def backlog(s):
    return s["pending"] + s["processing"] + s["retrying"]


def wait_delivered(total, timeout=600):
    deadline = time.time() + timeout
    while time.time() < deadline:
        s = stats()
        if s["completed"] >= total:
            return s
        time.sleep(0.05)
    raise RuntimeError(f"only {stats()['completed']} of {total} delivered")


def run_trivial(args, clients, messages):
    with tempfile.TemporaryDirectory(prefix="pelorin-pipeline-") as work:
        server = Peer(os.path.join(args.build, "bench", "trivial_ack_server"), work, "ack",
                      cpus=args.broker_cpus)
        try:
            return load(args.build, server.port, clients, messages, args.load_cpus)
        finally:
            server.stop()


def run_broker(args, executable, clients, messages, work=None):
    """One measured load; `work` keeps the queue of an earlier run (its records stay)."""
    if work is None:
        with tempfile.TemporaryDirectory(prefix="pelorin-pipeline-",
                                         dir=os.environ.get("TMPDIR")) as fresh:
            return run_broker(args, executable, clients, messages, fresh)
    receiver = Peer(os.path.join(args.build, "bench", "keepalive_receiver"), work, "receiver",
                    cpus=args.load_cpus)
    broker = None
    try:
        broker = Broker(executable, work, receiver.port, args.broker_cpus, args.log_level)
        stored = stats()["completed"]
        before = time.time()
        probe = RestProbe()
        r = load(args.build, TCP_PORT, clients, messages, args.load_cpus)
        rest = probe.stop()
        for name, times in rest.items():
            times.sort()
            r[name + "_p50"] = times[len(times) // 2] if times else 0
            r[name + "_max"] = times[-1] if times else 0
        at_end = stats()
        r["backlog"] = backlog(at_end)
        r["backlog_share"] = r["backlog"] / max(r["ok"], 1)
        r["delivered"] = (at_end["completed"] - stored) / r["seconds"]
        wait_delivered(stored + r["ok"])
        r["total_seconds"] = time.time() - before
        idle_from = cpu_seconds(broker.proc.pid)
        time.sleep(3)  # a measuring window, not a wait for a condition
        r["idle_cpu"] = (cpu_seconds(broker.proc.pid) - idle_from) / 3
        return r
    finally:
        if broker:
            broker.stop()
        receiver.stop()


def run_stored(args, executable):
    """c=64 on an empty queue and on one holding args.stored delivered records."""
    with tempfile.TemporaryDirectory(prefix="pelorin-pipeline-", dir=os.environ.get("TMPDIR")) as work:
        began = time.time()
        run_broker(args, executable, 64, args.stored, work)
        print(f"  stored {args.stored} records in {time.time() - began:.0f} s", flush=True)
        empty, full = [], []
        for n in range(args.passes):
            empty.append(run_broker(args, executable, 64, args.messages))
            full.append(run_broker(args, executable, 64, args.messages, work))
            print(f"  pass {n + 1}: empty {empty[-1]['acked']:.0f}/s, "
                  f"stored {full[-1]['acked']:.0f}/s (REST list p50 "
                  f"{full[-1]['list_p50']:.2f} ms, stats p50 {full[-1]['stats_p50']:.2f} ms)",
                  flush=True)
        e = statistics.median(r["acked"] for r in empty)
        f = statistics.median(r["acked"] for r in full)
        print(f"\n{executable}: c=64 acked/s, empty queue {e:.0f}, with {args.stored} stored "
              f"{f:.0f} (ratio {f / e:.2f})")


def run_drain(args, executable, messages):
    with tempfile.TemporaryDirectory(prefix="pelorin-pipeline-", dir=os.environ.get("TMPDIR")) as work:
        receiver = Peer(os.path.join(args.build, "bench", "keepalive_receiver"), work, "receiver",
                        "hold", cpus=args.load_cpus)
        broker = None
        try:
            broker = Broker(executable, work, receiver.port, args.broker_cpus, args.log_level)
            load(args.build, TCP_PORT, 64, messages, args.load_cpus)
            began = time.time()
            receiver.proc.send_signal(signal.SIGUSR1)
            wait_delivered(messages)
            return messages / (time.time() - began)
        finally:
            if broker:
                broker.stop()
            receiver.stop()


def main():
    args = parse_args()
    reexec_in_netns()
    for tool in ("mllp_load", "keepalive_receiver", "trivial_ack_server"):
        if not os.access(os.path.join(args.build, "bench", tool), os.X_OK):
            sys.exit(f"pipeline: {tool} is not built in {args.build}/bench")
    clients = [int(c) for c in args.clients.split(",") if c]
    brokers = {"pelorin": os.path.join(args.build, "engine", "pelorin")}
    if args.baseline:
        brokers["baseline"] = os.path.abspath(args.baseline)
    print(f"pelorin on CPUs {args.broker_cpus}, load and receiver on {args.load_cpus}; "
          f"{args.passes} interleaved passes; load average {os.getloadavg()[0]:.2f}", flush=True)
    runs = {c: {name: [] for name in ["trivial", *brokers]} for c in clients}
    for n in range(args.passes):
        for c in clients:
            messages = max(args.messages // 10, 100) if c == 1 else args.messages
            t = run_trivial(args, c, messages)
            runs[c]["trivial"].append(t)
            line = f"  pass {n + 1} c={c}: trivial {t['acked']:.0f}/s"
            for name, executable in brokers.items():
                b = run_broker(args, executable, c, messages)
                runs[c][name].append(b)
                line += (f"; {name} {b['acked']:.0f}/s p50 {b['p50']:.2f} ms, "
                         f"delivered {b['delivered']:.0f}/s, backlog {b['backlog']}")
            print(line, flush=True)

    med = lambda rs, k: statistics.median(r[k] for r in rs)
    for name, executable in (brokers.items() if clients else []):
        print(f"\n{name}: {executable}")
        print(f"{'clients':>8} {'acked/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'trivial/s':>10} "
              f"{'ratio':>6} {'delivered/s':>12} {'backlog at end':>16}")
        for c in clients:
            b, t = runs[c][name], runs[c]["trivial"]
            ratio = statistics.median(x["acked"] / y["acked"] for x, y in zip(b, t))
            print(f"{c:>8} {med(b, 'acked'):>9.0f} {med(b, 'p50'):>8.2f} {med(b, 'p99'):>8.2f} "
                  f"{med(t, 'acked'):>10.0f} {ratio:>6.2f} {med(b, 'delivered'):>12.0f} "
                  f"{med(b, 'backlog'):>9.0f} ({100 * med(b, 'backlog_share'):.1f} %)")
        print("REST during the load (ms): " + "; ".join(
            f"c={c} stats p50 {med(runs[c][name], 'stats_p50'):.2f} max "
            f"{max(r['stats_max'] for r in runs[c][name]):.2f}, list p50 "
            f"{med(runs[c][name], 'list_p50'):.2f} max "
            f"{max(r['list_max'] for r in runs[c][name]):.2f}" for c in clients))
        print("idle CPU after the load: " + ", ".join(
            f"{100 * med(runs[c][name], 'idle_cpu'):.2f} %" for c in clients) + " of one core")
    if args.drain > 0:
        rates = {name: [] for name in brokers}
        for _ in range(max(1, min(args.passes, 3))):
            for name, executable in brokers.items():
                rates[name].append(run_drain(args, executable, args.drain))
        for name in brokers:
            print(f"\n{name}: drain of {args.drain} waiting messages: "
                  f"{statistics.median(rates[name]):.0f} delivered msgs/s "
                  f"(median of {len(rates[name])})")
    if args.stored > 0:
        for executable in brokers.values():
            run_stored(args, executable)


if __name__ == "__main__":
    main()
