"""The window test driver from Python: `orv-rure-driver` (built beside orvd) hosts ORV-Rure's own
application in its real window and answers one JSON line per command (see its source for the
commands). RureDriver starts it under a virtual X display, sends commands and waits for each
answer with a deadline that says what it waited for.

    with virtual_display() as display:
        with RureDriver(args, cwd=work, env=gui_env(display, home)) as d:
            d.wait_text("Address Activity")
            d.click("Next", panel="Address Activity")
            assert d.read("activity page") == "2/3"
"""

import json
import queue
import subprocess
import threading
import time
from pathlib import Path

from desktop_window_test import DEADLINE_S


def driver_path(args):
    return str((Path(args.orvd).parent / "orv-rure-driver").resolve())


# How long a widget may keep moving before a click on it fails: rows settle within a few
# frames of a view, even on a loaded machine.
SETTLE_S = 60


class DriverError(AssertionError):
    pass


class RureDriver:
    def __init__(self, args, cwd, env, extra_args=()):
        self.proc = subprocess.Popen([driver_path(args)] + list(extra_args), cwd=cwd, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.answers = queue.Queue()
        self.errors = []
        threading.Thread(target=self._read, args=(self.proc.stdout, self.answers), daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, None), daemon=True).start()
        ready = self._answer("the driver's window to open", DEADLINE_S)
        assert ready.get("ready"), ready

    def _read(self, stream, into):
        for line in stream:
            # The embedded node prints its own lines on the same standard output; the
            # driver's answers are the JSON objects.
            if into is not None and line.startswith("{"):
                into.put(line)
            else:
                self.errors.append(line.rstrip("\n"))
        if into is not None:
            into.put(None)

    def _answer(self, what, timeout):
        try:
            line = self.answers.get(timeout=timeout)
        except queue.Empty:
            raise DriverError(f"no answer within {timeout} s for {what}; stderr: {self.errors[-5:]}")
        if line is None:
            raise DriverError(f"the driver ended before {what}; stderr: {self.errors[-20:]}")
        return json.loads(line)

    def command(self, cmd, timeout=DEADLINE_S, **fields):
        fields["cmd"] = cmd
        self.proc.stdin.write(json.dumps(fields) + "\n")
        self.proc.stdin.flush()
        answer = self._answer(f"{cmd} {fields}", timeout + 30)
        if not answer.get("ok"):
            raise DriverError(f"{cmd} {fields}: {answer.get('error')}")
        return answer

    @staticmethod
    def _query(label, panel, occurrence, kind=None):
        q = {"label": label, "occurrence": occurrence}
        if panel:
            q["panel"] = panel
        if kind:
            q["kind"] = kind
        return q

    def find(self, label, panel=None, occurrence=0, kind=None):
        return self.command("find", **self._query(label, panel, occurrence, kind))["widget"]

    def _pointed(self, cmd, **fields):
        """A command that moves the pointer onto a widget first (click, type, hover).
        The driver refuses it, before any button or key, when the widget moved between the
        lookup and the pointer's arrival (a view just read may still be moving rows), so a
        refused one has not happened and is sent again after the next frame."""
        deadline = time.monotonic() + SETTLE_S
        while True:
            try:
                return self.command(cmd, **fields)
            except DriverError as refused:
                if "is not under the pointer" not in str(refused) or time.monotonic() > deadline:
                    raise
            self.frames(1)

    def click(self, label, panel=None, occurrence=0, kind=None):
        self._pointed("click", **self._query(label, panel, occurrence, kind))

    def open_window(self, button, panel, shows, window, kind="button"):
        """Clicks `button` until the window `window` draws `shows`. On a loaded machine a click
        that reaches a button while its panel is laid out again (a new block refreshing the
        balances) can open nothing, and nothing else would ever open it; the button opens the
        window without closing it, so a click sent again does no harm."""
        deadline = time.monotonic() + SETTLE_S
        while True:
            self.click(button, panel=panel, kind=kind)
            self.frames(3)
            if any(w["label"] == shows for w in self.widgets(window)):
                return
            assert time.monotonic() < deadline, f"{button!r} never opened {window!r}"

    def hover(self, label, panel=None, occurrence=0):
        self._pointed("hover", **self._query(label, panel, occurrence))

    def type(self, label, text, panel=None, occurrence=0, kind=None):
        self._pointed("type", text=text, **self._query(label, panel, occurrence, kind))

    def choose(self, combo, item, panel=None):
        # Not sent again: a refusal may come after the list has opened.
        self.command("choose", item=item, **self._query(combo, panel, 0))

    def read(self, label, panel=None, occurrence=0, kind=None):
        return self.command("read", **self._query(label, panel, occurrence, kind))["text"]

    def wait(self, label, panel=None, seconds=DEADLINE_S):
        return self.command("wait", timeout=seconds, seconds=seconds,
                            **self._query(label, panel, 0))["widget"]

    def wait_text(self, text, seconds=DEADLINE_S):
        return self.command("wait_text", timeout=seconds, text=text, seconds=seconds)["widget"]

    def widgets(self, panel=None):
        found = self.command("widgets")["widgets"]
        return [w for w in found if panel is None or w["panel"] == panel]

    def screenshot(self, path):
        self.command("screenshot", path=str(path))

    def frames(self, count):
        self.command("frames", count=count)

    def release(self):
        self.command("release")

    def urls(self):
        return self.command("urls")["urls"]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.command("quit", timeout=DEADLINE_S)
            except DriverError:
                pass
            try:
                self.proc.wait(timeout=DEADLINE_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        code = self.proc.returncode
        self.proc.stdin.close()
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
