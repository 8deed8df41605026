"""Small helpers shared by the end-to-end tests: argument parsing, running orvd, temporary
data directories and configuration files, loopback ports and the output of running processes."""

import argparse
import os
import queue
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvd", required=True)
    parser.add_argument("--source-dir", required=True)
    return parser.parse_args()


class Run:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr


def run_orvd(orvd, args, cwd, timeout=60, env=None):
    proc = subprocess.run([orvd] + list(args), cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, env=env)
    return Run(proc)


def free_port():
    """A loopback TCP port that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def output_lines(stream):
    """A queue that receives each line of `stream` without its newline, read on a thread of
    its own, and None once the stream ends."""
    lines = queue.Queue()

    def read():
        for line in stream:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    return lines


def stop_cleanly(proc, timeout):
    """SIGTERM, then a clean exit within `timeout` seconds; the standard error text."""
    proc.send_signal(signal.SIGTERM)
    code = proc.wait(timeout=timeout)
    err = proc.stderr.read()
    assert code == 0, (code, err)
    return err


# Bytes this process has made the kernel write to storage, for the write-cost figures.
def written_bytes(pid):
    with open(f"/proc/{pid}/io", encoding="utf-8") as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    raise AssertionError("no write_bytes")


def seeded_random():
    """A random source seeded from $ORV_TEST_SEED, or from the clock; the seed is printed so
    that a failing run can be repeated."""
    seed = int(os.environ.get("ORV_TEST_SEED", time.time_ns()))
    print(f"seed {seed}")
    return random.Random(seed)


class TempDir:
    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="orv-functional-")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


def use_temporary_root():
    """One temporary folder for this script and every process it starts ($TMPDIR), so that
    what a killed orvd leaves there goes with the folder; returns its path."""
    root = tempfile.mkdtemp(prefix="orv-functional-root-")
    os.environ["TMPDIR"] = root
    tempfile.tempdir = root
    return root


class ClosingListener:
    """A loopback TCP listener that counts connections and closes each one at once: an
    official seed or download host that never serves anything."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.connections += 1
            conn.close()

    def close(self):
        self.stop.set()
        self.thread.join(timeout=10)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main(tests):
    """Runs every test function with the parsed arguments; prints a summary line."""
    args = parse_args()
    root = use_temporary_root()
    failed = 0
    try:
        for test in tests:
            try:
                test(args)
                print(f"ok {test.__name__}")
            except Exception:  # a failed check or an unexpected crash both fail the test
                failed += 1
                print(f"FAIL {test.__name__}")
                traceback.print_exc()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"{len(tests) - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


def copy_config(source_dir, dest_dir, name="regtest.toml", edit=None):
    """Copies a shipped configuration into dest_dir/config/, optionally editing its text."""
    os.makedirs(os.path.join(dest_dir, "config"), exist_ok=True)
    with open(os.path.join(source_dir, "config", name), encoding="utf-8") as f:
        text = f.read()
    if edit:
        text = edit(text)
    path = os.path.join(dest_dir, "config", name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def regtest_data_dir(source_dir, work, p2p):
    """A regtest config whose data directory lies in `work`, P2P on or off, and an environment
    that keeps the wallet seal key there too."""
    data_dir = os.path.join(work, "data")

    def edit(text):
        text = re.sub(r'(?m)^data_dir = ".*"$', f'data_dir = "{data_dir}"', text)
        return re.sub(r'(\[p2p\]\nenabled = )true', r'\g<1>' + ("true" if p2p else "false"), text)

    path = copy_config(source_dir, work, edit=edit)
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "xdg"))
    return path, data_dir, env


def run_regtest_fixture(orvd, path, env, blocks, coins=None):
    """Commits `blocks` mined blocks paying the wallet's only key; its address and another's.
    With `coins`, two more blocks fan matured coinbases out to at least that many coins."""
    fixture = os.path.join(os.path.dirname(os.path.abspath(orvd)), "orv-regtest-fixture")
    extra = [] if coins is None else [str(coins)]
    made = subprocess.run([fixture, path, str(blocks)] + extra, capture_output=True, text=True,
                          env=env, cwd=os.path.dirname(os.path.dirname(path)), timeout=300)
    assert made.returncode == 0, made.stderr
    return made.stdout.split()


def sanitized(orvd):
    """Whether `orvd` was built with a sanitizer, whose shadow memory is no part of its own."""
    with open(orvd, "rb") as f:
        binary = f.read()
    return b"__asan_init" in binary or b"__tsan_init" in binary


def proc_status_bytes(pid, field):
    """A memory figure of /proc/<pid>/status ("VmRSS", "VmHWM", ...) in bytes."""
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field}")


def peak_rss_bytes(pid):
    return proc_status_bytes(pid, "VmHWM")
