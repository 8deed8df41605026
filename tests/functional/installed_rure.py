"""ORV-Rure installed with `cmake --install` into a prefix and updated there, for tests that go
on driving it through its real window: the window test driver is put beside the installed
program (it hosts the same application, so the updater finds the same install root), the
release archive offered by the loopback update server is that tree with a marker of the new
version, and the program that the install script starts again, no child of the test's, is
followed by its process id while the test stands in as its reaper."""

import copy
import ctypes
import os
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

from desktop_update_test import MANIFEST, VERSION, Publisher, UpdateServer, install_tree, processes_running, \
    sha256_hex
from desktop_window_test import DEADLINE_S
from rure_driver import driver_path

PR_SET_CHILD_SUBREAPER = 36


def installed_args(args, bin_dir):
    """`args` whose orvd (and so the driver beside it) is the one in `bin_dir`."""
    moved = copy.copy(args)
    moved.orvd = str(Path(bin_dir) / "orvd")
    return moved


class InstalledRure:
    """The prefix with the driver beside the installed programs, installed and packed as the
    signed release `VERSION` on a thread of its own while the test goes on; the update server
    publishes it once it is packed. `args` drive the installed tree."""

    def __init__(self, args, work):
        self.work = Path(work)
        self.prefix = self.work / "installed rure"
        self.args = installed_args(args, self.prefix / "bin")
        self.publisher = Publisher(self.work)
        self.server = UpdateServer(args, self.work)
        self.installed = threading.Event()
        self.failure = None
        self.took = {}
        self._thread = threading.Thread(target=self._prepare, args=(args,), daemon=True)
        self._thread.start()

    def env(self):
        """What the installed program needs to trust the server and its publisher."""
        return {"CURL_CA_BUNDLE": self.server.ca, "ORV_TEST_UPDATE_PUBLISHER_KEY": self.publisher.public_hex}

    @property
    def manifest_url(self):
        return f"{self.server.origin}/{MANIFEST}"

    def _prepare(self, args):
        try:
            start = time.monotonic()
            install_tree(args, self.prefix)
            shutil.copy2(driver_path(args), self.prefix / "bin" / "orv-rure-driver")
            self.took["install"] = time.monotonic() - start
            self.installed.set()
            start = time.monotonic()
            self._publish()
            self.took["release"] = time.monotonic() - start
        except Exception as err:  # re-raised where the test waits for it
            self.failure = err
            self.installed.set()

    def _publish(self):
        marker = self.work / "release-marker"
        (marker / "share" / "orvex-coin").mkdir(parents=True)
        (marker / "share" / "orvex-coin" / "RELEASE").write_text(VERSION + "\n")
        archive = self.server.www / "releases" / f"ORV-Rure-{VERSION}.tar.gz"
        archive.parent.mkdir(parents=True)
        # The installed tree itself (nothing has run from it that writes there) and the marker.
        subprocess.run(["tar", "-I", "gzip -1", "-cf", str(archive), "-C", str(self.prefix), "bin", "share",
                        "-C", str(marker), "share/orvex-coin/RELEASE"], check=True, timeout=DEADLINE_S)
        digest = sha256_hex(archive)
        statement = f"ORV-Rure release\nchannel: mainnet-windows-x64\nversion: {VERSION}\nsha256: {digest}\n"
        (self.server.www / MANIFEST).parent.mkdir(parents=True)
        self.server.publish(MANIFEST, archive, digest, self.publisher.sign(statement, self.work))
        self.archive = archive

    def wait_installed(self):
        assert self.installed.wait(DEADLINE_S), "the install into the prefix did not end in time"
        if self.failure:
            raise self.failure

    def wait_published(self):
        self._thread.join(DEADLINE_S)
        assert not self._thread.is_alive(), "the release archive was not packed in time"
        if self.failure:
            raise self.failure

    def current(self):
        """The version directory that <prefix>/current names."""
        return Path(os.readlink(self.prefix / "current"))

    def close(self):
        """The server stopped, and whatever still runs from the tree (after a failure: the
        program the install script started) ended."""
        self._thread.join(DEADLINE_S)
        self.server.close()
        for pid in processes_running(self.prefix):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class Reaper:
    """While active, the processes orphaned below the test become its children (a child
    subreaper), so that the program the install script starts can be waited for like a
    child, its exit status read."""

    def __enter__(self):
        self._prctl(1)
        return self

    def __exit__(self, *exc):
        self._prctl(0)

    @staticmethod
    def _prctl(on):
        libc = ctypes.CDLL(None, use_errno=True)
        assert libc.prctl(PR_SET_CHILD_SUBREAPER, on, 0, 0, 0) == 0, os.strerror(ctypes.get_errno())


def relaunched_pid(versions_dir, what):
    """The one process whose program lies below `versions_dir`."""
    deadline = time.monotonic() + DEADLINE_S
    while True:
        found = processes_running(versions_dir)
        if found:
            assert len(found) == 1, found
            return found[0]
        assert time.monotonic() < deadline, f"no {what} within {DEADLINE_S} s"
        time.sleep(0.1)


def end_adopted(pid, what):
    """Asks the adopted process `pid` to stop (SIGTERM) and waits for it to end by itself;
    its exit code."""
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + DEADLINE_S
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise AssertionError(f"{what} did not end within {DEADLINE_S} s of SIGTERM")
        time.sleep(0.1)


def reap_adopted_shells():
    """Collects the ended install script, adopted by the test when the old program ended: a
    child shell that no subprocess of the test's own started."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            comm = (entry / "comm").read_text().strip()
        except OSError:
            continue
        if fields[0] == "Z" and int(fields[1]) == os.getpid() and comm == "sh":
            os.waitpid(int(entry.name), 0)
