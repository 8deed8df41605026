"""Solo mining from ORV-Rure's Mining controls on a local test network (two orvd nodes holding
one chain, ORV-Rure's embedded node beside them): with two CPU workers (a manual override, so
the high-power confirmation is ticked first) the miner finds blocks that node A accepts and the
window shows them; Stop ends the plan (the button comes back); a block node A mines on top gives
the last mined block its second confirmation, which the window announces with the mined-block
sound, written by SDL's file-writing audio driver; a second Start mines again. Screenshots of the panel's states are kept under the build directory."""

import json
import os
import struct

from desktop_embedded_send_test import MiningNode
from desktop_window_test import DEADLINE_S, artefact_dir, gui_env, virtual_display
from embedded_network import LocalNetwork, RureProfile, storage_height, storage_tip, validate, viewed, wait_until
from framework import TempDir, main
from rure_driver import RureDriver

BLOCKS = 30
PANEL = "left panel"
CONFIRM = "I understand the hardware and stability risks and explicitly authorize unrestricted mining power"


def sound_written(path):
    """Whether the audio file holds a sample that is not silence (signed 16-bit or float)."""
    try:
        data = open(path, "rb").read()
    except OSError:
        return False
    return len(data) >= 4096 and any(b != 0 for b in data)


def mine_until(what, node_dir, above):
    return wait_until(f"node A to accept {what} (above #{above})",
                      lambda: (storage_height(node_dir) or 0) > above and storage_height(node_dir),
                      deadline_s=600, every=0.5)


def test_solo_mining_from_the_panel_reaches_the_network(args):
    shots = artefact_dir(args)
    with TempDir() as work, TempDir() as home:
        net = LocalNetwork(args, work, BLOCKS)
        node_dir = os.path.join(work, "a", "data")
        node = MiningNode(net.configs["a"], work)
        try:
            net.start_all()
            profile = RureProfile(args, work, home, net)
            settings = json.loads(profile.settings.read_text())
            settings.update({"payout_address": net.miner_address, "cpu_worker_override": 2, "cpu_percent": 50,
                             "gpu_percent": 0, "sound_enabled": True, "network_sound_enabled": False,
                             "mining_loop_sound_enabled": False})
            profile.settings.write_text(json.dumps(settings))
            dump = shots / "mining-snapshot.json"
            dump.unlink(missing_ok=True)
            audio = os.path.join(work, "audio.raw")
            with virtual_display() as display:
                env = gui_env(display, home)
                env.update(net.network_vars(net.seeds))
                env.update({"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": audio, "SDL_DISKAUDIODELAY": "5"})
                with RureDriver(args, cwd=profile.folder, env=env, extra_args=["--snapshot-dump", str(dump)]) as d:
                    wait_until(f"the embedded node to reach #{BLOCKS}",
                               lambda: viewed(dump).get("tip_height") == BLOCKS, deadline_s=900, every=0.5)
                    d.click("Collapse/expand Address Activity only")
                    d.wait("Start solo mining", panel=PANEL)
                    d.screenshot(shots / "mining-panel-idle.png")

                    # The override needs the red confirmation; without it the start is refused.
                    d.click("Start solo mining", panel=PANEL)
                    d.wait_text("High-power mining requires the red hardware-risk confirmation in Mining controls.")
                    d.screenshot(shots / "mining-panel-high-power.png")
                    d.click(CONFIRM, panel=PANEL)
                    d.screenshot(shots / "mining-panel-high-power-confirmed.png")
                    d.click("Start solo mining", panel=PANEL)
                    d.wait("Stop mining", panel=PANEL)
                    d.wait_text("with 2 CPU worker(s)", seconds=300)
                    d.screenshot(shots / "mining-panel-running.png")

                    mine_until("a mined block", node_dir, BLOCKS)
                    d.wait_text("passed local consensus and durable storage", seconds=300)
                    d.click("Stop mining", panel=PANEL)
                    # The threads see the stop within a millisecond, so the run can end in the frame of
                    # the click and its status texts may never be drawn: the button is what stays.
                    d.wait("Start solo mining", panel=PANEL, seconds=300)
                    d.screenshot(shots / "mining-panel-stopped.png")
                    # Every block the plan mined has reached node A and the window. The run can end on a
                    # block found in the frame of the stop, which is in the window's own chain before it
                    # reaches node A: a block node A mined meanwhile would compete with it, so both
                    # chains must hold the same tip.
                    stopped_at = wait_until("the last mined block at node A and in the window", lambda: (
                        storage_tip(profile.data_dir) == storage_tip(node_dir)
                        and viewed(dump).get("tip_height") == storage_height(node_dir) and storage_height(node_dir)),
                        deadline_s=DEADLINE_S, every=0.5)
                    # A block on top: the last mined block's second confirmation, announced with the sound.
                    on_top = node.mine(net.miner_address)
                    assert on_top == stopped_at + 1, (on_top, stopped_at)
                    d.wait_text(f"Your mined block #{stopped_at} is confirmed on the active chain", seconds=300)
                    wait_until("the mined-block sound in the audio file", lambda: sound_written(audio),
                               deadline_s=DEADLINE_S, every=0.2)
                    d.screenshot(shots / "mining-panel-confirmed.png")

                    d.click("Start solo mining", panel=PANEL)
                    d.wait("Stop mining", panel=PANEL)
                    again = mine_until("a block of the second plan", node_dir, on_top)
                    d.click("Stop mining", panel=PANEL)
                    d.wait("Start solo mining", panel=PANEL, seconds=300)
                    wait_until(f"the window to show #{again}",
                               lambda: viewed(dump).get("tip_height", 0) >= again, deadline_s=DEADLINE_S)
                    print(f"  mined #{BLOCKS + 1}..#{again}; node A at #{storage_height(node_dir)}")
                    d.command("quit")
            tip = validate(args.orvd, net.configs["a"], net.node_env("a"))
            assert tip[0] >= again, tip
        finally:
            net.stop_all()


if __name__ == "__main__":
    main([test_solo_mining_from_the_panel_reaches_the_network])
