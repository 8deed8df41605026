"""ORV-Rure's window on a virtual X display with software OpenGL: its title, size and window
class, screenshots of the loading screen (a profile whose setup is complete, with no snapshot
reader, so that the first local view is awaited for as long as the check takes) and of the
first-run setup (an empty profile), kept under the build directory, and the error line without
a display."""

import json
import os
import select
import shutil
import signal
import subprocess
import time
import zlib
from contextlib import contextmanager
from pathlib import Path

from framework import TempDir, main, output_lines

TITLE = "Orvex Coin Rure v1.8.6"
# Generous: a sanitizer build on a loaded machine renders its first frames slowly.
DEADLINE_S = 180


def rure_path(args):
    return str((Path(args.orvd).parent / "ORV-Rure").resolve())


def artefact_dir(args):
    """build/artefacts/desktop: beside the build's cache, outside the tests' temporary folder."""
    here = Path(args.orvd).resolve().parent
    for directory in [here] + list(here.parents):
        if (directory / "CMakeCache.txt").exists():
            out = directory / "artefacts" / "desktop"
            out.mkdir(parents=True, exist_ok=True)
            return out
    raise AssertionError(f"no build directory above {here}")


@contextmanager
def virtual_display():
    """An Xvfb server on a display number it picks itself; yields the DISPLAY text."""
    xvfb = shutil.which("Xvfb")
    assert xvfb, "Xvfb is missing: scripts/setup.sh --tests installs it (package xvfb)"
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        [xvfb, "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.close(write_end)
    try:
        number = b""
        deadline = time.monotonic() + DEADLINE_S
        # The server writes its display number once it accepts clients.
        while not number.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            assert remaining > 0, "Xvfb did not report its display number in time"
            ready, _, _ = select.select([read_end], [], [], remaining)
            if ready:
                chunk = os.read(read_end, 64)
                assert chunk, f"Xvfb ended before it was ready: {proc.stderr.read()!r}"
                number += chunk
        yield ":" + number.decode().strip()
    finally:
        os.close(read_end)
        proc.terminate()
        try:
            proc.wait(timeout=DEADLINE_S)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stderr.close()


def gui_env(display, home):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update({"LIBGL_ALWAYS_SOFTWARE": "1", "HOME": home, "XDG_CONFIG_HOME": home})
    # SDL's silent audio driver: no sound server is tried (nor its files left in the profile).
    env["SDL_AUDIODRIVER"] = "dummy"
    # The OpenCL runtime of the test machines (PoCL) makes a kernel cache folder as soon as the
    # program lists its devices; it goes below the profile's .local, away from the checks of
    # what the program itself wrote.
    env["POCL_CACHE_DIR"] = os.path.join(home, ".local", "pocl-cache")
    # In a sanitizer build: the OpenGL driver is unloaded when the window closes, and what it
    # keeps can no longer be told apart from a leak (its frames have no module left). The
    # program's own code is leak-checked by its unit tests.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    if display is not None:
        env["DISPLAY"] = display
    return env


def settings_path(home):
    """The settings file of the profile: XDG_CONFIG_HOME is the temporary home (gui_env)."""
    return Path(home) / "orvex-coin" / "orv-core-gui-settings.json"


def write_set_up_settings(home, config_path):
    """Settings of a profile whose first-run setup is done, on the node configuration at
    `config_path`."""
    settings = settings_path(home)
    settings.parent.mkdir(parents=True, exist_ok=True)
    settings.write_text(json.dumps({"config_path": config_path, "setup_complete": True,
                                    "auto_check_updates": False,
                                    "hf105_auto_restart_default_applied": True}))


def read_png(path):
    """(width, height, rows of RGBA tuples) of an 8-bit RGB or RGBA PNG without interlacing."""
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    pos, idat = 8, b""
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height = int.from_bytes(body[0:4], "big"), int.from_bytes(body[4:8], "big")
            depth, colour, interlace = body[8], body[9], body[12]
            assert depth == 8 and colour in (2, 6) and interlace == 0, body
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up = previous[x]
            up_left = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 255
            elif kind == 2:
                line[x] = (line[x] + up) & 255
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else up_left)
                line[x] = (line[x] + predictor) & 255
        rows.append([tuple(line[i:i + channels]) for i in range(0, stride, channels)])
        previous = line
    return width, height, rows


def drawn_share(rows, left, top, right, bottom):
    """Share of the pixels in the box that differ from its most common colour: text, images
    and frames drawn on the panel's background."""
    counts = {}
    for row in rows[top:bottom]:
        for pixel in row[left:right]:
            counts[pixel] = counts.get(pixel, 0) + 1
    total = sum(counts.values())
    return (total - max(counts.values())) / total


def assert_drawn(rows, name, box, least=0.01):
    share = drawn_share(rows, *box)
    assert share >= least, f"{name} {box} looks blank: {share:.4f} of its pixels drawn"


def wait_for_line(lines, prefix, what):
    deadline = time.monotonic() + DEADLINE_S
    seen = []
    while True:
        remaining = deadline - time.monotonic()
        assert remaining > 0, f"no {what} in time; output so far: {seen}"
        try:
            line = lines.get(timeout=remaining)
        except Exception:
            continue
        assert line is not None, f"ORV-Rure ended before {what}; output: {seen}"
        seen.append(line)
        if line.startswith(prefix):
            return line


def x_query(tool, display, *args):
    result = subprocess.run([tool, "-display", display] + list(args), capture_output=True,
                            text=True, timeout=DEADLINE_S)
    assert result.returncode == 0, (tool, result.stderr)
    return result.stdout


def test_loading_screen_window_facts(args):
    shot = artefact_dir(args) / "loading-screen.png"
    shot.unlink(missing_ok=True)
    with TempDir() as home, virtual_display() as display:
        # Setup is complete, so the record waits for its first local view: the loading screen.
        settings = settings_path(home)
        settings.parent.mkdir(parents=True)
        settings.write_text(json.dumps({"setup_complete": True, "auto_check_updates": False}))
        proc = subprocess.Popen(
            [rure_path(args), "--screenshot", str(shot), "--frames", "4", "--keep-open",
             "--no-snapshot-reader"],
            cwd=home, env=gui_env(display, home), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        try:
            line = wait_for_line(output_lines(proc.stdout), "screenshot saved: ", "screenshot")
            assert line == f"screenshot saved: {shot}", line

            info = x_query("xwininfo", display, "-name", TITLE)
            assert "Width: 1220" in info and "Height: 820" in info, info
            props = x_query("xprop", display, "-name", TITLE)
            assert f'WM_NAME(STRING) = "{TITLE}"' in props or \
                f'_NET_WM_NAME(UTF8_STRING) = "{TITLE}"' in props, props
            assert '"Orvex Coin Rure", "Orvex Coin Rure"' in props, props
            assert "program specified minimum size: 980 by 680" in props, props
            assert "_NET_WM_ICON(CARDINAL)" in props, "the window has no icon"

            proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=DEADLINE_S)
            err = proc.stderr.read()
            assert code == 0, (code, err)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()

    width, height, rows = read_png(shot)
    assert (width, height) == (1220, 820), (width, height)
    # The banner (or logo and title), the version and status lines, the bar with its percentage.
    assert_drawn(rows, "banner", (200, 60, 1020, 240))
    assert_drawn(rows, "version and status", (200, 250, 1020, 370))
    assert_drawn(rows, "progress bar", (60, 380, 1160, 460))


def test_setup_wizard_screenshot(args):
    shot = artefact_dir(args) / "setup-wizard.png"
    shot.unlink(missing_ok=True)
    with TempDir() as home, virtual_display() as display:
        # An empty profile is a first run: the setup wizard.
        result = subprocess.run(
            [rure_path(args), "--screenshot", str(shot), "--frames", "4"],
            cwd=home, env=gui_env(display, home), capture_output=True, text=True,
            timeout=DEADLINE_S)
        assert result.returncode == 0, (result.returncode, result.stderr)
        assert result.stdout == f"screenshot saved: {shot}\n", result.stdout
        # The toolkit's memory went to the per-user configuration folder, and the settings that
        # construction repaired were saved beside it, setup still to do.
        assert (Path(home) / "orvex-coin" / "orv-rure-layout.ini").is_file()
        saved = json.loads(settings_path(home).read_text())
        assert saved["setup_complete"] is False, saved
        assert saved["hf105_auto_restart_default_applied"] is True, saved
        # Nothing was written into the working directory.
        assert sorted(p.name for p in Path(home).iterdir()) == [".local", "orvex-coin"], \
            sorted(p.name for p in Path(home).iterdir())

    width, height, rows = read_png(shot)
    assert (width, height) == (1220, 820), (width, height)
    assert_drawn(rows, "header", (0, 0, width, 100))
    assert_drawn(rows, "status strip", (0, height - 45, width, height), least=0.003)
    assert_drawn(rows, "setup panels", (0, 130, 900, 560))


def test_errors_without_display_or_with_bad_switches(args):
    cases = [
        ([], None, "Error: could not start the window system: X11: The DISPLAY environment "
                   "variable is missing\n"),
        (["--frames", "0"], None, 'Error: --frames needs a positive whole number, not "0"\n'),
        (["--screenshot"], None, "Error: --screenshot needs a value\n"),
    ]
    with TempDir() as home:
        for argv, display, expected in cases:
            result = subprocess.run([rure_path(args)] + argv, cwd=home,
                                    env=gui_env(display, home), capture_output=True, text=True,
                                    timeout=DEADLINE_S)
            assert result.returncode == 1, (argv, result.returncode, result.stderr)
            assert result.stderr == expected, (argv, result.stderr)
            assert result.stdout == "", (argv, result.stdout)


if __name__ == "__main__":
    main([test_loading_screen_window_facts, test_setup_wizard_screenshot,
          test_errors_without_display_or_with_bad_switches])
