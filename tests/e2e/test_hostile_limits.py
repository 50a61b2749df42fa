"""Hostile peers and local users against the engine's bounds: outside text in log lines, the
memory of unfinished frames, refused connections, queue files and folders, list answers and the
secrets in webhook URLs. One test per fault, each against the real executable."""

from harness import Engine, Webhook, check, wait_until  # noqa: F401

TESTS = [
]
