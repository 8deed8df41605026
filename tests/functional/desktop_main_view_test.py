"""ORV-Rure's main view on a real chain that orvd wrote (sends, a name, every protocol), driven
through its real window by orv-rure-driver (ORV-Rure's own application under a test driver):
each panel shows what orvd and the explorer give for the same data (balances, activity with
its filters and pages, the chain facts, recent blocks, the peers seen in the block stream);
a filter, a page, a toggle and an explorer link do what they say; real X input from xdotool
reaches the same widgets; and screenshots of the main view in the dark and light themes,
full and compact, are checked against a few facts and kept under the build directory."""

import json
import math
import re
import shutil
import subprocess
import time
from decimal import Decimal

from desktop_snapshot_test import balances, desktop_chain, dumped_view, plain, wait_for, write_settings
from desktop_window_test import (DEADLINE_S, artefact_dir, assert_drawn, drawn_share, gui_env,
                                 read_png, virtual_display, x_query)
from framework import TempDir, main
from rure_driver import RureDriver

WIDTH, HEIGHT = 1220, 820
TITLE = "Orvex Coin Rure v1.8.6"


def short(text):
    return text if len(text) < 19 else f"{text[:10]}...{text[-8:]}"


def labels(d, panel):
    return [w["label"] for w in d.widgets(panel)]


def page_text(d):
    pages = [w for w in d.widgets("Address Activity") if re.fullmatch(r"\d+/\d+", w["label"])]
    assert len(pages) == 1, pages
    return pages[0]["label"]


def shown_txids(d):
    """The shortened txids of the activity entries on the page, top to bottom."""
    return [w["label"] for w in d.widgets("Address Activity")
            if re.fullmatch(r"[0-9a-f]{10}\.\.\.[0-9a-f]{8}", w["label"])]


def wait_until(what, check, seconds=DEADLINE_S):
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        assert time.monotonic() < deadline, f"gave up after {seconds} s waiting for {what}"
        time.sleep(0.05)


def ready_view(args, node, home, display, height, dump):
    d = RureDriver(args, cwd=node.dir, env=gui_env(display, home), extra_args=["--snapshot-dump", str(dump)])
    wait_for(f"the applied view at #{height}", lambda: dumped_view(dump, height))
    d.wait("Address balances", panel="Address balances")
    d.wait_text("ready: local wallet")
    return d


def screenshot(d, path):
    """The pointer rests on the header's title first, so that no hover text covers a panel."""
    d.hover("Orvex Coin Rure", panel="header")
    d.screenshot(path)


def check_screenshot(path, d, wallet_width, spendable_label):
    width, height, rows = read_png(path)
    assert (width, height) == (WIDTH, HEIGHT), (width, height)
    left_edge = WIDTH - wallet_width
    # The wallet columns fill their panel on the right; the heading and the balance sit inside.
    shown = d.find(spendable_label, panel="Address balances")
    assert shown["visible"] and shown["rect"][0] >= left_edge, shown
    x, y, w, h = (int(v) for v in shown["rect"])
    assert_drawn(rows, "the balance text", (x, y, x + w, y + h), least=0.05)
    assert_drawn(rows, "header", (0, 0, WIDTH, 100))
    assert_drawn(rows, "wallet columns", (left_edge, 130, WIDTH, 700))
    assert_drawn(rows, "live chain data", (100, 130, left_edge, 400), least=0.005)
    assert_drawn(rows, "status strip", (0, HEIGHT - 40, WIDTH, HEIGHT), least=0.003)
    return rows


def test_main_view_shows_what_orvd_and_the_explorer_give(args):
    shots = artefact_dir(args)
    with TempDir() as work, TempDir() as home:
        node, address, actors, height, sent = desktop_chain(args, work)
        # Enough entries for three pages of activity.
        node.ok("mine", "12", address)
        height += 12
        write_settings(home)
        node.start_explorer()
        try:
            with virtual_display() as display:
                run_checks(args, node, home, display, address, height, shots, work)
        finally:
            node.stop_explorer()


def run_checks(args, node, home, display, address, height, shots, work):
    dump = shots / "main-view-driver-snapshot.json"
    dump.unlink(missing_ok=True)
    figures = balances(node)
    info = node.json_of("info")
    status, body = node.explore(f"/api/v1/address/{address}")
    assert status == 200, status
    history = sorted({e["txid"] for e in json.loads(body)["history"]})
    status, body = node.explore("/api/v1/blocks?limit=25&offset=0")
    assert status == 200, status
    blocks = json.loads(body)["blocks"]

    d = ready_view(args, node, home, display, height, dump)
    try:
        view = json.loads(dump.read_text())
        # Address balances: orvd's spendable and immature amounts (the desktop groups thousands).
        spendable_label = f"{view['spendable_orv']} ORV"
        assert plain(view["spendable_orv"]) == Decimal(figures["spendable"]), (view["spendable_orv"], figures)
        assert spendable_label in labels(d, "Address balances"), labels(d, "Address balances")
        assert f"Immature / pending rewards: {view['immature_orv']} ORV" in labels(d, "Address balances")
        assert plain(view["immature_orv"]) == Decimal(figures["immature"])
        send = d.find("Send", panel="Address balances")
        assert send["enabled"], send  # orvd's wallet key is there

        # Address Activity: the explorer's history for the address, eight to a page, in the view's order.
        pages = math.ceil(len(history) / 8)
        assert pages >= 2, f"the chain gives {len(history)} entries; the pager needs more"
        assert page_text(d) == f"1/{pages}", page_text(d)
        order = [e["txid"] for e in view["activity"]]
        assert set(order) == set(history), (sorted(set(order) ^ set(history)))
        assert shown_txids(d) == [short(t) for t in order[:8]], shown_txids(d)
        assert not d.find("Previous", panel="Address Activity")["enabled"]
        d.click("Next", panel="Address Activity")
        assert page_text(d) == f"2/{pages}", page_text(d)
        assert shown_txids(d) == [short(t) for t in order[8:16]], shown_txids(d)

        # A filter returns to the first page and shows only its kind.
        d.choose("Type", "Mining", panel="Address Activity")
        mining = [e for e in view["activity"] if e["kind"] == "Mining"]
        assert page_text(d) == f"1/{max(1, math.ceil(len(mining) / 8))}", page_text(d)
        kinds = [w["label"] for w in d.widgets("Address Activity")
                 if w["label"] in ("Mining", "Transfer", "ONS Registration", "Library")]
        assert kinds and set(kinds) == {"Mining"}, kinds
        d.choose("Type", "Transfer", panel="Address Activity")
        transfers = [e["txid"] for e in view["activity"] if e["kind"] == "Transfer"]
        assert shown_txids(d) == [short(t) for t in transfers[:8]], shown_txids(d)
        d.choose("Type", "All", panel="Address Activity")

        # An explorer link opens the entry's page (the driver records the URL instead).
        d.click("Open transaction in ORV Explorer", panel="Address Activity")
        assert d.urls()[-1].endswith(f"#/tx/{order[0]}"), d.urls()

        # The chain facts: orvd's height, tip, pool count; the names the chain holds.
        live_title = next(w["label"] for w in d.widgets("Live chain data")
                          if w["label"].startswith("Live chain data   |"))
        d.click(live_title, panel="Live chain data")
        facts = {w["label"]: w for w in d.widgets("Live chain data")}
        grid = [w["label"] for w in d.widgets("Live chain data")]
        def fact(caption):
            return grid[grid.index(caption) + 2]  # caption, hint, value
        assert fact("Local height") == str(info["height"]), fact("Local height")
        assert fact("Local tip") == short(info["bestblockhash"]), fact("Local tip")
        assert fact("Network") == "regtest"
        assert fact("Pools").startswith(f"{info['pools_count']} pools / "), fact("Pools")
        assert fact("ONS") == f"{view['ons_name_count']} names", fact("ONS")
        assert "Local height" in facts
        d.click(live_title, panel="Live chain data")  # folded again: the blocks come into view

        # Recent chain blocks: the explorer's newest blocks, newest first, the tip pending.
        grid = labels(d, "Live chain data")
        assert f"pending #{blocks[0]['height']}" in grid, grid[:40]
        hashes = [w for w in grid if re.fullmatch(r"[0-9a-f]{10}\.\.\.[0-9a-f]{8}", w)]
        expected = [short(b["hash"]) for b in blocks]
        first = hashes.index(expected[0])
        assert hashes[first:first + 10] == expected[:10], (hashes[first:first + 10], expected[:10])

        # Peers seen in the block stream: one row per producer of the recent blocks.
        peers_title = next(w for w in grid if w.startswith("Peers / block stream   |"))
        d.click(peers_title, panel="Live chain data")
        # The web map first (the default view), then the list.
        assert d.find("Web map", panel="Live chain data")["selected"]
        d.find("Global miner map - approximate / privacy-preserving", panel="Live chain data")
        screenshot(d, shots / "main-view-dark-web-map.png")
        d.click("List", panel="Live chain data")
        grid = labels(d, "Live chain data")
        roles = [w for w in grid if w.endswith(" ago") or w.endswith(" - direct") or w == "offline"]
        producers = {r["payee"] for r in view["recent_blocks"] if r["payee"] != "Guest"}
        assert len(producers) >= 2 and len(roles) == len(producers), (roles, producers)

        # Toggles: the balances column alone, then both columns, then back.
        # The area keeps the window's right edge: its left edge moves by what the column gave up.
        heading = d.find("Address Activity", panel="Address Activity")
        toggle_a = d.find("Collapse/expand Address balances only")
        assert toggle_a["rect"][0] == WIDTH - 840 + 8, toggle_a["rect"]
        d.click("Collapse/expand Address balances only")
        assert d.find("Collapse/expand Address balances only")["rect"][0] == WIDTH - 722 + 8
        assert d.find("Address Activity", panel="Address Activity")["rect"][0] == heading["rect"][0]
        assert "Balances" in labels(d, "Address balances")
        d.click("Full collapse/expand both right panels")
        assert "activity" in labels(d, "Address Activity"), labels(d, "Address Activity")
        compact_spendable = view["spendable_orv"]
        assert compact_spendable in labels(d, "Address balances")
        screenshot(d, shots / "main-view-dark-compact.png")
        check_screenshot(shots / "main-view-dark-compact.png", d, 476, compact_spendable)
        d.click("Full collapse/expand both right panels")
        assert "Address Activity" in labels(d, "Address Activity")
        screenshot(d, shots / "main-view-dark-full.png")
        check_screenshot(shots / "main-view-dark-full.png", d, 840, spendable_label)

        # Real X input: xdotool moves the X pointer and clicks "Next"; the page turns.
        xdotool = shutil.which("xdotool")
        assert xdotool, "xdotool is missing: scripts/setup.sh --tests installs it"
        d.release()
        assert page_text(d) == f"1/{pages}", page_text(d)
        window = x_query("xwininfo", display, "-name", TITLE)
        wid = re.search(r"Window id: (0x[0-9a-f]+)", window).group(1)
        env = gui_env(display, str(work))
        # A view read while the pointer travels can move the row: the click is sent only
        # once the window sees the pointer on "Next", and aimed again while the page stays.
        for attempt in range(1, 6):
            target = d.find("Next", panel="Address Activity")
            x = int(target["visible_rect"][0] + target["visible_rect"][2] / 2)
            y = int(target["visible_rect"][1] + target["visible_rect"][3] / 2)
            subprocess.run([xdotool, "mousemove", "--window", wid, str(x), str(y)], env=env, check=True,
                           timeout=DEADLINE_S)
            d.frames(3)
            if not d.find("Next", panel="Address Activity")["hovered"]:
                continue
            subprocess.run([xdotool, "click", "1"], env=env, check=True, timeout=DEADLINE_S)
            try:
                wait_until("the page to turn after the X click",
                           lambda: (d.frames(1), page_text(d))[1] == f"2/{pages}", seconds=30)
                break
            except AssertionError:
                assert page_text(d) == f"1/{pages}", page_text(d)
        else:
            raise AssertionError(f"no X click on \"Next\" turned the page in {attempt} attempts")
    finally:
        assert d.close() == 0

    # The light theme, full and compact, from the same chain.
    write_settings(home, theme="Light")
    d = ready_view(args, node, home, display, height, dump)
    try:
        screenshot(d, shots / "main-view-light-full.png")
        rows = check_screenshot(shots / "main-view-light-full.png", d, 840, spendable_label)
        # Light: the panels' background is light.
        # Above the collapse button, which sits at the middle of the panels whatever the status
        # strip holds.
        r, g, b = rows[HEIGHT // 3][WIDTH - 20][:3]
        assert r + g + b > 3 * 180, (r, g, b)
        d.click("Full collapse/expand both right panels")
        screenshot(d, shots / "main-view-light-compact.png")
        check_screenshot(shots / "main-view-light-compact.png", d, 476, view["spendable_orv"])
    finally:
        assert d.close() == 0


if __name__ == "__main__":
    main([test_main_view_shows_what_orvd_and_the_explorer_give])
