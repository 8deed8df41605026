"""ORV-Rure as a full node on a local test network: two orvd nodes on testnet settings hold a
chain of a few thousand blocks (official seeds and download host replaced by loopback stand-ins);
ORV-Rure starts under a virtual X display with an empty profile and is driven through its setup
wizard; the Settings panel points it at a testnet configuration naming those nodes, and from
its next start it runs its embedded node, which catches up (its catch-up line moves; screenshots at the start, midway and
at the tip are kept under the build directory), ends with the chain orvd has (`orvd validate` on
both directories), and relays a block it receives to the nodes that have no other way to get it.
Its Sync and Repair controls run their worker and report in the status strip."""

import json
import os
import shutil
import time

from desktop_setup_test import open_settings
from desktop_window_test import DEADLINE_S, artefact_dir, gui_env, virtual_display
from embedded_network import LocalNetwork, RureProfile, testnet_config, validate, wait_until
from framework import TempDir, free_port, main, run_orvd
from rure_driver import RureDriver

BLOCKS = 2500
# The library's catch-up of a fresh node waits out its first automatic run; generous.
CATCH_UP_S = 900


def strip_text(d):
    return " | ".join(w["text"] or w["label"] for w in d.widgets(panel="status strip"))


def viewed(dump, key):
    """A member of the last wallet view the program applied, or None."""
    try:
        return json.loads(dump.read_text())[key]
    except (OSError, ValueError, KeyError):
        return None


def viewed_height(dump):
    return viewed(dump, "tip_height")


def through_the_setup(d, dump, shots):
    """The first run of an empty profile: the wizard, whose Start writes the desktop's own
    (mainnet) configuration, then the Settings panel's path and Reload naming the profile's
    testnet file, which the embedded node runs on from the next start."""
    d.wait_text("ORV Rure setup")
    d.screenshot(shots / "embedded-node-setup.png")
    d.click("Start ORV Rure", panel="setup")
    d.wait_text("ORV Rure is configured. Create/paste a payout address and start mining when ready.")
    open_settings(d)
    d.type("Config file path", "config/orv-core-testnet.toml", panel="Settings")
    d.click("Reload", panel="Settings")
    # The wizard's own configuration was read first; the reload reads the testnet one.
    wait_until("the view of the reloaded testnet configuration", lambda: viewed(dump, "network") == "testnet",
               deadline_s=DEADLINE_S)
    d.screenshot(shots / "embedded-node-settings.png")


def test_the_embedded_node_catches_up_relays_and_repairs(args):
    shots = artefact_dir(args)
    with TempDir() as work, TempDir() as home:
        net = LocalNetwork(args, work, BLOCKS)
        try:
            net.start_all()
            tip = net.height("a")
            assert tip[0] == BLOCKS, tip
            profile = RureProfile(args, work, home, net, setup_done=False)
            dump = shots / "embedded-node-snapshot.json"
            dump.unlink(missing_ok=True)
            with virtual_display() as display:
                env = gui_env(display, home)
                env.update(net.network_vars(net.seeds))
                with RureDriver(args, cwd=profile.folder, env=env, extra_args=["--snapshot-dump", str(dump)]) as d:
                    through_the_setup(d, dump, shots)
                dump.unlink()
                saved = json.loads(profile.settings.read_text())
                assert saved["setup_complete"] is True, saved
                assert saved["config_path"] == "config/orv-core-testnet.toml", saved
                with RureDriver(args, cwd=profile.folder, env=env, extra_args=["--snapshot-dump", str(dump)]) as d:
                    d.screenshot(shots / "embedded-node-start.png")
                    lines = set()
                    midway = False
                    deadline = time.monotonic() + CATCH_UP_S
                    while True:
                        assert time.monotonic() < deadline, f"no catch-up to #{BLOCKS}; lines seen: {sorted(lines)}"
                        behind = False
                        for w in d.widgets():
                            text = w["text"] or w["label"]
                            if "local #" in text or "discovering official/peer tip" in text:
                                lines.add(text)
                                behind = behind or "remaining" in text
                        height = viewed_height(dump)
                        # Midway: the target is known and not reached (the chain may come in
                        # one adoption, so there need not be a height between).
                        if behind and height != BLOCKS and not midway:
                            d.screenshot(shots / "embedded-node-midway.png")
                            midway = True
                        if height == BLOCKS:
                            break
                        time.sleep(0.5)
                    d.screenshot(shots / "embedded-node-tip.png")
                    print(f"  catch-up lines seen: {len(lines)}; midway screenshot: {midway}")
                    for line in sorted(lines)[:6]:
                        print(f"    {line[:150]}")
                    assert len(lines) >= 2, f"the catch-up line never moved: {sorted(lines)}"
                    assert validate(args.orvd, profile.config, net.env(net.seeds)) == tip

                    # A block only ORV-Rure hears of: mined on a copy of the chain whose one
                    # seed is the embedded node; the orvd nodes can get it from ORV-Rure alone.
                    lone = os.path.join(work, "lone")
                    shutil.copytree(os.path.join(work, "a", "data"), os.path.join(lone, "data"))
                    lone_config = testnet_config(args.source_dir, lone, os.path.join(lone, "data"), free_port(), [])
                    mined = run_orvd(args.orvd, ["--config", lone_config, "mine", "1", net.miner_address], cwd=lone,
                                     env=net.env([profile.address]), timeout=300)
                    assert mined.code == 0, (mined.out, mined.err)
                    new_tip = validate(args.orvd, lone_config, net.env([]))
                    assert new_tip[0] == BLOCKS + 1, new_tip
                    for name in ("a", "b"):
                        wait_until(f"orvd node {name} to get block #{BLOCKS + 1} from ORV-Rure",
                                   lambda: net.height(name) == new_tip, deadline_s=DEADLINE_S, every=1)
                    wait_until("ORV-Rure's view of the new block", lambda: viewed_height(dump) == BLOCKS + 1,
                               deadline_s=DEADLINE_S)

                    # Sync, then Repair: each starts the worker and a wallet read (whose answer
                    # says that the network result follows), and that result reaches the strip.
                    # The wallet read's text lasts only until the next status replaces it (on a
                    # quiet machine, within a frame), so it is looked for while the result is
                    # awaited rather than before it.
                    for control in ("Sync", "Repair from official seed"):
                        shown = set(strip_text(d).split(" | "))
                        d.click(control)
                        seen = {"read": False}

                        def result_of_control():
                            text = strip_text(d)
                            if ("Network Sync/Repair reports its verified result separately" in text
                                    or "Syncing wallet balances" in text):
                                seen["read"] = True
                            return [line for line in text.split(" | ")
                                    if "ORV Rure catch-up" in line and line not in shown]

                        result = wait_until(f"the result of {control} in the status strip",
                                            result_of_control, deadline_s=DEADLINE_S * 3, every=0.1)
                        print(f"  {control}: wallet read seen: {seen['read']}")
                        print(f"  {control}: {result[0][:160]}")
                    d.command("quit")
            assert validate(args.orvd, profile.config, net.env(net.seeds)) == new_tip
        finally:
            net.stop_all()


if __name__ == "__main__":
    main([test_the_embedded_node_catches_up_relays_and_repairs])
