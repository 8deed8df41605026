"""The desktop road between real processes: four `orvd node` processes on a local test network
(testnet settings past the heights it forces on Zoviz, the Library and the VUK sale, names and
pools from block 1, official seeds and download host replaced by loopback stand-ins; A with RPC
and the explorer, D started late and empty) and two ORV-Rure instances under Xvfb, each with an
empty profile of its own (home, seal key, ports), driven through their real windows by
orv-rure-driver:
- each desktop completes the setup wizard, its embedded node catches up, and its tip, recent
  blocks, peers and balances equal what `orvd` and the explorer answer;
- desktop A mines solo with two CPU workers from its Mining controls while `orv-rpc-miner`
  mines over A's RPC; the blocks of both reach every node and both windows;
- A sends ORV to B's ".orv" name and VUK to B's address, which B's window shows Pending
  (Mempool) then Confirmed; A locks a Zoviz vault that B claims with its code; B buys VUK in
  the public sale and registers a name; both join A's pool and pool-mine in turn, and a pool
  block pays them the PPLNS split of the shares that `orvd pool-info` counts; B posts to the
  Library and A votes on the post;
- both desktops are SIGKILLed at seeded random moments while a block arrives (seed printed;
  ORV_TEST_SEED repeats a run): each data directory validates, the keys, settings and vault
  codes stay, nothing is paid twice, and each reaches the network's tip again;
- desktop B, run from a tree installed with `cmake --install`, installs an update offered by a
  loopback HTTPS update server from its Updates window; the install script starts the new
  version, which mines as B chose for the restart, and B goes on from the updated tree;
- at the end every node gives byte-identical listings and explorer answers, and each
  desktop's view equals them.
Each step is timed, every wait polls an answer with a deadline, every program must end by
itself when asked, and the screenshots of every step are listed at the end."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import ExitStack
from pathlib import Path

from desktop_embedded_node_test import through_the_setup
from desktop_embedded_send_test import import_fixture_key, strip_lines
from desktop_update_test import VERSION, processes_running, updater_dir
from desktop_window_test import artefact_dir, gui_env, virtual_display
from embedded_network import RureProfile, storage_tip, testnet_config, validate, viewed, wait_until
from framework import ClosingListener, free_port, seeded_random
from main_road import PATIENCE, log, run_road, set_section_keys, stop_all, wait_for, wait_same_tip
from installed_rure import InstalledRure, Reaper, end_adopted, installed_args, reap_adopted_shells, relaunched_pid
from pool_road_test import COMMISSION_BPS, expected_payout, p2pkh, share_miner, transactions_of, \
    window_share_counts
from protocol_road import burn_address as protocol_burn_address
from protocol_road import ProtocolNode, answers, first_difference, listings, protocol_sections
from rure_driver import RureDriver

# Past the heights the test network forces on Zoviz (#3420), the Library (#3440) and the VUK
# sale (#3520); the desktops catch this up in seconds.
BLOCKS = 3530
# The embedded node's first catch-up waits out its first automatic run; generous.
CATCH_UP_S = 900
PANEL = "left panel"
# The two desktops are killed and started again together, each at its own moment.
KILLS = 10
SEND = "Send ORV"
MANAGER = "Create / import address"
B_NAME = "deskb.orv"
B_OWN_NAME = "bposts.orv"
BALANCES = "Address balances"
# What a pool share transaction carries as its version (and it has no outputs).
POOL_SHARE_VERSION = 0x4F525653
BUY = "Buy VUK"
ONS = "Register ONS name"
LIBRARY = "Library"
POST_TITLE = "Desktop road notes"
POOLS, CREATE = "Pools", "Create pool"
POOL_NAME = "Road Pool"
HIGH_POWER = "I understand the hardware and stability risks and explicitly authorize unrestricted mining power"


def road_sections(vuk_holder):
    """Every protocol from block 1 on testnet settings: names (which testnet starts later)
    beside the protocols' own sections."""
    sections = protocol_sections(vuk_holder)
    sections["ons"] = {"activation_height": "1", "miner_split_activation_height": "1"}
    # Past the fixture's chain the difficulty follows the last 20 blocks, at most four times
    # harder a block: at a minute a block, the road's blocks, seconds apart, would each cost
    # four times the last one once its first block (a jump of the clock past the fixture's
    # time) leaves that window, about twenty blocks on. At a second a block the road's blocks
    # all keep the lowest difficulty, so that no step's cost grows with the blocks before it.
    # The fixture's blocks, a minute apart, keep that difficulty under either spacing.
    sections["consensus"] = {"target_spacing_secs": "1"}
    # Pools pay their fee to an address of this network's prefix.
    sections["pools"]["protocol_address"] = json.dumps(burn_address("orvex desktop road: pools"))
    # A join searches its share on one thread for at most 30 s: at the network's share target
    # (about 2^24 hashes) a loaded machine can miss that, and the join's search starts again at
    # the same nonces for the same parent. The lowest target makes a share cost what a block does.
    sections["pools"]["share_target_bits"] = json.dumps("0x1f00ffff")
    return sections


def burn_address(text):
    """A testnet address nobody holds the key of."""
    return protocol_burn_address(text, prefix="torv")


RPC_MINER_ADDRESS = burn_address("orvex desktop road: orv-rpc-miner")


class RoadNode(ProtocolNode):
    """A node of the road on the shipped testnet file, pointed at loopback stand-ins for the
    official seeds and download host."""

    network_vars = {}

    shipped_config = "testnet.toml"
    shipped_bind = "0.0.0.0:18444"
    shipped_rpc_bind = "127.0.0.1:18443"

    def write_config(self):
        super().write_config()
        self.env.update(self.network_vars)


class Desktop:
    """One ORV-Rure with an empty profile: its own home (and so its own seal key), folder,
    P2P port and virtual display; its window is driven by orv-rure-driver and its last wallet
    view is dumped to a file beside the screenshots."""

    def __init__(self, road, name, seeds, args=None, extra_env=None):
        self.road = road
        self.name = name
        # The programs it runs: the build's, or those of an installed tree.
        self.args = args or road.args
        self.extra_env = dict(extra_env or {})
        self.work = os.path.join(road.work, f"desktop-{name}")
        self.home = os.path.join(road.work, f"home-{name}")
        os.makedirs(self.home)
        self.profile = RureProfile(road.args, self.work, self.home, _Seeds(seeds), setup_done=False)
        set_section_keys(self.profile.config, road.sections)
        self.dump = road.shots / f"road-{name}-snapshot.json"
        self.dump.unlink(missing_ok=True)
        self.display = road.stack.enter_context(virtual_display())
        self.driver = None

    def env(self):
        env = gui_env(self.display, self.home)
        env.update(self.road.network_vars(self.profile.env_seeds))
        env.update(self.extra_env)
        return env

    def start(self):
        self.driver = RureDriver(self.args, cwd=self.profile.folder, env=self.env(),
                                 extra_args=["--snapshot-dump", str(self.dump)])
        return self.driver

    def stop(self):
        """Quits through the driver; the program must end by itself, cleanly."""
        if self.driver is not None:
            driver, self.driver = self.driver, None
            code = driver.close()
            assert code == 0, f"desktop {self.name.upper()} ended with {code}: {driver.errors[-10:]}"

    def point_at(self, seeds):
        """The profile's node on a new P2P port with `seeds` as its only bootnodes and
        official seeds, and no peer book: what the desktop meets next is what the road
        chooses. (Only while the program is stopped.)"""
        profile = self.profile
        profile.port = free_port()
        profile.address = f"127.0.0.1:{profile.port}"
        profile.config = testnet_config(self.road.args.source_dir, profile.folder, profile.data_dir, profile.port,
                                        seeds, name="orv-core-testnet.toml")
        set_section_keys(profile.config, self.road.sections)
        profile.env_seeds = list(seeds)
        try:
            os.remove(os.path.join(profile.data_dir, "peers.json"))
        except FileNotFoundError:
            pass

    def kill(self):
        """SIGKILL of the program (its embedded node runs inside it)."""
        driver, self.driver = self.driver, None
        driver.proc.send_signal(signal.SIGKILL)
        driver.proc.wait(timeout=PATIENCE)
        driver.proc.stdin.close()

    def view(self):
        return viewed(self.dump)

    def shot(self, step):
        path = self.road.shots / f"road-{step}-{self.name}.png"
        self.driver.screenshot(path)
        self.road.screenshots.append(path)

    def wait_tip(self, tip, what, deadline_s=PATIENCE):
        """The window's view at the node's tip (height and hash)."""
        return wait_until(f"desktop {self.name.upper()} to show {what} (#{tip[0]})",
                          lambda: (self.view().get("tip_height"), self.view().get("tip_hash")) == tip,
                          deadline_s=deadline_s, every=0.2)

    def orvd(self, *words):
        """orvd on the desktop's own configuration, with its own seal key."""
        run = subprocess.run([self.road.args.orvd, "--config", self.profile.config] + list(words),
                             cwd=self.profile.folder, env=self.env(), capture_output=True, text=True,
                             timeout=PATIENCE)
        assert run.returncode == 0, (self.name, words, run.stdout, run.stderr)
        return run.stdout


class _Seeds:
    def __init__(self, seeds):
        self.seeds = seeds


class Road:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.shots = artefact_dir(args) / "road"
        self.shots.mkdir(exist_ok=True)
        self.screenshots = []
        self.stack = ExitStack()
        self.downloads = ClosingListener()
        self.stack.callback(self.downloads.close)
        self.nodes = []
        self.desktops = []
        self.miner = os.path.join(os.path.dirname(os.path.abspath(args.orvd)), "orv-rpc-miner")
        self.txids = []
        # What the listings compare (protocol_road's listing_words reads these).
        self.addresses = set()
        self.names = []
        self.pool_id = None
        self.post_id = None
        self.info = None
        self.update = None

    def network_vars(self, seeds):
        return {"ORV_OFFICIAL_SEEDS": ",".join(seeds),
                "ORV_OFFICIAL_DOWNLOAD_HOST": f"127.0.0.1:{self.downloads.port}"}

    def node(self, name, bootnodes=(), rpc=False):
        node = RoadNode(self.args.orvd, self.args.source_dir, self.work, name, bootnodes, rpc)
        self.nodes.append(node)
        return node

    def tip(self):
        return self.a.tip()

    def settled_tip(self, what):
        """The one tip every node and every window shows, re-read on each poll: a block found
        as a miner stopped can still be on its way, so a tip read once may already be old."""
        def agreed():
            tip = self.tip()
            views = [desk.view() or {} for desk in self.desktops]
            return tip if all(node.tip() == tip for node in self.nodes) and all(
                (view.get("tip_height"), view.get("tip_hash")) == tip for view in views) else None
        return wait_for(what, agreed)

    def explore(self, path):
        status, body = self.a.explore(path)
        assert status == 200, (path, status, body[:300])
        return json.loads(body)


# --- the steps ---

def step_network(road):
    """A (RPC, explorer), B and C on one chain made by the fixture; D empty, started later.
    Meanwhile desktop B's programs are installed into a prefix (which updates itself later on)
    on a thread of their own."""
    os.makedirs(os.path.join(road.work, "update"))
    road.update = InstalledRure(road.args, os.path.join(road.work, "update"))
    road.stack.callback(road.update.close)
    a = road.node("a", rpc=True)
    b = road.node("b", [a.address])
    c = road.node("c", [a.address, b.address])
    road.a, road.b, road.c = a, b, c
    RoadNode.network_vars = road.network_vars([a.address, b.address])
    fixture = os.path.join(os.path.dirname(os.path.abspath(road.args.orvd)), "orv-regtest-fixture")
    made = subprocess.run([fixture, a.config, str(BLOCKS)], capture_output=True, text=True, cwd=a.dir,
                          env=dict(a.env, **RoadNode.network_vars), timeout=600)
    assert made.returncode == 0, made.stderr
    road.fixture_address = made.stdout.split()[0]
    road.sections = road_sections(road.fixture_address)
    RoadNode.sections = road.sections
    for node in (b, c):
        shutil.copytree(a.data_dir, node.data_dir)
    for node in (a, b, c):
        node.write_config()
        node.start()
    a.start_explorer()
    tip = a.tip()
    assert tip[0] == BLOCKS, tip
    wait_same_tip([a, b, c], tip, f"A, B and C on the fixture's chain (#{BLOCKS})")
    road.seeds = [a.address, b.address, c.address]


def step_late_node(road):
    d = road.node("d", [road.a.address, road.c.address])
    road.d = d
    d.write_config()
    d.start()
    tip = road.tip()
    wait_same_tip([d], tip, f"empty D to catch up to #{tip[0]}")


def step_desktops(road):
    """Each desktop's wizard, then its embedded node on the road's testnet file catching up."""
    for name in ("a", "b"):
        desk = Desktop(road, name, road.seeds)
        road.desktops.append(desk)
        setattr(road, f"desk_{name}", desk)
        through_the_setup(desk.start(), desk.dump, road.shots / name)
        desk.shot("1-setup")
        desk.stop()
        road.screenshots += sorted((road.shots / name).glob("*.png"))
        saved = json.loads(desk.profile.settings.read_text())
        assert saved["setup_complete"] is True and saved["config_path"] == "config/orv-core-testnet.toml", saved
        desk.dump.unlink()
        # The official update host is no loopback stand-in: the road asks no update server.
        saved["auto_check_updates"] = False
        if name == "a":
            # Two CPU workers and no GPU for the solo mining that follows.
            saved.update({"cpu_worker_override": 2, "cpu_percent": 50, "gpu_percent": 0})
        else:
            # From here on B runs from the installed tree; it asks the loopback update server
            # when told to, and installs when told to.
            road.update.wait_installed()
            desk.args = road.update.args
            desk.extra_env = road.update.env()
            saved.update({"update_url": road.update.manifest_url, "auto_install_updates": False})
        desk.profile.settings.write_text(json.dumps(saved))
        desk.start()
    tip = road.tip()
    for desk in road.desktops:
        desk.wait_tip(tip, "the network's tip after its catch-up", deadline_s=CATCH_UP_S)
        desk.shot("1-caught-up")


def step_views_equal(road):
    """Recent blocks, peers and (after desktop A imports the key the chain pays) balances in
    each window equal what the nodes and the explorer answer."""
    tip = road.tip()
    desk_a = road.desk_a
    (road.shots / "a").mkdir(exist_ok=True)
    import_fixture_key(desk_a.driver, road.fixture_address, road.shots / "a")
    road.screenshots += sorted(p for p in (road.shots / "a").glob("embedded-*.png"))
    assert road.fixture_address in desk_a.orvd("wallet-list")
    explorer_blocks = {b["height"]: b["hash"] for b in road.explore("/api/v1/blocks?limit=25&offset=0")["blocks"]}
    assert max(explorer_blocks) == tip[0], explorer_blocks
    address = road.explore(f"/api/v1/address/{road.fixture_address}")
    for desk in road.desktops:
        view = wait_until(f"desktop {desk.name.upper()}'s view after the import",
                          lambda: desk.view() if desk.view().get("load_revision") else None)
        shown = {b["height"]: b["block_hash"] for b in view["recent_blocks"]}
        common = set(shown) & set(explorer_blocks)
        assert len(common) >= min(len(shown), len(explorer_blocks)), (sorted(shown), sorted(explorer_blocks))
        assert all(shown[h] == explorer_blocks[h] for h in common), (shown, explorer_blocks)
        for row in view["peer_rows"]:
            assert row["addr"] in road.seeds or row["addr"] in {n.address for n in road.nodes} \
                or row["user_agent"].startswith("/ORV Rure"), row
        live = [r for r in view["peer_rows"] if r["reachable"] and r["height"] == tip[0]]
        assert live and all(r["tip_hash"] == tip[1] for r in live), view["peer_rows"]
    view = wait_until("desktop A's balance of the imported key",
                      lambda: desk_a.view() if desk_a.view().get("wallet_key_count") == 1 else None)
    balance = re.search(r"(?m)^spendable: (\S+) ORV$", desk_a.orvd("balance")).group(1)
    assert view["spendable_orv"] == balance, (view["spendable_orv"], balance)
    assert view["total_orv"] == address["balance_orv"], (view["total_orv"], address["balance_orv"])
    desk_a.shot("1-balances")


def step_mining(road):
    """Desktop A mines solo with two CPU workers from its panel while orv-rpc-miner mines over
    A's RPC; the blocks of both reach every node and both windows."""
    desk = road.desk_a
    d = desk.driver
    start = road.tip()
    d.click("Collapse/expand Address Activity only")
    d.wait("Start solo mining", panel=PANEL)
    # Two workers are a manual override: the red confirmation comes first.
    d.click("Start solo mining", panel=PANEL)
    d.wait_text("High-power mining requires the red hardware-risk confirmation in Mining controls.")
    d.click(HIGH_POWER, panel=PANEL)
    d.click("Start solo mining", panel=PANEL)
    d.wait("Stop mining", panel=PANEL)
    d.wait_text("with 2 CPU worker(s)", seconds=300)
    desk.shot("2-mining")
    stale = rpc_miner(road, 2)
    d.wait_text("passed local consensus and durable storage", seconds=600)
    d.click("Stop mining", panel=PANEL)
    d.wait("Start solo mining", panel=PANEL, seconds=300)
    d.wait_text("Miner stopped.", seconds=300)
    tip = road.settled_tip("every node and window at one tip after the blocks of both miners")
    assert tip[0] >= start[0] + 3, (start, tip)
    # The desktop's own blocks pay its payout address; the RPC miner pays another.
    own = [b for b in road.desk_a.view()["recent_blocks"]
           if b["height"] > start[0] and b["payee"] == road.fixture_address]
    assert own, road.desk_a.view()["recent_blocks"][:5]
    for block in own:
        status, held = road.a.rpc_call("GET", f"/rpc/v1/chain/block/{block['height']}")
        assert status == 200 and held["hash"] == block["block_hash"], (block, held)
    log(f"  desktop A mined {len(own)} of blocks #{start[0] + 1}..#{tip[0]}; "
        f"{stale} job(s) of orv-rpc-miner went stale beside it")
    for desk in road.desktops:
        desk.shot("2-mined")


def tx_status(road, txid):
    """Node A's answer on a transaction: its "status" ("mempool", ...) and, once mined, "height"."""
    status, answer = road.a.rpc_call("GET", "/rpc/v1/chain/tx/" + txid)
    return answer if status == 200 else {}


def shown_txid(d, panel):
    found = [w["label"] for w in d.widgets(panel) if re.fullmatch(r"[0-9a-f]{64}", w["label"])]
    assert len(found) == 1, found
    return found[0]


def rpc_miner(road, blocks):
    """`orv-rpc-miner` over A's RPC until `blocks` blocks are accepted. Beside another miner a
    solved job can go stale before its submission (HTTP 409 "stale_job"): that round is
    mined again."""
    accepted, stale = 0, 0
    while accepted < blocks:
        run = subprocess.run([road.miner, "--rpc", f"http://127.0.0.1:{road.a.rpc_port}/", "--token-file",
                              road.a.token_file, "--address", RPC_MINER_ADDRESS, "--workers", "1",
                              "--max-rounds", "1"], capture_output=True, text=True, timeout=PATIENCE * 3,
                             env={k: v for k, v in os.environ.items() if not k.startswith("ORV_RPC_")})
        if run.returncode != 0 and '"error":"stale_job"' in run.stderr and stale < 20:
            stale += 1
            continue
        assert run.returncode == 0, (run.stdout[-2000:], run.stderr)
        assert run.stdout.count("Block accepted.") == 1, run.stdout[-2000:]
        accepted += 1
    return stale


def mine(road, blocks, what):
    """Blocks mined over A's RPC; every node and both desktops then hold the tip."""
    rpc_miner(road, blocks)
    tip = road.tip()
    wait_same_tip(road.nodes, tip, f"every node at {what} (#{tip[0]})")
    for desk in road.desktops:
        desk.wait_tip(tip, what)
    return tip


def activity_status(desk, txid):
    rows = [r for r in desk.view().get("activity", []) if r["txid"] == txid]
    return rows[0]["status"] if rows else None


def in_flight(road, desk, panel, pending, name, receiver=None):
    """The action just submitted from `panel`: Pending there with a txid that reaches node A,
    shown to `receiver` as Mempool, mined, then Confirmed in both windows. Its txid."""
    d = desk.driver
    d.wait(pending, panel=panel)
    txid = shown_txid(d, panel)
    desk.shot(f"3-{name}-pending")
    wait_until(f"node A to hold {name} {txid}", lambda: tx_status(road, txid).get("status") == "mempool")
    if receiver:
        wait_until(f"desktop {receiver.name.upper()} to show {name} pending",
                   lambda: activity_status(receiver, txid) == "Mempool")
        receiver.shot(f"3-{name}-pending")
    tip = mine(road, 1, f"the block with {name}")
    assert tx_status(road, txid).get("height") == tip[0], tx_status(road, txid)
    if receiver:
        wait_until(f"desktop {receiver.name.upper()} to show {name} confirmed",
                   lambda: activity_status(receiver, txid) == "Confirmed")
        receiver.shot(f"3-{name}-confirmed")
    return txid, tip


def step_b_address_and_name(road):
    """Desktop B makes its own key; node A's wallet registers a name for it."""
    desk = road.desk_b
    d = desk.driver
    d.click("Collapse/expand Address Activity only")
    d.click(MANAGER, kind="section")
    d.wait("Create ORV address", panel=MANAGER)
    d.click("Keep keys locally (I accept the risk)", panel=MANAGER)
    d.click("Create ORV address", panel=MANAGER)
    road.b_address = wait_until("B's created address in the status strip", lambda: [
        line.split(": ", 1)[1] for line in strip_lines(d)
        if line.startswith("Created local mining address: ")])[0]
    assert road.b_address in desk.orvd("wallet-list")
    desk.shot("3-created-address")
    registered = json.loads(road.a.ok("ons-register", B_NAME, road.b_address))
    wait_until("node A to hold the name", lambda: tx_status(road, registered["txid"]).get("status") == "mempool")
    mine(road, 1, f"the block with {B_NAME}")
    assert json.loads(road.a.ok("ons-resolve", B_NAME))["address"] == road.b_address


def open_send(d):
    # A click that lands while a new block lays the balances panel out again opens nothing.
    d.open_window("Send", BALANCES, "Wallet transfer", SEND)


def step_sends(road):
    """ORV to B's name and VUK to B's address from A's window, Pending then Confirmed in B's."""
    a, b = road.desk_a, road.desk_b
    d = a.driver
    open_send(d)
    d.click("Single", panel=SEND)
    d.type("recipient", B_NAME, panel=SEND)
    d.click("Resolve ONS", panel=SEND)
    d.wait("Resolved address", panel=SEND)
    d.find(road.b_address, panel=SEND)
    # Enough for B's name, purchase, post and pool join.
    d.type("amount", "25", panel=SEND)
    d.click("Send", panel=SEND, kind="button")
    orv, tip = in_flight(road, a, SEND, "Pending confirmation", "orv-to-name", receiver=b)
    d.wait("Success", panel=SEND)
    assert any(w["label"].startswith(f"Confirmed in block #{tip[0]}") for w in d.widgets(SEND))
    a.shot("3-orv-to-name-confirmed")
    d.click("Close", panel=SEND)

    open_send(d)
    d.click("Single", panel=SEND)
    d.type("recipient", road.b_address, panel=SEND)
    d.click("VUK", panel=SEND, kind="selectable")
    d.type("amount", "7", panel=SEND)
    d.click("Send", panel=SEND, kind="button")
    vuk, _ = in_flight(road, a, SEND, "Pending confirmation", "vuk-to-address", receiver=b)
    d.wait("Success", panel=SEND)
    d.click("Close", panel=SEND)
    assert re.search(r"(?m)^vuk: 7 VUK$", road.a.ok("vuk-balance", road.b_address))
    wait_until("B's window to show 7 VUK", lambda: b.view().get("selected_vuk") == "7")
    road.txids += [orv, vuk]


def step_vault(road):
    """A locks a Zoviz vault; B claims it with the code A's window shows."""
    a, b = road.desk_a, road.desk_b
    d = a.driver
    open_send(d)
    d.click("Zoviz", panel=SEND)
    d.click("Create Zoviz", panel=SEND, kind="selectable")
    d.type("blast-total", "10", panel=SEND)
    d.click("Create Zoviz", panel=SEND, kind="button")
    vault, _ = in_flight(road, a, SEND, "Pending confirmation", "vault")
    # The window asks the chain every five seconds.
    d.wait("Success", panel=SEND)
    d.click("Close", panel=SEND)
    open_send(d)
    d.click("Zoviz", panel=SEND)
    d.click("Reveal", panel=SEND)
    payload = d.read("claim-payload", panel=SEND)
    assert payload.startswith(f"VOZEDAVA1|{vault}|0|"), payload
    road.vault_payload = payload
    d.click("Cancel", panel=SEND)

    d = b.driver
    open_send(d)
    d.click("Zoviz", panel=SEND)
    d.click("Claim Zoviz", panel=SEND, kind="selectable")
    d.type("claim-code", payload, panel=SEND)
    d.click("Claim Zoviz", panel=SEND, kind="button")
    claim, _ = in_flight(road, b, SEND, "Pending confirmation", "vault-claim")
    d.wait("Success", panel=SEND)
    d.click("Close", panel=SEND)
    road.txids += [vault, claim]


def labels(d, panel):
    return [w["label"] for w in d.widgets(panel)]


def wait_label(d, panel, prefix):
    return wait_until(f"a label beginning {prefix!r} in {panel}",
                      lambda: next((l for l in labels(d, panel) if l.startswith(prefix)), None))


def new_in_mempool(road, before, what):
    """The one transaction that reached node A's mempool since `before`, pool shares aside: a
    share of the pool stage's last pass may still be on its way when the next step begins."""
    def arrived():
        status, answer = road.a.rpc_call("GET", "/rpc/v1/mempool?limit=1000")
        assert status == 200, answer
        return {tx["txid"] for tx in answer["transactions"]
                if tx["txid"] not in before and not (tx["version"] == POOL_SHARE_VERSION and tx["outputs"] == 0)}
    new = wait_until(f"{what} in node A's mempool", arrived)
    assert len(new) == 1, new
    return new.pop()


def step_b_buys_and_names(road):
    """B buys VUK in the public sale and registers a name of its own."""
    b = road.desk_b
    d = b.driver
    wait_until("Buy VUK enabled", lambda: d.find("Buy VUK public sale", panel=BALANCES, kind="button")["enabled"])
    d.open_window("Buy VUK public sale", BALANCES, "Listings", BUY)
    wait_label(d, BUY, "Loaded ")
    d.type("sale-amount", "100", panel=BUY)
    d.wait("Base price: 1 ORV", panel=BUY)
    d.click("Buy VUK", panel=BUY, kind="button")
    bought, _ = in_flight(road, b, BUY, "Open VUK buy transaction in ORV Explorer", "vuk-buy")
    wait_label(d, BUY, "VUK purchase confirmed in block #")
    # The window's Close sits below the listings, which a refresh loads again.
    d.click("Refresh listings", panel=BUY)
    wait_until("the Buy VUK window's Close", lambda: "Close" in labels(d, BUY))
    d.click("Close", panel=BUY)
    assert re.search(r"(?m)^vuk: 107 VUK$", road.a.ok("vuk-balance", road.b_address))

    # A tab, like a window, is chosen again until its content shows.
    d.open_window("ONS", BALANCES, "Register .orv", BALANCES, kind=None)
    d.open_window("Register .orv", BALANCES, "Permanent .orv registration", ONS)
    d.type("ons-name", B_OWN_NAME.removesuffix(".orv"), panel=ONS)
    d.type("ons-target", road.b_address, panel=ONS)
    d.click("Register", panel=ONS, kind="button")
    named, _ = in_flight(road, b, ONS, "Pending confirmation", "b-name")
    d.wait("Success", panel=ONS)
    d.click("Close", panel=ONS)
    resolved = json.loads(road.a.ok("ons-resolve", B_OWN_NAME))
    assert resolved["found"] and resolved["address"] == road.b_address, resolved
    road.names = [B_NAME, B_OWN_NAME]
    road.txids += [bought, named]


def step_b_posts(road):
    """B posts to the Library. (Its window has no Close of its own: it stays open until the
    desktop restarts.)"""
    b = road.desk_b
    d = b.driver
    d.open_window("Crypto", BALANCES, "Send", BALANCES, kind=None)
    d.click("Browse global library")
    d.click("Create post", panel=LIBRARY, kind="selectable")
    d.type("library-title", POST_TITLE, panel=LIBRARY)
    d.type("library-category", "news", panel=LIBRARY)
    d.type("library-body", "Posted from desktop B on the road.", panel=LIBRARY)
    before = road.a.mempool_txids()
    d.click("Create post", panel=LIBRARY, kind="button", occurrence=1)
    road.post_id = library_step(road, b, before, "b-post")
    assert json.loads(road.a.ok("library-read", road.post_id))["post"]["title"] == POST_TITLE
    road.txids.append(road.post_id)


def library_step(road, desk, before, name):
    """A Library action submitted: pending in the window, in node A's mempool, mined, confirmed."""
    desk.driver.wait_text("Library pending tx")
    txid = new_in_mempool(road, before, name)
    desk.shot(f"3-{name}-pending")
    mine(road, 1, f"the block with {name}")
    desk.driver.wait_text("Library transaction confirmed in block #")
    desk.shot(f"3-{name}-confirmed")
    return txid


def step_a_votes(road):
    a = road.desk_a
    d = a.driver
    d.click("Browse global library")
    wait_until(f"{POST_TITLE!r} in A's Library", lambda: POST_TITLE in labels(d, LIBRARY))
    d.click("Read", panel=LIBRARY, kind="button")
    before = road.a.mempool_txids()
    d.click("Upvote", panel=LIBRARY)
    road.txids.append(library_step(road, a, before, "a-vote"))
    post = json.loads(road.a.ok("library-read", road.post_id))["post"]
    assert post["upvotes"] == 1, post


class ChainBlocks:
    """Node A's blocks through its RPC, as the PPLNS check reads them."""

    def __init__(self, node):
        self.node = node

    def block(self, height):
        status, answer = self.node.rpc_call("GET", f"/rpc/v1/chain/block/{height}")
        assert status == 200, (height, status, answer)
        return answer


def pool_block_of(blocks, pool_id, height):
    script = bytes(transactions_of(blocks.block(height))[0]["inputs"][0]["signature_script"])
    return script.endswith(b"POOLBLOCK1|" + pool_id.encode())


def pool_mine(desk, shot, what, done):
    """`desk` pool-mines from its panel until `done` gives a value, which it returns."""
    d = desk.driver
    wait_until(f"Start pool mining enabled on {desk.name.upper()}",
               lambda: d.find("Start pool mining", panel=PANEL)["enabled"])
    d.click("Start pool mining", panel=PANEL)
    d.wait("Stop pool mining", panel=PANEL)
    desk.shot(shot)
    found = wait_until(what, done, deadline_s=CATCH_UP_S, every=1)
    d.click("Stop pool mining", panel=PANEL)
    d.wait("Start pool mining", panel=PANEL, seconds=PATIENCE)
    return found


def step_pool(road):
    """A creates a pool, both desktops join it and pool-mine from their panels; a pool block
    whose window holds shares of both pays them the PPLNS split, and `orvd pool-info` counts
    the shares the chain holds."""
    a, b = road.desk_a, road.desk_b
    d = a.driver
    d.click("Browse / Create / Manage pools")
    d.wait("Browse / Join pools", panel=POOLS)
    d.click("Create pool", panel=POOLS, kind="button")
    d.wait("Create deterministic non-custodial pool", panel=CREATE)
    d.type("create-pool-name", POOL_NAME, panel=CREATE)
    d.type("create-pool-commission", str(COMMISSION_BPS), panel=CREATE)
    d.click("Create pool", panel=CREATE, kind="button")
    road.pool_id, _ = in_flight(road, a, CREATE, "Pool create pending", "pool-create")
    d.wait("Confirmed", panel=CREATE)
    d.click("New pool action", panel=CREATE)
    d.click("Close", panel=CREATE)
    road.txids.append(road.pool_id)
    for desk in (a, b):
        d = desk.driver
        if not any(w["panel"] == POOLS for w in d.widgets()):
            d.click("Browse / Create / Manage pools")
        wait_until(f"{POOL_NAME!r} in {desk.name.upper()}'s pools", lambda: POOL_NAME in labels(d, POOLS))
        d.click("...", panel=POOLS)
        d.click("Join", panel=POOLS)
        joined, _ = in_flight(road, desk, POOLS, "Pool join pending", f"pool-join-{desk.name}")
        d.wait("Confirmed", panel=POOLS)
        d.click("Close", panel=POOLS)
        road.txids.append(joined)
    miners = [road.fixture_address, road.b_address]
    scores = {row["address"] for row in json.loads(road.a.ok("pool-info", road.pool_id))["scores"]}
    assert set(miners) <= scores, scores

    start = road.tip()[0]
    blocks = ChainBlocks(road.a)
    bits = re.search(r'"bits": "?(\w+)', json.dumps(road.explore(f"/api/v1/block/{start}"))).group(1)
    log(f"  block bits at #{start}: {bits}, share target bits {road.sections['pools']['share_target_bits']}")

    def mined_shares(below):
        """The miners of the pool's shares in the blocks since the joins (each join brought a
        share of its own), below height `below`."""
        return {share_miner(tx, road.pool_id) for h in range(start + 1, below)
                for tx in transactions_of(blocks.block(h))[1:]}

    def pool_block_paying_both():
        """The first pool block whose window holds shares that both desktops mined."""
        for h in range(start + 1, road.tip()[0] + 1):
            if pool_block_of(blocks, road.pool_id, h) and set(miners) <= mined_shares(h):
                return h
        return None

    # The desktops take turns, so that neither has to win a race: a block costs no more
    # hashes than a share here, so the first share found is mined at once and resets the
    # other window's share search for the old parent. A mines until a block holds its share
    # and stops; B, once its node holds that chain, mines alone until a pool block's window
    # holds the shares of both.
    pool_mine(a, "4-pool-mining", "a block holding a share that desktop A mined",
              lambda: road.fixture_address in mined_shares(road.tip()[0] + 1))
    road.settled_tip("every node and window at one tip after A's pool mining")
    height = pool_mine(b, "4-pool-mining", "a pool block paying shares that both desktops mined",
                       pool_block_paying_both)
    counts, outputs = expected_payout(blocks, road.pool_id, road.fixture_address, height)
    coinbase = transactions_of(blocks.block(height))[0]
    paid = [(out["value"], out["script_pubkey"]) for out in coinbase["outputs"]]
    assert paid == outputs, (paid, outputs)
    report = json.loads(road.a.ok("pool-info", road.pool_id))
    held = window_share_counts(blocks, road.pool_id, report["height"] + 1)
    assert {r["address"]: r["shares"] for r in report["scores"]} == held, (report, held)
    road.settled_tip("every node and window at one tip after the pool mining")
    for desk in (a, b):
        desk.shot("4-pool-block")
    log(f"  pool block #{height} pays {[v for v, _ in paid]} for shares {counts}")


def kept_state(desk):
    """What a kill must not lose: the wallet's keys, the saved settings the road chose and
    the saved vault codes."""
    settings = json.loads(desk.profile.settings.read_text())
    chosen = {k: settings.get(k) for k in ("setup_complete", "config_path", "payout_address",
                                           "cpu_worker_override", "last_pool_id")}
    # The program started by an update's install script is given the full path of the same
    # file, which it keeps from then on.
    chosen["config_path"] = os.path.realpath(os.path.join(desk.profile.folder, chosen["config_path"]))
    try:
        codes = open(os.path.join(desk.profile.data_dir, "blast-codes.json"), encoding="utf-8").read()
    except FileNotFoundError:
        codes = ""
    return desk.orvd("wallet-list"), chosen, sorted(set(re.findall(r"[0-9a-f]{64}", codes)))


def both(action, desks):
    """`action(desk)` for each desktop at once, each on a thread of its own; their results.
    The desktops' programs are separate processes: what one does never waits for the other."""
    with ThreadPoolExecutor(len(desks)) as pool:
        return [f.result() for f in [pool.submit(action, desk) for desk in desks]]


def step_kills(road):
    """Both desktops SIGKILLed at seeded random moments while a block arrives, each at its
    own; each time each data directory validates, and each restarted program keeps its keys,
    settings and vault codes, reaches the network's tip and has paid nothing twice."""
    rng = seeded_random()
    desks = road.desktops
    before = {desk.name: kept_state(desk) for desk in desks}
    owners = {road.desk_a.name: road.fixture_address, road.desk_b.name: road.b_address}

    def balance(desk):
        return json.loads(road.a.explore(f"/api/v1/address/{owners[desk.name]}")[1])["balance_atoms"]

    balances = {desk.name: balance(desk) for desk in desks}
    took = {"validate": 0.0, "kept": 0.0, "window": 0.0, "block": 0.0, "tip": 0.0}

    adding = threading.Lock()

    def timed_part(part, action):
        began = time.monotonic()
        value = action()
        with adding:
            took[part] += time.monotonic() - began
        return value

    for round_ in range(1, KILLS + 1):
        delays = {desk.name: rng.uniform(0, 1.5) for desk in desks}
        began = time.monotonic()
        miner = ThreadPoolExecutor(1)
        mined = miner.submit(rpc_miner, road, 1)

        def kill(desk):
            # Not a wait for anything: the random part of the moment.
            time.sleep(max(0.0, began + delays[desk.name] - time.monotonic()))
            desk.kill()

        def restart(desk):
            height, _ = timed_part("validate", lambda: validate(road.args.orvd, desk.profile.config, desk.env()))
            kept = timed_part("kept", lambda: kept_state(desk))
            assert kept == before[desk.name], (desk.name, round_, kept, before[desk.name])
            timed_part("window", desk.start)
            return height

        both(kill, desks)
        heights = both(restart, desks)
        timed_part("block", mined.result)
        miner.shutdown()
        tip = road.tip()
        moments = ", ".join(f"{d.name.upper()} {delays[d.name] * 1000:.0f} ms, validated at #{h}"
                            for d, h in zip(desks, heights))
        # The embedded node's commit: the window shows a peer's block only at its next periodic
        # read, up to 15 s later, which the last round waits for below.
        timed_part("tip", lambda: both(lambda desk: wait_until(
            f"desktop {desk.name.upper()}'s node to commit the tip after kill {round_} ({moments}) (#{tip[0]})",
            lambda: storage_tip(desk.profile.data_dir) == tip, deadline_s=PATIENCE, every=0.2), desks))
    shown = time.monotonic()
    both(lambda desk: desk.wait_tip(road.tip(), "the tip after the last kill"), desks)
    shown = time.monotonic() - shown
    for desk in desks:
        desk.shot("6-after-kills")
        # Only the RPC miner's coinbases came meanwhile: the desktops' own funds are unchanged.
        assert balance(desk) == balances[desk.name], (desk.name, balances[desk.name], balance(desk))
    assert road.vault_payload.split("|")[1] in kept_state(road.desk_a)[2]
    log(f"  per kill of both desktops at once: " + ", ".join(
        f"{part} {total / KILLS:.2f} s" for part, total in took.items()) + " (validate, kept state and window "
        "summed over the two desktops; block: the wait for the block after both restarts; tip: until both "
        f"embedded nodes committed the tip); both windows showed it {shown:.2f} s after the last round")


def point_node(road, node, bootnodes, official):
    """`node` started again on a new port with only these bootnodes and official seeds, and
    no peer book."""
    node.stop()
    node.bootnodes = list(bootnodes)
    node.port = free_port()
    node.network_vars = road.network_vars(official)
    node.write_config()
    try:
        os.remove(os.path.join(node.data_dir, "peers.json"))
    except FileNotFoundError:
        pass
    node.start()


def step_partition(road):
    """Desktop A with node C on one side, the other nodes and desktop B on the other: A sends
    to B and mines it into its short branch; A's RPC mines a longer one. After the join every
    node and both desktops hold the longer chain and A's payment is back in flight, then
    confirmed once."""
    a, c = road.desk_a, road.c
    a.stop()
    point_node(road, c, [], [])
    a.point_at([c.address])
    d = a.start()
    base = road.tip()
    wait_until("desktop A and node C alone at the common tip",
               lambda: c.tip() == base and a.view().get("tip_hash") == base[1])
    a.shot("5-partitioned")

    open_send(d)
    d.click("Single", panel=SEND)
    d.type("recipient", road.b_address, panel=SEND)
    d.type("amount", "1.25", panel=SEND)
    d.click("Send", panel=SEND, kind="button")
    d.wait("Pending confirmation", panel=SEND)
    dropped = shown_txid(d, SEND)
    wait_until("node C to hold A's payment", lambda: dropped in c.mempool_txids())
    d.click("Close", panel=SEND)
    # A new start shows Address Activity again; folded away, the Mining controls have room.
    d.click("Collapse/expand Address Activity only")
    d.click("Start solo mining", panel=PANEL)
    started = wait_until("the miner to start or to ask for the red confirmation again", lambda: next(
        (w["label"] for w in d.widgets() if w["label"] == "Stop mining" or "requires the red hardware-risk" in w["label"]),
        None))
    if started != "Stop mining":
        d.click(HIGH_POWER, panel=PANEL)
        d.click("Start solo mining", panel=PANEL)
        d.wait("Stop mining", panel=PANEL)
    wait_until("A's short branch of two blocks on node C", lambda: c.tip()[0] >= base[0] + 2,
               deadline_s=CATCH_UP_S)
    d.click("Stop mining", panel=PANEL)
    d.wait("Start solo mining", panel=PANEL, seconds=PATIENCE)
    # A block found as the miner stopped may still be on its way to C.
    short = wait_until("desktop A and node C on one short branch", lambda: (
        a.view().get("tip_height"), a.view().get("tip_hash")) == c.tip() and c.tip())
    wait_until("A's payment confirmed on its short branch", lambda: activity_status(a, dropped) == "Confirmed")
    a.shot("5-short-branch")
    assert road.tip()[0] == base[0], (road.tip(), base)

    rpc_miner(road, short[0] - base[0] + 2)
    winning = road.tip()
    others = [n for n in road.nodes if n is not c]
    wait_same_tip(others, winning, f"A, B and D on the longer branch (#{winning[0]})")
    road.desk_b.wait_tip(winning, "the longer branch")

    a.stop()
    point_node(road, c, [road.a.address, road.b.address], [road.a.address, road.b.address])
    a.point_at([road.a.address, road.b.address, c.address])
    road.seeds = [road.a.address, road.b.address, c.address]
    a.start()
    wait_same_tip(road.nodes, winning, f"every node on the longer branch (#{winning[0]})")
    a.wait_tip(winning, "the longer branch after the join")
    wait_until("A's dropped payment back in flight at node A",
               lambda: tx_status(road, dropped).get("status") == "mempool")
    a.shot("5-joined")
    tip = mine(road, 1, "the block that takes A's dropped payment again")
    assert tx_status(road, dropped).get("height") == tip[0], tx_status(road, dropped)
    wait_until("B's window to show the payment confirmed", lambda: activity_status(road.desk_b, dropped) == "Confirmed")
    road.txids.append(dropped)


UPDATES = "Updates"
MINE_AFTER_UPDATE = "After update restart: start mining automatically"


def paid_to(blocks, height, address):
    return any(out["script_pubkey"] == p2pkh(address)
               for out in transactions_of(blocks.block(height))[0]["outputs"])


def step_update(road):
    """Desktop B, run from its installed tree, is offered an update by the loopback update
    server and installs it from its Updates window; the install script switches the tree to
    the new version and starts it, and the new version takes the post-update flag: it mines
    solo as B chose in that window, and its block reaches every node. Asked to stop, it ends
    by itself; desktop B goes on from the updated tree with its keys, settings and codes."""
    b, update = road.desk_b, road.update
    update.wait_published()
    log(f"  install into the prefix took {update.took['install']:.2f} s, the release archive "
        f"{update.took['release']:.2f} s ({update.archive.stat().st_size >> 20} MiB), both beside the road")
    d = b.driver
    d.click(UPDATES, kind="button")
    d.wait("Check now", panel=UPDATES)
    if not d.find(MINE_AFTER_UPDATE, panel=UPDATES)["selected"]:
        d.click(MINE_AFTER_UPDATE, panel=UPDATES)
    d.click("Solo", panel=UPDATES, kind="selectable")
    d.click("Check now", panel=UPDATES)
    d.wait("Install & restart", panel=UPDATES, seconds=PATIENCE)
    d.find(f"Latest downloaded version: {VERSION}", panel=UPDATES)
    b.shot("7-update-offered")
    before = kept_state(b)
    start = road.tip()
    blocks = ChainBlocks(road.a)
    with Reaper():
        old = b.driver
        b.driver = None
        # The program ends at once to leave its place to the install script, which keeps its
        # output streams: no answer comes for this click, unless the install failed. The
        # driver's input ends with it: its reader must not hold standard input while the
        # program flushes its streams on the way out.
        old.proc.stdin.write(json.dumps({"cmd": "click", "label": "Install & restart", "panel": UPDATES}) + "\n")
        old.proc.stdin.close()
        wait_until("desktop B's old version to end for the install",
                   lambda: old.proc.poll() is not None or not old.answers.empty(), deadline_s=PATIENCE)
        assert old.answers.empty(), f"the install did not start: {old.answers.get()}"
        code = old.proc.wait()
        assert code == 0, (code, old.errors[-10:])
        # The install saved the choices made in the window before the program ended.
        saved = json.loads(b.profile.settings.read_text())
        assert saved["start_mining_after_update_restart"] is True, saved
        assert saved["start_mining_after_update_restart_mode"] == "Solo", saved
        pid = relaunched_pid(update.prefix / "versions", "the new version started by the install script")
        exe = os.readlink(f"/proc/{pid}/exe")
        current = update.current()
        assert current.parent == update.prefix / "versions" and current.name.startswith(VERSION + "."), current
        assert exe == str(current / "bin" / "ORV-Rure"), (exe, current)
        assert (current / "share" / "orvex-coin" / "RELEASE").read_text() == VERSION + "\n"
        assert not processes_running(update.prefix / "bin"), "the old version still runs"
        kept = updater_dir(Path(b.home))
        wait_until("the new version to take the post-update flag",
                   lambda: not (kept / "hf99-post-update-restart.flag").exists())
        assert not (kept / "install-result.txt").exists(), (kept / "install-result.txt").read_text()
        assert not (kept / "install-and-relaunch.sh").exists()
        reap_adopted_shells()
        # The new version mines as the flag tells it; its block reaches node A.
        mined = wait_until("a block of the relaunched desktop B at node A", lambda: next(
            (h for h in range(start[0] + 1, road.tip()[0] + 1) if paid_to(blocks, h, road.b_address)), None),
            deadline_s=CATCH_UP_S, every=0.5)
        code = end_adopted(pid, "the relaunched desktop B")
        assert code == 0, (code, old.errors[-20:])
    log(f"  the relaunched desktop B mined block #{mined}")
    height, _ = validate(road.args.orvd, b.profile.config, b.env())
    assert kept_state(b) == before, (kept_state(b), before)
    b.args = installed_args(road.args, current / "bin")
    b.start()
    tip = wait_until("desktop B, now on the new version, and node A at one tip", lambda: (
        b.view().get("tip_height"), b.view().get("tip_hash")) == road.tip() and road.tip(), deadline_s=PATIENCE)
    assert tip[0] >= mined and height >= mined, (tip, height, mined)
    wait_same_tip(road.nodes, tip, f"every node after desktop B's update (#{tip[0]})")
    b.shot("7-updated")


def explorer_paths(road):
    """The explorer answers compared across nodes: the chain's summary and lists, the last
    blocks, and every transaction, address and name the road made."""
    height = road.tip()[0]
    paths = ["/api/v1/summary", "/api/v1/ons", "/api/v1/pools", "/api/v1/blocks?limit=25&offset=0"]
    paths += [f"/api/v1/block/{h}" for h in range(max(0, height - 30), height + 1)]
    paths += [f"/api/v1/tx/{txid}" for txid in sorted(road.txids)]
    paths += [f"/api/v1/address/{a}" for a in sorted(road.addresses)]
    paths += [f"/api/v1/ons/{name}" for name in road.names]
    return paths


def step_alike(road):
    """Byte-identical listings and explorer answers on every node; each desktop's view (tip,
    recent blocks, names, pools, its balances) equals them."""
    road.addresses = {road.fixture_address, road.b_address, RPC_MINER_ADDRESS}
    for node in road.nodes:
        if node.explorer is None:
            node.start_explorer()
    tip = road.tip()
    wait_same_tip(road.nodes, tip, f"every node at #{tip[0]}")
    reference = listings(road, road.a)
    paths = explorer_paths(road)
    answered = answers(road, road.a, paths)
    for node in road.nodes[1:]:
        other = listings(road, node)
        assert other == reference, (node.name, first_difference(reference, other))
        seen = answers(road, node, paths)
        assert seen == answered, (node.name, first_difference(answered, seen))
    log(f"  A, B, C and D alike at #{tip[0]}: {len(reference)} listings, {len(paths)} explorer answers")
    summary = json.loads(answered["/api/v1/summary"])
    blocks = {b["height"]: b["hash"] for b in json.loads(answered["/api/v1/blocks?limit=25&offset=0"])["blocks"]}
    ons = json.loads(reference["ons-list"])
    for desk in road.desktops:
        view = desk.wait_tip(tip, "the chain every node holds") and desk.view()
        shown = {b["height"]: b["block_hash"] for b in view["recent_blocks"] if b["height"] in blocks}
        assert shown and all(blocks[h] == shown[h] for h in shown), (shown, blocks)
        assert view["ons_name_count"] == len(ons["names"]), (view["ons_name_count"], ons)
        address = json.loads(answered[f"/api/v1/address/{view['default_address']}"])
        assert view["total_orv"] == address["balance_orv"], (desk.name, view["total_orv"], address)
        desk.shot("8-alike")
    log(f"  explorer summary: {json.dumps(summary)[:200]}")


STEPS = [
    ("network: A (RPC, explorer), B and C on the fixture's chain", step_network),
    ("late D catches up", step_late_node),
    ("desktops: setup and catch-up", step_desktops),
    ("desktops' views equal orvd and the explorer", step_views_equal),
    ("desktop A mines solo beside orv-rpc-miner", step_mining),
    ("desktop B's key and name", step_b_address_and_name),
    ("A sends ORV to B's name and VUK to B's address", step_sends),
    ("A's Zoviz vault claimed by B", step_vault),
    ("B buys VUK and registers a name", step_b_buys_and_names),
    ("both desktops pool-mine one pool", step_pool),
    ("B posts to the Library", step_b_posts),
    ("A votes on B's post", step_a_votes),
    ("partition: desktop A's short branch loses to the longer one", step_partition),
    (f"both desktops SIGKILLed {KILLS} times", step_kills),
    ("desktop B updates itself and goes on from the new version", step_update),
    ("every node and desktop alike", step_alike),
]


def shut_down(road):
    failures = []
    try:
        for desk in road.desktops:
            try:
                desk.stop()
            except AssertionError as err:  # the other desktop and the nodes still stop
                failures.append(err)
        for node in road.nodes:
            node.stop_explorer()
        stop_all(road.nodes)
        assert not failures, failures
    finally:
        road.stack.close()
        log("screenshots:")
        for path in road.screenshots:
            log(f"  {path}")


if __name__ == "__main__":
    run_road(Road, STEPS, shut_down)
