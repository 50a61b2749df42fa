#!/usr/bin/env python3
"""Runs the end-to-end suite against the real `pelorin` executable.

    tests/e2e/run.py [NAME-SUBSTRING ...]

Each test gets a temporary directory of its own and starts its own engines and webhook
receivers on free loopback ports. Ends with the line "N passed, N failed"; the exit status is
non-zero when any test failed."""

import sys
import tempfile
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402
import test_crash  # noqa: E402
import test_flows  # noqa: E402
import test_hostile  # noqa: E402
import test_hostile_limits  # noqa: E402

MODULES = [test_flows, test_crash, test_hostile, test_hostile_limits]


def collect(filters):
    tests = []
    for module in MODULES:
        for name in getattr(module, "TESTS"):
            qualified = f"{module.__name__}.{name}"
            if not filters or any(f in qualified for f in filters):
                tests.append((qualified, getattr(module, name)))
    return tests


def main():
    if not harness.PELORIN.exists():
        print(f"e2e: {harness.PELORIN} not found; build first (scripts/build.sh)")
        return 2
    tests = collect(sys.argv[1:])
    passed = failed = 0
    started = time.monotonic()
    for name, test in tests:
        t0 = time.monotonic()
        print(f"RUN  {name}", flush=True)
        with tempfile.TemporaryDirectory(prefix="pelorin-e2e-") as tmp:
            try:
                test(Path(tmp))
                passed += 1
                print(f"PASS {name} ({time.monotonic() - t0:.1f}s)", flush=True)
            except Exception:
                failed += 1
                print(f"FAIL {name} ({time.monotonic() - t0:.1f}s)", flush=True)
                traceback.print_exc()
                sys.stdout.flush()
    print(f"e2e: finished in {time.monotonic() - started:.1f}s")
    print(f"{passed} passed, {failed} failed", flush=True)
    return 1 if failed or not tests else 0


if __name__ == "__main__":
    sys.exit(main())
