"""ORV-Rure reads the chain and the wallet that orvd keeps: a regtest chain carrying every
protocol (from the protocol chain fixture), then a wallet key of orvd's own that mines, sends and
registers a name, all in a folder whose configuration names its data directory relatively. ORV
Rure, started in the same folder under a virtual X display with a settings file naming that
configuration, reaches its main view, and the wallet view it applied (its test dump) holds the
same balances, VUK balance, names, recent blocks and activity as `orvd balance`, `vuk-balance`,
`ons-list` and the explorer on that directory. A block orvd mines while the window runs shows
in the view within one re-read. A screenshot of the main view is kept under the build
directory."""

import json
import os
import re
import signal
import subprocess
import time
from decimal import Decimal

from desktop_window_test import (DEADLINE_S, artefact_dir, gui_env, rure_path, settings_path,
                                 virtual_display, wait_for_line)
from framework import TempDir, main, output_lines
from protocol_chain_test import chain_sections, fixture
from protocol_road import ProtocolNode

BLOCKS = 60
SEED = 7


def wait_for(what, check):
    """Polls `check` until it gives a value; every wait says what it waited for."""
    deadline = time.monotonic() + DEADLINE_S
    last = None
    while time.monotonic() < deadline:
        try:
            value = check()
            if value:
                return value
        except (OSError, ValueError) as err:
            last = err
        time.sleep(0.05)
    raise AssertionError(f"gave up after {DEADLINE_S} s waiting for {what} (last: {last!r})")


def dumped_view(path, height):
    """The applied view once its local tip is `height`."""
    view = json.loads(path.read_text())
    return view if view["tip_height"] == height else None


def balances(node):
    """`orvd balance` as its three amounts without unit."""
    out = node.ok("balance")
    found = dict(re.findall(r"(?m)^(spendable|immature|total):\s+(\S+) ORV$", out))
    assert set(found) == {"spendable", "immature", "total"}, out
    return found


def plain(amount_text):
    """The desktop texts group thousands; orvd's do not."""
    return Decimal(amount_text.replace(",", ""))


def assert_view_matches(node, view, address):
    for key, figure in balances(node).items():
        assert plain(view[f"{key}_orv"]) == Decimal(figure), (key, view[f"{key}_orv"], figure)
    vuk = re.search(r"(?m)^vuk: (\S+) VUK$", node.ok("vuk-balance", address)).group(1)
    assert plain(view["selected_vuk"]) == Decimal(vuk), (view["selected_vuk"], vuk)
    names = sorted(n["name"] for n in node.json_of("ons-list", address)["names"])
    assert names and view["selected_names"] == names, (view["selected_names"], names)
    info = node.json_of("info")
    assert (view["tip_height"], view["tip_hash"]) == (info["height"], info["bestblockhash"]), view["tip_hash"]
    assert view["ons_name_count"] > 0 and view["pool_count"] == info["pools_count"], view["pool_count"]

    status, body = node.explore("/api/v1/blocks?limit=25&offset=0")
    assert status == 200, status
    blocks = [(b["height"], b["hash"]) for b in json.loads(body)["blocks"]]
    rows = [(r["height"], r["block_hash"]) for r in view["recent_blocks"]]
    assert len(rows) == min(info["height"], 32) and rows[:25] == blocks, (rows[:3], blocks[:3])

    status, body = node.explore(f"/api/v1/address/{address}")
    assert status == 200, status
    txids = {entry["txid"] for entry in json.loads(body)["history"]}
    shown = {entry["txid"] for entry in view["activity"]}
    assert txids and shown == txids, (sorted(shown - txids), sorted(txids - shown))


def desktop_chain(args, work):
    """A regtest chain carrying every protocol, with a wallet key of orvd's own that mined, sent
    and registered a name, in a folder whose configuration names its data directory
    relatively: (node, the wallet's address, the fixture's actors, the tip height, the send's
    output)."""
    node = ProtocolNode(args.orvd, args.source_dir, work, "a")
    actors = fixture(node, "actors").split()
    ProtocolNode.sections = chain_sections(actors[-1])
    node.write_config()
    # Relative: orvd and ORV-Rure, both started in the folder that holds "config/", land
    # in the same data directory.
    config = node.config
    with open(config, encoding="utf-8") as f:
        text = re.sub(r'(?m)^data_dir = ".*"$', 'data_dir = "data"', f.read())
    with open(config, "w", encoding="utf-8") as f:
        f.write(text)
    made = json.loads(fixture(node, str(BLOCKS), str(SEED)))
    assert made["height"] == BLOCKS, made

    node.ok("wallet-new")
    address = node.ok("wallet-address").split()[-1]
    node.ok("mine", "3", address)
    sent = node.ok("send", actors[0], "0.5")
    node.ok("ons-register", "desk.orv")
    node.ok("mine", "2", address)
    height = BLOCKS + 5
    assert os.path.isfile(os.path.join(node.dir, "data", "wallet.json")), "orvd kept no wallet"

    return node, address, actors, height, sent


def write_settings(home, **extra):
    """A profile whose setup is complete and which names the chain's configuration."""
    settings = settings_path(home)
    settings.parent.mkdir(parents=True, exist_ok=True)
    values = {"config_path": "config/regtest.toml", "setup_complete": True, "auto_check_updates": False,
              "hf105_auto_restart_default_applied": True}
    values.update(extra)
    settings.write_text(json.dumps(values))
    return settings


def test_the_window_shows_what_orvd_keeps_and_follows_a_new_block(args):
    shot = artefact_dir(args) / "main-view.png"
    shot.unlink(missing_ok=True)
    with TempDir() as work, TempDir() as home:
        node, address, actors, height, sent = desktop_chain(args, work)
        settings = write_settings(home)
        dump = artefact_dir(args) / "main-view-snapshot.json"
        dump.unlink(missing_ok=True)
        node.start_explorer()
        with virtual_display() as display:
            proc = subprocess.Popen(
                [rure_path(args), "--snapshot-dump", str(dump), "--screenshot", str(shot),
                 "--frames", "120", "--keep-open"],
                cwd=node.dir, env=gui_env(display, home), stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True)
            try:
                lines = output_lines(proc.stdout)
                view = wait_for(f"the first view at #{height}", lambda: dumped_view(dump, height))
                assert view["network"] == "regtest" and view["wallet_key_count"] == 1, view["network"]
                assert view["default_address"] == address, view["default_address"]
                assert view["data_dir"] == os.path.join(node.dir, "data"), view["data_dir"]
                assert_view_matches(node, view, address)
                assert sent.strip(), sent

                # orvd commits a block beside the window: one re-read (15 s when idle) shows it.
                node.ok("mine", "1", address)
                started = time.monotonic()
                view = wait_for(f"the view at #{height + 1}", lambda: dumped_view(dump, height + 1))
                print(f"  the new block showed after {time.monotonic() - started:.1f} s")
                assert_view_matches(node, view, address)

                line = wait_for_line(lines, "screenshot saved: ", "screenshot")
                assert line == f"screenshot saved: {shot}", line
                saved = json.loads(settings.read_text())
                # The wallet's default key became the payout address and was saved.
                assert saved["payout_address"] == address, saved["payout_address"]
                proc.send_signal(signal.SIGTERM)
                code = proc.wait(timeout=DEADLINE_S)
                err = proc.stderr.read()
                assert code == 0, (code, err)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                node.stop_explorer()


if __name__ == "__main__":
    main([test_the_window_shows_what_orvd_keeps_and_follows_a_new_block])
