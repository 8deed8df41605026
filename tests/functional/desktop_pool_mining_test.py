"""Pool mining from two ORV-Rure instances on a local test network (two orvd nodes with pools
live from block 1 and a pool created before they start; each ORV-Rure with its embedded node and
a wallet key of its own): both pool-mine from the Mining controls in turn, each submits shares
that reach node A, pool blocks are mined, and a pool block's coinbase pays exactly the PPLNS split
of the shares below it, the split that `orvd pool-info` and the explorer count. Screenshots of the pool mining
panel are kept under the build directory."""

import json
import os
import shutil
import subprocess
import urllib.request

from desktop_embedded_send_test import MiningNode
from desktop_window_test import DEADLINE_S, artefact_dir, gui_env, virtual_display
from embedded_network import LocalNetwork, RureProfile, viewed, wait_until
from framework import TempDir, free_port, main, output_lines, run_orvd
from main_road import set_section_keys
from pool_road_test import COMMISSION_BPS, expected_payout, share_miner, transactions_of, window_share_counts
from rure_driver import RureDriver

BLOCKS = 120
PANEL = "left panel"
SECTIONS = {"pools": {"activation_height": "1", "base_create_atoms": "100000000"}}


class Blocks:
    """Node A's blocks through its RPC, as the PPLNS check reads them."""

    def __init__(self, node):
        self.node = node

    def block(self, height):
        return self.node.get(f"/rpc/v1/chain/block/{height}")


def orvd_ok(args, config, env, *words):
    r = run_orvd(args.orvd, ["--config", config] + list(words), cwd=os.path.dirname(config), env=env, timeout=300)
    assert r.code == 0, (words, r.out, r.err)
    return r.out


def explorer_pool(args, config, env, pool_id):
    """The explorer's pool answer, from an `orvd explorer-api` beside the node's data directory."""
    for _ in range(5):
        port = free_port()
        bind = f"127.0.0.1:{port}"
        with open(os.path.join(os.path.dirname(config), "explorer-stderr.txt"), "a") as err:
            proc = subprocess.Popen([args.orvd, "--config", config, "explorer-api", bind], cwd=os.path.dirname(config),
                                    env=env, stdout=subprocess.PIPE, stderr=err, text=True)
        try:
            first = output_lines(proc.stdout).get(timeout=DEADLINE_S)
            if first != f"ORV Explorer API listening on http://{bind}":
                continue
            with urllib.request.urlopen(f"http://{bind}/api/v1/pool/{pool_id}", timeout=DEADLINE_S) as r:
                return json.loads(r.read())
        finally:
            proc.kill()
            proc.wait()
    raise AssertionError("the explorer found no free port")


def is_pool_block(block, pool_id):
    script = bytes(transactions_of(block)[0]["inputs"][0]["signature_script"])
    return script.endswith(b"POOLBLOCK1|" + pool_id.encode())


def test_two_windows_mine_one_pool(args):
    shots = artefact_dir(args)
    with TempDir() as work:
        net = LocalNetwork(args, work, BLOCKS)
        for config in net.configs.values():
            set_section_keys(config, SECTIONS)
        try:
            a_env = net.node_env("a")
            # The pool, created and mined on A's chain before any node runs, through a copy of A's
            # configuration without P2P (no network guard applies); B starts from the same chain.
            offline = os.path.join(work, "a", "offline.toml")
            shutil.copy(net.configs["a"], offline)
            set_section_keys(offline, {"p2p": {"enabled": "false"}})
            created = json.loads(orvd_ok(args, offline, a_env, "pool-create", "Desk Pool", str(COMMISSION_BPS), "8"))
            pool_id = created["pool_id"]
            manager = net.miner_address
            orvd_ok(args, offline, a_env, "mine", "1", manager)
            shutil.rmtree(os.path.join(work, "b", "data"))
            shutil.copytree(os.path.join(work, "a", "data"), os.path.join(work, "b", "data"))
            node = MiningNode(net.configs["a"], work)
            # The PPLNS checks read every block of the window, again on each poll.
            set_section_keys(net.configs["a"], {"rpc": {"max_requests_per_minute": "1000000"}})
            homes = [os.path.join(work, f"home{i}") for i in (1, 2)]
            profiles, miners, dumps = [], [], []
            net.start_all()
            for i, home in enumerate(homes, 1):
                os.makedirs(home)
                profile = RureProfile(args, os.path.join(work, f"r{i}"), home, net)
                set_section_keys(profile.config, SECTIONS)
                env = gui_env(None, home)
                env.update(net.network_vars(net.seeds))
                orvd_ok(args, profile.config, env, "wallet-new")
                miner = orvd_ok(args, profile.config, env, "wallet-address").strip()
                settings = json.loads(profile.settings.read_text())
                settings.update({"payout_address": miner, "last_pool_id": pool_id, "cpu_percent": 25,
                                 "gpu_percent": 0, "mining_loop_sound_enabled": False})
                profile.settings.write_text(json.dumps(settings))
                profiles.append(profile)
                miners.append(miner)
                dump = shots / f"pool-mining-snapshot-{i}.json"
                dump.unlink(missing_ok=True)
                dumps.append(dump)
            with virtual_display() as display:
                drivers = []
                try:
                    for profile, home, dump in zip(profiles, homes, dumps):
                        env = gui_env(display, home)
                        env.update(net.network_vars(net.seeds))
                        drivers.append(RureDriver(args, cwd=profile.folder, env=env,
                                                  extra_args=["--snapshot-dump", str(dump)]))
                    for d, dump in zip(drivers, dumps):
                        wait_until(f"the embedded node to reach #{BLOCKS + 1}",
                                   lambda: viewed(dump).get("tip_height") == BLOCKS + 1, deadline_s=900, every=0.5)
                        d.click("Collapse/expand Address Activity only")
                        wait_until("Start pool mining to be enabled for the remembered pool",
                                   lambda: d.find("Start pool mining", panel=PANEL)["enabled"], deadline_s=DEADLINE_S)
                    drivers[0].screenshot(shots / "pool-mining-panel-idle.png")
                    blocks = Blocks(node)

                    def shares_in_blocks():
                        """The miners with a share in a block above the pool's creation."""
                        return {share_miner(tx, pool_id) for h in range(BLOCKS + 2, node.height() + 1)
                                for tx in transactions_of(blocks.block(h))[1:]}

                    def pool_block_paying_both():
                        """The first pool block whose window holds a share of each window."""
                        for h in range(BLOCKS + 2, node.height() + 1):
                            block = blocks.block(h)
                            if not is_pool_block(block, pool_id):
                                continue
                            counts, _ = expected_payout(blocks, pool_id, manager, h)
                            if all(counts.get(m) for m in miners):
                                return h
                        return None

                    # The windows take turns, so that neither has to win a race: a block costs far
                    # fewer hashes than a share here, so the first share found is mined at once
                    # and resets the other window's share search for the old parent. The first
                    # window mines until a block holds its share, then stops; the second joins on
                    # that chain and mines alone, and its second block's window holds both.
                    first, second = drivers
                    first.click("Start pool mining", panel=PANEL)
                    first.wait("Stop pool mining", panel=PANEL)
                    first.screenshot(shots / "pool-mining-panel-running.png")
                    wait_until("a block holding the first window's share", lambda: miners[0] in shares_in_blocks(),
                               deadline_s=900, every=1)
                    first.click("Stop pool mining", panel=PANEL)
                    first.wait("Start pool mining", panel=PANEL, seconds=300)
                    wait_until("the second window's node to hold node A's tip",
                               lambda: viewed(dumps[1]).get("tip_height") == node.height(), deadline_s=DEADLINE_S,
                               every=0.5)
                    second.click("Start pool mining", panel=PANEL)
                    second.wait("Stop pool mining", panel=PANEL)
                    height = wait_until("a pool block paying both windows' shares", pool_block_paying_both,
                                        deadline_s=900, every=1)
                    second.screenshot(shots / "pool-mining-panel-block.png")
                    second.click("Stop pool mining", panel=PANEL)
                    second.wait("Start pool mining", panel=PANEL, seconds=300)
                    drivers[1].screenshot(shots / "pool-mining-panel-stopped.png")
                finally:
                    for d in drivers:
                        d.close()

            counts, outputs = expected_payout(blocks, pool_id, manager, height)
            coinbase = transactions_of(blocks.block(height))[0]
            paid = [(out["value"], out["script_pubkey"]) for out in coinbase["outputs"]]
            assert paid == outputs, (paid, outputs)
            # Both windows' shares came through the share road: signed by their own keys.
            shares = {share_miner(tx, pool_id) for h in range(BLOCKS + 2, height)
                      for tx in transactions_of(blocks.block(h))[1:]}
            assert set(miners) <= shares, (miners, shares)
            # pool-info counts the same window: for the tip's next height, over the blocks held now.
            report = json.loads(orvd_ok(args, net.configs["a"], a_env, "pool-info", pool_id))
            tip = report["height"]
            scores = {row["address"]: row["shares"] for row in report["scores"]}
            assert scores == window_share_counts(blocks, pool_id, tip + 1), report
            assert all(scores.get(m) for m in miners), report
            # The explorer shows the same window.
            explored = explorer_pool(args, net.configs["a"], a_env, pool_id)
            assert explored["height"] == tip, explored
            assert {row["address"]: row["shares"] for row in explored["scores"]} == scores, explored
            print(f"  pool block #{height} pays {[v for v, _ in paid]} for shares {counts}")
        finally:
            net.stop_all()


if __name__ == "__main__":
    main([test_two_windows_mine_one_pool])
