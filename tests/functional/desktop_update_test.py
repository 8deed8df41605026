"""ORV-Rure updating itself, as installed with `cmake --install` into a temporary prefix and run
under a virtual X display: a loopback HTTPS update server (tests/desktop/updater/update_server.py,
its CA handed to curl through CURL_CA_BUNDLE) offers a release archive of the same install tree
signed with a key made here; the automatic install runs when the 15 s countdown ends, the
program exits, the install script unpacks the archive into a new directory, switches
<prefix>/current to it and starts the new version, which honours the post-update flag file.
A second run kills the install script while it unpacks: the old version stays installed and
starts normally."""

import json
import os
import signal
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path

from desktop_window_test import DEADLINE_S, artefact_dir, gui_env, read_png, assert_drawn, \
    virtual_display, wait_for_line
from framework import TempDir, main, output_lines, regtest_data_dir
from rure_driver import RureDriver

VERSION = "v1.9.0"
CHANNEL = "mainnet-windows-x64"


def build_dir(args):
    here = Path(args.orvd).resolve().parent
    for directory in [here] + list(here.parents):
        if (directory / "CMakeCache.txt").exists():
            return directory
    raise AssertionError(f"no build directory above {here}")


def install_tree(args, prefix):
    result = subprocess.run(["cmake", "--install", str(build_dir(args)), "--prefix", str(prefix)],
                            capture_output=True, text=True, timeout=DEADLINE_S)
    assert result.returncode == 0, result.stderr
    assert (prefix / "bin" / "ORV-Rure").is_file()
    assert (prefix / "share" / "orvex-coin" / "config" / "regtest.toml").is_file()


def openssl(*args, **kw):
    return subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=DEADLINE_S, **kw).stdout


class Publisher:
    """An Ed25519 key of this test that signs release statements as the publisher would."""

    def __init__(self, work):
        self.key = work / "publisher.pem"
        openssl("genpkey", "-algorithm", "ed25519", "-out", str(self.key))
        self.public_hex = openssl("pkey", "-in", str(self.key), "-pubout", "-outform", "DER")[-32:].hex()

    def sign(self, statement, work):
        message = work / "statement.txt"
        message.write_text(statement)
        return openssl("pkeyutl", "-sign", "-rawin", "-inkey", str(self.key), "-in", str(message)).hex()


def sha256_hex(path):
    import hashlib
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def make_release(args, work, www, publisher):
    """The install tree with a marker of the new version, packed with tar, and its manifest."""
    tree = work / "release-tree"
    install_tree(args, tree)
    (tree / "share" / "orvex-coin" / "RELEASE").write_text(VERSION + "\n")
    archive = www / "releases" / f"ORV-Rure-{VERSION}.tar.gz"
    archive.parent.mkdir(parents=True)
    subprocess.run(["tar", "-czf", str(archive), "-C", str(tree), "."], check=True, timeout=DEADLINE_S)
    digest = sha256_hex(archive)
    statement = f"ORV-Rure release\nchannel: {CHANNEL}\nversion: {VERSION}\nsha256: {digest}\n"
    return archive, digest, publisher.sign(statement, work)


class UpdateServer:
    def __init__(self, args, work, then=None):
        self.www = work / "www"
        self.www.mkdir(parents=True, exist_ok=True)
        ready = work / "server-ready.json"
        script = Path(args.source_dir) / "tests" / "desktop" / "updater" / "update_server.py"
        cmd = [sys.executable, str(script), "--root", str(self.www), "--ready", str(ready)]
        if then:
            cmd += ["--then", *then]
        self.proc = subprocess.Popen(cmd)
        deadline = time.monotonic() + DEADLINE_S
        while not ready.exists():
            assert self.proc.poll() is None, "the update server ended at start"
            assert time.monotonic() < deadline, "the update server did not start"
            time.sleep(0.05)
        info = json.loads(ready.read_text())
        self.origin = f"https://127.0.0.1:{info['port']}"
        self.ca = info["ca"]

    def publish(self, name, archive, digest, signature, version=VERSION):
        manifest = {"version": version, "url": f"{self.origin}/releases/{archive.name}", "sha256": digest,
                    "channel": CHANNEL, "network": "mainnet", "published_at": "2026-12-17",
                    "size": archive.stat().st_size, "signature": signature}
        (self.www / name).write_text(json.dumps(manifest))

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=DEADLINE_S)


def profile(args, work, server):
    """A set-up profile that checks, downloads and installs updates automatically."""
    home = work / "home"
    config, _, _ = regtest_data_dir(args.source_dir, str(work / "node"), p2p=False)
    settings = home / "orvex-coin" / "orv-core-gui-settings.json"
    settings.parent.mkdir(parents=True)
    settings.write_text(json.dumps({
        "config_path": config, "setup_complete": True, "hf105_auto_restart_default_applied": True,
        "auto_check_updates": True, "auto_download_updates": True, "auto_install_updates": True,
        "start_mining_after_update_restart": False,
        "update_url": f"{server.origin}/mainnet/windows-x64/manifest.json"}))
    return home, config


MANIFEST = "mainnet/windows-x64/manifest.json"


@contextmanager
def published_update(args, work, display, then=None):
    """The update server with the signed release published, and a profile that takes it:
    (server, archive, home, config, env)."""
    publisher = Publisher(work)
    server = UpdateServer(args, work, then=then)
    try:
        archive, digest, signature = make_release(args, work, server.www, publisher)
        (server.www / "mainnet" / "windows-x64").mkdir(parents=True)
        server.publish(MANIFEST, archive, digest, signature)
        # What the server switches to with `then`: the new version is the current one.
        server.publish("next.json", archive, digest, signature, version="v1.8.6")
        home, config = profile(args, work, server)
        env = gui_env(display, str(home))
        env.update({"CURL_CA_BUNDLE": server.ca, "ORV_TEST_UPDATE_PUBLISHER_KEY": publisher.public_hex})
        yield server, archive, home, config, env
    finally:
        server.close()


def updater_dir(home):
    return home / ".local" / "share" / "orvex-coin" / "updater"


def processes_running(exe_prefix):
    """Pids whose executable lies below `exe_prefix`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            exe = os.readlink(entry / "exe")
        except OSError:
            continue
        if exe.startswith(str(exe_prefix) + "/"):
            found.append(int(entry.name))
    return found


def wait_until(what, condition):
    deadline = time.monotonic() + DEADLINE_S
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < deadline, f"no {what} in time"
        time.sleep(0.1)


def kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def start_rure(exe, config, home, env, extra=()):
    return subprocess.Popen([str(exe), "--config", config, *extra], cwd=str(home), env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)


def test_automatic_install_and_relaunch(args):
    with TempDir() as tmp, virtual_display() as display:
        work = Path(tmp)
        prefix = work / "prefix with space"
        install_tree(args, prefix)
        # Once the archive was fetched, the server says the new version is the current one, so
        # that the relaunched program finds nothing more to install.
        then = (f"/releases/ORV-Rure-{VERSION}.tar.gz", "next.json", MANIFEST)
        with published_update(args, work, display, then=then) as (server, archive, home, config, env):
            old = start_rure(prefix / "bin" / "ORV-Rure", config, home, env)
            try:
                code = old.wait(timeout=DEADLINE_S)
                assert code == 0, (code, old.stderr.read()[-2000:])

                current = prefix / "current"
                wait_until("the new version", lambda: processes_running(prefix / "versions"))
                assert current.is_symlink(), list(prefix.iterdir())
                target = Path(os.readlink(current))
                assert target.parent == prefix / "versions" and target.name.startswith(VERSION + "."), target
                assert (current / "share" / "orvex-coin" / "RELEASE").read_text() == VERSION + "\n"
                # The new version took the post-update flag at its start; no failure was recorded.
                wait_until("the flag taken", lambda: not (updater_dir(home) / "hf99-post-update-restart.flag").exists())
                assert not (updater_dir(home) / "install-result.txt").exists()
                assert not (updater_dir(home) / "install-and-relaunch.sh").exists()
                assert not processes_running(prefix / "bin"), "the old version still runs"
            finally:
                kill_group(old.pid)
                old.wait()


def test_killed_install_keeps_the_old_version(args):
    with TempDir() as tmp, virtual_display() as display:
        work = Path(tmp)
        prefix = work / "prefix"
        install_tree(args, prefix)
        with published_update(args, work, display) as (server, archive, home, config, env):
            # A tar that says when the script reached it and then waits to be killed.
            fake_bin = work / "fake-bin"
            fake_bin.mkdir()
            started = work / "tar-started"
            (fake_bin / "tar").write_text(f'#!/bin/sh\n: >"{started}"\nexec sleep 600\n')
            (fake_bin / "tar").chmod(0o755)
            env["PATH"] = f"{fake_bin}:{env['PATH']}"
            old = start_rure(prefix / "bin" / "ORV-Rure", config, home, env)
            try:
                assert old.wait(timeout=DEADLINE_S) == 0
                wait_until("the script to unpack", started.exists)
            finally:
                # The script and its tar are in the program's process group.
                kill_group(old.pid)
            assert not (prefix / "current").exists()
            assert not (updater_dir(home) / "hf99-post-update-restart.flag").exists()

            shot = artefact_dir(args) / "update-killed-old-version.png"
            shot.unlink(missing_ok=True)
            env["PATH"] = env["PATH"].split(":", 1)[1]
            again = start_rure(prefix / "bin" / "ORV-Rure", config, home, env,
                               extra=("--screenshot", str(shot), "--frames", "4"))
            try:
                line = wait_for_line(output_lines(again.stdout), "screenshot saved: ", "screenshot")
                assert line == f"screenshot saved: {shot}", line
            finally:
                kill_group(again.pid)
                again.wait()
            width, height, rows = read_png(shot)
            assert (width, height) == (1220, 820), (width, height)
            assert_drawn(rows, "header", (0, 0, width, 100))


def test_updates_window_offers_and_postpones(args):
    """The Updates window in the program's real window, driven by the test driver: the ready
    update with its countdown, "Later" stopping it, "Check now" reusing the staged archive."""
    with TempDir() as tmp, virtual_display() as display:
        work = Path(tmp)
        with published_update(args, work, display) as (server, archive, home, config, env):
            shot = artefact_dir(args) / "updates-window-countdown.png"
            shot.unlink(missing_ok=True)
            with RureDriver(args, cwd=str(home), env=env, extra_args=("--config", config)) as d:
                d.wait_text("Automatic install countdown: ")
                assert d.read("Latest downloaded version: v1.9.0", panel="Updates") == \
                    "Latest downloaded version: v1.9.0"
                d.find("Install & restart", panel="Updates")
                d.screenshot(shot)
                d.click("Later", panel="Updates")
                d.frames(3)
                assert not [w for w in d.widgets() if w["panel"] == "Updates"], "the window stayed open"
                archive_gets = (server.www / "requests.log").read_text().count(f"/releases/{archive.name}")
                d.click("Update v1.9.0 ready")
                d.click("Check now", panel="Updates")
                d.wait_text("Automatic install countdown: ")
                # The staged archive still matched: nothing was downloaded again.
                assert (server.www / "requests.log").read_text().count(f"/releases/{archive.name}") == archive_gets
                d.click("Close", panel="Updates")
                d.frames(3)
                assert not [w for w in d.widgets() if "countdown" in (w.get("text") or "")]
            width, height, rows = read_png(shot)
            assert_drawn(rows, "updates window", (0, 0, width, height))


if __name__ == "__main__":
    main([test_automatic_install_and_relaunch, test_killed_install_keeps_the_old_version,
          test_updates_window_offers_and_postpones])
