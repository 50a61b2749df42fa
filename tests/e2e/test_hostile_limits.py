"""Hostile peers and local users against the engine's bounds: outside text in log lines, the
memory of unfinished frames, refused connections, queue files and folders, list answers and the
secrets in webhook URLs. One test per fault, each against the real executable."""

import os
import pwd
import subprocess

from harness import Engine, Webhook, check, wait_until  # noqa: F401
from harness import PELORIN, hl7_message, mllp_send_message

TESTS = [
    "test_queue_folder_of_another_user_or_with_planted_links",
    "test_modes_left_open_by_an_older_version",
]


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
