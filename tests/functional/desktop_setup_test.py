"""ORV-Rure's first run through its real window (orv-rure-driver under Xvfb): an empty profile
shows the setup wizard; "Start ORV Rure" writes the desktop's node configuration, which orvd
reads and judges as it judges the shipped mainnet file, with RPC off and an owner-only token
file beside it; the program goes on to its loading or main screen; changes made in the Settings
panel (sounds, theme, language, automatic sync and its interval row, start with the system)
are saved and, but for the language that every start resets, shown again after a restart. Screenshots of every step are kept under the build
directory."""

import json
import stat
import subprocess
import time
from pathlib import Path

from desktop_window_test import (DEADLINE_S, artefact_dir, assert_drawn, gui_env, read_png,
                                 settings_path, virtual_display)
from framework import TempDir, main
from rure_driver import SETTLE_S, RureDriver

OUTPUT = "config/orv-core-mainnet.toml"


def shot(d, path):
    d.screenshot(path)
    width, height, rows = read_png(path)
    assert (width, height) == (1220, 820), (path, width, height)
    return rows


def preflight(args, config, cwd):
    """orvd's verdict on a configuration: (exit code, {check name: ok})."""
    result = subprocess.run([args.orvd, "--config", str(config), "preflight"], cwd=cwd,
                            capture_output=True, text=True, timeout=DEADLINE_S)
    assert not result.stderr.startswith("error: failed") and "TOML" not in result.stderr, result.stderr
    report = json.loads(result.stdout)
    return result.returncode, {c["name"]: c["ok"] for c in report["checks"]}, report


def wait_for_label(d, panel, part, seconds=DEADLINE_S):
    """The first label of `panel` that contains `part`, polled with a deadline."""
    deadline = time.monotonic() + seconds
    while True:
        found = [w["label"] for w in d.widgets(panel) if part in w["label"]]
        if found:
            return found[0]
        assert time.monotonic() < deadline, f"no label with {part!r} in {panel} within {seconds} s"
        time.sleep(0.05)


def open_section(d, title, panel):
    """Clicks the section header until the window draws it open. A click that reaches the
    header while the panel is still being laid out (the wallet columns folding, the main view
    taking the loading screen's place) can leave it closed, and the header says so."""
    deadline = time.monotonic() + SETTLE_S
    while d.find(title, panel=panel, kind="section")["text"] != "open":
        assert time.monotonic() < deadline, f"the section {title!r} never opened"
        d.click(title, panel=panel, kind="section")


def open_settings(d):
    """The Settings section of the left panel, the wallet columns folded so that it is wide."""
    d.wait("Full collapse/expand both right panels")
    d.click("Full collapse/expand both right panels")
    open_section(d, "Settings", "left panel")
    d.wait("Sound when block is mined", panel="Settings")


def checkbox_state(d, label):
    return d.find(label, panel="Settings", kind="checkbox")["text"]


def tick(d, label, state):
    """Clicks a checkbox of the Settings section until it draws `state`. On a loaded machine
    a click that follows another within a few frames can leave the box as it was (as a
    section header's can), and the box says so."""
    deadline = time.monotonic() + SETTLE_S
    while checkbox_state(d, label) != state:
        assert time.monotonic() < deadline, f"the checkbox {label!r} never turned {state}"
        d.click(label, panel="Settings", kind="checkbox")


def test_first_run_setup_and_settings_that_persist(args):
    shots = artefact_dir(args)
    with TempDir() as home, virtual_display() as display:
        env = gui_env(display, home)
        # The setup writes a mainnet configuration: the embedded node it starts dials no
        # official seed from a test.
        env["ORV_OFFICIAL_SEEDS"] = ""
        base = Path(home) / ".local" / "share" / "orvex-coin"
        with RureDriver(args, cwd=home, env=env) as d:
            # Step 1: the wizard of an empty profile.
            d.wait_text("ORV Rure setup")
            for line in ["1. Network channel", "This installer is configured for Mainnet.",
                         "2. Automatic peer discovery",
                         "Mainnet uses built-in official DNS seed domains plus peer exchange. "
                         "Users do not enter seed IPs.",
                         "Peer connections: enabled automatically", "3. Ready-to-run Windows app"]:
                d.find(line, panel="setup")
            start = d.find("Start ORV Rure", panel="setup")
            assert start["enabled"] and start["visible"], start
            rows = shot(d, shots / "setup-1-wizard.png")
            assert_drawn(rows, "setup title and steps", (0, 130, 900, 560))

            # Step 2: "Reset setup" keeps the wizard and says so.
            d.click("Reset setup", panel="setup")
            d.wait_text("Setup wizard reset.")
            shot(d, shots / "setup-2-reset.png")
            assert not (base / OUTPUT).exists()

            # Step 3: "Start ORV Rure" writes the configuration and leaves the wizard.
            # ("Setup complete: Mainnet production" is the status line only until the snapshot
            # reader it starts reports; the notice stays.)
            d.click("Start ORV Rure", panel="setup")
            d.wait_text("ORV Rure is configured. Create/paste a payout address and start mining when ready.")
            rows = shot(d, shots / "setup-3-complete.png")
            assert not [w for w in d.widgets("setup")], "the wizard is still drawn"
            assert_drawn(rows, "header", (0, 0, 1220, 100))

            written = base / OUTPUT
            assert written.is_file(), sorted(str(p) for p in base.rglob("*"))
            text = written.read_text()
            assert "\n[rpc]\nenabled = false\n" in text, text
            assert 'auth_token = ""' in text, text
            assert 'bind = "0.0.0.0:17444"' in text, text
            token = base / "data" / "mainnet" / "rpc-token"
            assert f'auth_token_file = "{token}"' in text, text
            mode = stat.S_IMODE(token.stat().st_mode)
            assert mode == 0o600, oct(mode)
            assert len(token.read_text().strip()) >= 24

            # The program goes on: the loading screen or, once the first view is read, the main one.
            d.wait_text("Settings")

            # Step 4: the Settings panel, the wallet columns folded so that the left panel is wide.
            open_settings(d)
            assert checkbox_state(d, "Sound when block is mined") == "on"
            assert not [w for w in d.widgets("Settings") if w["label"] == "Sync interval seconds"]
            tick(d, "Sound when block is mined", "off")
            tick(d, "Auto sync wallet balances", "on")
            d.wait("Sync interval seconds", panel="Settings")
            assert d.find("Sync interval seconds", panel="Settings", kind="slider")["text"] == "15"
            d.choose("Theme", "Light", panel="Settings")
            d.choose("Language", "German (de-DE)", panel="Settings")
            tick(d, "Auto start on Windows login", "on")
            d.wait_text("Windows autostart enabled.")
            entry = Path(home) / "autostart" / "orvex-coin-rure.desktop"
            assert entry.is_file()
            exec_line = [l for l in entry.read_text().splitlines() if l.startswith("Exec=")]
            assert exec_line and exec_line[0].startswith('Exec="/') and exec_line[0].endswith('"'), exec_line
            d.frames(3)  # the light theme is applied from the next frame on
            rows = shot(d, shots / "setup-4-settings.png")
            assert_drawn(rows, "settings panel", (0, 130, 300, 700))

        # The driver's close saved the settings.
        saved = json.loads(settings_path(home).read_text())
        assert saved["setup_complete"] is True, saved
        assert saved["config_path"] == OUTPUT, saved
        assert saved["sound_enabled"] is False, saved
        assert saved["auto_sync_wallet_balances"] is True, saved
        assert saved["auto_start_windows"] is True, saved
        assert saved["setup_profile"] == "Mainnet", saved
        assert saved["theme"] == "Light" and saved["language"] == "DeDe", saved

        # orvd reads the written file and judges it as it judges the shipped mainnet file.
        code, checks, report = preflight(args, written, base)
        shipped_code, shipped_checks, _ = preflight(args, Path(args.source_dir) / "config" / "mainnet.toml", base)
        assert report["network"] == "mainnet", report
        assert checks == shipped_checks, {k: (checks.get(k), shipped_checks.get(k))
                                          for k in set(checks) | set(shipped_checks)
                                          if checks.get(k) != shipped_checks.get(k)}
        assert code == shipped_code, (code, shipped_code)

        # Step 5: a restart shows the saved choices and no wizard.
        with RureDriver(args, cwd=home, env=env) as d:
            d.wait_text("Settings")
            assert not [w for w in d.widgets("setup")]
            open_section(d, "Settings", "left panel")
            d.wait("Sound when block is mined", panel="Settings")
            assert checkbox_state(d, "Sound when block is mined") == "off"
            assert checkbox_state(d, "Auto sync wallet balances") == "on"
            assert checkbox_state(d, "Auto start on Windows login") == "on"
            assert d.find("Theme", panel="Settings", kind="combo")["text"] == "Light"
            # Every start begins in English, whatever was stored (the texts are English in every
            # language anyway).
            language = d.find("Language", panel="Settings", kind="combo")
            assert language["text"] == "English (en-US)", language
            d.find("Sync interval seconds", panel="Settings", kind="slider")
            tick(d, "Auto start on Windows login", "off")
            d.wait_text("Windows autostart disabled.")
            assert not entry.exists()
            shot(d, shots / "setup-5-restarted.png")
            # "Reload" reads the typed path at once; a wrong one is reported, not kept quiet.
            d.type("Config file path", "config/missing.toml", panel="Settings")
            d.click("Reload", panel="Settings")
            error = wait_for_label(d, "status strip", "config/missing.toml")
            assert "failed to read" in error, error
            shot(d, shots / "setup-6-reload-missing.png")
        saved = json.loads(settings_path(home).read_text())
        assert saved["auto_start_windows"] is False, saved
        assert saved["config_path"] == "config/missing.toml", saved


if __name__ == "__main__":
    main([test_first_run_setup_and_settings_that_persist])
