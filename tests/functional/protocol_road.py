"""The protocol road between real processes: four regtest `orvd node` processes on loopback
with every protocol live from block 1. Wallets on A and B register names, post, comment, vote
and edit in the Library, buy in the VUK sale, send VUK and ORV to ".orv" names, send to many
at once, lock a Zoviz vault that another wallet claims, create a pool that two wallets join
and mine a pool block, and elect B moderator by their votes; `orv-rpc-miner` against C's RPC
mines the blocks in between. After each step every node is on one tip; at the end A, B and C
(and D, started empty and caught up) give byte-identical explorer answers and listing outputs. A is then SIGKILLed ten times while
blocks with protocol actions arrive, and a partition lets C's longer branch drop some of A's
actions: every node's protocol state is then the replay of the winning chain, and A keeps the
dropped actions. Every wait polls an answer with a deadline and prints what it waited for."""

import difflib
from decimal import Decimal
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import time
import urllib.error
import urllib.request

from framework import free_port, output_lines
from main_road import (PATIENCE, Node, Timed, assert_tx_checks_can_fail, log, run_road,
                       set_section_keys, stop_all, tx_block, tx_kept, tx_place, wait_for,
                       wait_same_tip)

ADDRESS = re.compile(r"rorv1[0-9a-f]{48}")
TXID = re.compile(r'txid"?:\s*"?([0-9a-f]{64})')
MINED = re.compile(r"(?m)^(?:pooled )?mined height=(\d+) hash=([0-9a-f]{64})")
SUBMITTED = re.compile(r"(?m)^Submit response: (\{.*\})$")
KILLS = 10
COMMISSION_BPS = 500
NOT_MAINNET = "error: ORV/VUK infusion activates at block #4294967295\n"
VUK_UNITS = 10 ** 18
MODERATOR_BOND_UNITS = VUK_UNITS  # one VUK: election needs twice that in vote power
GOVERNANCE_MIN_LOCK = 10
# Far past the suite's last block, so that the moderator's term outlasts every later check.
GOVERNANCE_TERM = 1000


def burn_address(text, prefix="rorv"):
    """An address nobody holds the key of: the payload is a hash of text, not of a key."""
    payload = hashlib.sha256(text.encode()).digest()[:20]
    checksum = hashlib.sha256(hashlib.sha256(prefix.encode() + payload).digest()).digest()[:4]
    return prefix + "1" + (payload + checksum).hex()


POOLS_ADDRESS = burn_address("orvex protocol road: pools, nobody's key")


def protocol_sections(vuk_address):
    """Every protocol live from block 1 (names, the Library and Zoviz are already on regtest);
    the VUK supply is minted to `vuk_address`."""
    return {
        "features": {"pooled_mining_enabled": "true", "vuk_native_coin_enabled": "true"},
        "vuk": {"enabled": "true", "activation_height": "1", "conversion_activation_height": "1",
                "protocol_address": json.dumps(vuk_address), "allow_fee_in_vuk": "true"},
        "vuk_swap": {"enabled": "true", "activation_height": "1"},
        "pools": {"enabled": "true", "activation_height": "1",
                  "protocol_address": json.dumps(POOLS_ADDRESS), "base_create_atoms": "100000000"},
        # Bonds and locks a regtest wallet can afford within the suite's few hundred blocks.
        "verified_governance": {"enabled": "true", "activation_height": "1",
                                "moderator_bond_units": json.dumps(str(MODERATOR_BOND_UNITS)),
                                "min_lock_blocks": str(GOVERNANCE_MIN_LOCK)},
    }


class ProtocolNode(Node):
    """A node on the protocol configuration, with an `orvd explorer-api` beside it on the same
    data directory."""

    sections = None

    def __init__(self, *args, **kwargs):
        self.explorer = None
        self.explorer_port = None
        super().__init__(*args, **kwargs)

    def write_config(self):
        # The checks ask a node's RPC for every block and transaction at once.
        self.settings["max_requests_per_minute"] = 1000000
        super().write_config()
        if self.sections:
            set_section_keys(self.config, self.sections)

    def start_explorer(self):
        for _ in range(5):
            self.explorer_port = free_port()
            bind = f"127.0.0.1:{self.explorer_port}"
            # Its standard error goes to a file, so that no pipe left unread can stall it.
            proc = subprocess.Popen([self.orvd_path, "--config", self.config, "explorer-api", bind],
                                    cwd=self.dir, env=self.env, stdout=subprocess.PIPE,
                                    stderr=open(os.path.join(self.dir, "explorer-stderr.txt"), "a"),
                                    text=True)
            lines = output_lines(proc.stdout)
            first = lines.get(timeout=PATIENCE)
            if first == f"ORV Explorer API listening on http://{bind}":
                self.explorer = proc
                return
            proc.kill()
            proc.wait()
        raise AssertionError(f"{self.name}: the explorer found no free port")

    def stop_explorer(self):
        if self.explorer and self.explorer.poll() is None:
            self.explorer.kill()
            self.explorer.wait(timeout=PATIENCE)

    def explore(self, path):
        """The explorer's status and answer bytes for `path`."""
        url = f"http://127.0.0.1:{self.explorer_port}{path}"
        try:
            with urllib.request.urlopen(url, timeout=PATIENCE) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def json_of(self, *words):
        return json.loads(self.ok(*words))


class Network:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.nodes = []
        self.miner = os.path.join(os.path.dirname(os.path.abspath(args.orvd)), "orv-rpc-miner")
        self.txids = {}  # every txid a command reported, with what made it
        self.addresses = set()
        self.names = []
        self.pool_id = None
        self.mined = {}  # height -> hash of every block a miner saw accepted, on the best chain
        self.post_id = None
        self.info = None  # whether `orvd info` exists in this build

    def node(self, name, bootnodes=(), rpc=True):
        node = ProtocolNode(self.args.orvd, self.args.source_dir, self.work, name, bootnodes, rpc)
        self.nodes.append(node)
        return node

    def running(self):
        return [n for n in self.nodes if n.running()]

    # --- mining ---

    def rpc_mine(self, blocks, node=None, address=None, what="the block", nodes=None):
        """`orv-rpc-miner` against `node`'s RPC (C's by default) for `blocks` rounds, each an
        accepted block; `nodes` (every running node by default) then reach its tip."""
        node = node or self.c
        run = subprocess.run(self.miner_words(node, blocks, address), capture_output=True,
                             text=True, timeout=PATIENCE * 3, env=self.miner_env())
        assert run.returncode == 0, (run.returncode, run.stdout[-3000:], run.stderr)
        tip = self.accepted_tip(run.stdout, blocks)
        wait_same_tip(nodes or self.running(), tip, f"every node at {what} ({tip[0]}) mined over {node.name.upper()}'s RPC")
        return tip

    def miner_words(self, node, blocks, address=None):
        return [self.miner, "--rpc", f"http://127.0.0.1:{node.rpc_port}/", "--token-file",
                node.token_file, "--address", address or self.miner_address, "--workers", "1",
                "--max-rounds", str(blocks)]

    def accepted_tip(self, out, blocks):
        """The last of the `blocks` blocks the miner's output shows accepted; all are kept."""
        answers = [json.loads(line) for line in SUBMITTED.findall(out)]
        assert len(answers) == blocks and all(a["accepted"] for a in answers), out[-3000:]
        assert out.count("Block accepted.") == blocks, out[-3000:]
        for answer in answers:
            self.mined[answer["height"]] = answer["hash"]
        return answers[-1]["height"], answers[-1]["hash"]

    def nothing_lost(self, node):
        """Every block a miner saw accepted is in the node's chain, and every transaction a
        command reported is confirmed there or waits in its mempool."""
        for height, block in sorted(self.mined.items()):
            status, held = node.rpc_call("GET", f"/rpc/v1/chain/block/{height}")
            assert status == 200 and held["hash"] == block, (node.name, height, block)
        assert_tx_checks_can_fail(node)
        for txid, what in self.txids.items():
            assert tx_kept(node, txid), (node.name, txid, what)

    @staticmethod
    def miner_env():
        return {k: v for k, v in os.environ.items() if not k.startswith("ORV_RPC_")}

    # --- actions ---

    def act(self, node, *words):
        """A command that makes one transaction; its output and txid, kept as accepted."""
        out = node.ok(*words)
        txid = TXID.search(out).group(1)
        self.txids[txid] = f"{node.name}: {' '.join(words[:2])}"
        return out, txid

    def act_json(self, node, *words):
        out, txid = self.act(node, *words)
        return json.loads(out), txid  # standard output is the one report

    def wait_in_mempool(self, txids, node=None):
        node = node or self.c
        txids = set(txids)
        wait_for(f"{len(txids)} transaction(s) in {node.name.upper()}'s mempool",
                 lambda: txids <= node.mempool_txids())

    def confirm(self, txids, what):
        """The transactions in C's mempool, then one block mined over C's RPC carrying them."""
        self.wait_in_mempool(txids)
        tip = self.rpc_mine(1, what=what)
        for txid in txids:
            assert tx_block(self.c, txid) == tip[1], (txid, self.txids[txid], "not in block", tip)
        return tip


def spendable(node):
    return re.match(r"spendable: (\S+) ORV\n", node.ok("balance")).group(1)


def vuk_of(node, address):
    out = node.ok("vuk-balance", address)
    match = re.fullmatch(rf"address: {address}\nvuk_units: (\d+)\nvuk: (\S+) VUK\n", out)
    assert match, out
    return match.group(2)


def new_address(node):
    return ADDRESS.search(node.ok("wallet-new")).group(0)


# --- the steps ---

def step_start(net):
    """A, B and C with RPC and explorer; the VUK supply belongs to A's first key; the first
    blocks, mined over C's RPC, pay A."""
    a = net.node("a")
    b = net.node("b", [a.address])
    c = net.node("c", [a.address, b.address])
    net.a, net.b, net.c = a, b, c
    net.a_address = new_address(a)
    net.b_address = new_address(b)
    net.miner_address = new_address(c)
    ProtocolNode.sections = protocol_sections(net.a_address)
    for node in (a, b, c):
        node.write_config()
        node.start()
        node.start_explorer()
    wait_for("A to count B and C as peers",
             lambda: {b.address, c.address} <= set(a.peer_book()["peers"]))
    net.addresses |= {net.a_address, net.b_address, net.miner_address, POOLS_ADDRESS}
    # Coinbase coins mature after 100 blocks: A spends the first 25.
    net.rpc_mine(125, address=net.a_address, what="A's first 125 blocks")
    assert vuk_of(a, net.a_address) == "105000000"


def step_names(net):
    a, b = net.a, net.b
    # Five coins for B, since a wallet spends no coin of a transaction still pending.
    paid = [net.act(a, "send", net.b_address, "4")[1] for _ in range(5)]
    registered, alice = net.act_json(a, "ons-register", "alice.orv")
    net.confirm(paid + [alice], "the block of A's payments to B and alice.orv")
    bob_registered, bob = net.act_json(b, "ons-register", "Bob.orv")
    net.confirm([bob], "the block with bob.orv")
    net.names = ["alice.orv", "bob.orv"]
    for node in (a, b, net.c):
        for name, owner in (("alice.orv", net.a_address), ("bob.orv", net.b_address)):
            resolved = node.json_of("ons-resolve", name)
            assert resolved["found"] and resolved["address"] == owner, (node.name, resolved)
    assert registered["txid"] == alice and bob_registered["txid"] == bob


def step_library(net):
    a, b = net.a, net.b
    post, created = net.act_json(a, "library-create", "Protocol road", "tests", "first body")
    net.post_id = post["post_id"]
    net.confirm([created], "the block with A's post")
    _, comment = net.act_json(b, "library-comment", net.post_id, "B was here")
    _, vote = net.act_json(b, "library-vote", "post", net.post_id, "up")
    _, edit = net.act_json(a, "library-edit", "post", net.post_id, "Protocol road", "tests",
                           "second body")
    net.confirm([comment, vote, edit], "the block with the comment, the vote and the edit")
    read = net.c.json_of("library-read", net.post_id)
    text = json.dumps(read)
    assert "second body" in text and "B was here" in text, read


def step_vuk_and_sends(net):
    """The sale, VUK and ORV by name, multi-sends of both; infusion and melt are the main
    network's alone and refused here."""
    a, b = net.a, net.b
    bought, buy = net.act_json(b, "buy-vuk", "0", "3")
    assert bought["amount_vuk"] == "3", bought
    net.confirm([buy], "the block with B's purchase")
    assert vuk_of(b, net.b_address) == "3"

    net.b_second = new_address(b)
    net.addresses.add(net.b_second)
    _, vuk_sent = net.act(a, "send-vuk", "bob.orv", "2")
    _, orv_sent = net.act(a, "send", "BOB.orv", "1.25")
    _, back = net.act(b, "send", "alice.orv", "0.5")
    net.confirm([vuk_sent, orv_sent, back], "the block of sends by name")
    _, vuk_multi = net.act(a, "send-multi", "VUK", f"bob.orv:1.5,{net.b_second}:0.25", "0.001", "VUK")
    _, orv_multi = net.act(a, "send-multi", "ORV", f"bob.orv:1,{net.b_second}:2")
    net.confirm([vuk_multi, orv_multi], "the block of multi-sends")
    for node in (a, b, net.c):
        seen = (vuk_of(node, net.b_address), vuk_of(node, net.b_second))
        assert seen == ("6.5", "0.25"), (node.name, seen)

    for words in (("infuse-vuk-orv", "1"), ("melt-orv-vuk", "1")):
        refused = a.orvd(*words)
        assert (refused.code, refused.err) == (1, NOT_MAINNET), refused
    log("  infusion and melt open on mainnet alone: both refused here as the node says")


def step_zoviz(net):
    a, b = net.a, net.b
    before = spendable(b)
    vault, created = net.act_json(a, "blast-create", "3", "1", "3")
    net.confirm([created], "the block with A's vault")
    _, claimed = net.act_json(b, "blast-claim", vault["claim_code"])
    net.confirm([claimed], "the block with B's claim")
    assert Decimal(spendable(b)) == Decimal(before) + 1, (before, b.ok("balance"))


def step_pools(net):
    a, b = net.a, net.b
    created, txid = net.act_json(a, "pool-create", "Road Pool", str(COMMISSION_BPS), "8")
    net.pool_id = created["pool_id"]
    net.confirm([txid], "the block that creates the pool")
    joined_a, share_a = net.act_json(a, "pool-join", net.pool_id)
    joined_b, share_b = net.act_json(b, "pool-join", net.pool_id)
    assert joined_a["joined_by_share"] and joined_b["joined_by_share"], (joined_a, joined_b)
    for share, what in ((share_a, "A's share"), (share_b, "B's share")):
        wait_for(f"{what} in C's mempool", lambda t=share: t in net.c.mempool_txids())
    net.confirm([share_a, share_b], "the block with both shares")
    out = a.ok("pool-mine", net.pool_id, "1", timeout=600)
    [(height, block)] = MINED.findall(out)
    net.mined[int(height)] = block
    [share] = re.findall(r"(?m)^pool share submitted txid=([0-9a-f]{64}) nonce=\d+$", out)
    net.txids[share] = "a: pool-mine share"
    wait_same_tip(net.running(), (int(height), block), f"every node at A's pool block {height}")
    status, answer = a.rpc_call("GET", f"/rpc/v1/chain/block/{height}")
    assert status == 200, answer
    coinbase = (answer.get("transactions") or answer["block"]["transactions"])[0]
    script = bytes(coinbase["inputs"][0]["signature_script"])
    assert script.endswith(b"POOLBLOCK1|" + net.pool_id.encode()), script


def submit_governance(net, node, *words):
    """A governance action of `node`'s wallet (its default key), made by the test's own
    caster, submitted over C's RPC as any signed transaction is; the actor and C's answer."""
    caster = os.path.join(os.path.dirname(os.path.abspath(node.orvd_path)), "orv-governance-fixture")
    made = subprocess.run([caster, node.config, *words], capture_output=True, text=True,
                          env=node.env, cwd=node.dir, timeout=PATIENCE)
    assert made.returncode == 0, (words, made.stderr)
    action = json.loads(made.stdout)
    status, answer = net.c.rpc_call("POST", "/rpc/v1/tx/submit",
                                    {"transaction": action["transaction"], "client": "protocol-road"})
    return action["actor"], status, answer


def cast_governance(net, node, *words):
    """The action accepted by C: its actor and txid, kept as accepted."""
    actor, status, answer = submit_governance(net, node, *words)
    assert status == 200 and answer["accepted_locally"], (words, status, answer)
    net.txids[answer["txid"]] = f"{node.name}: governance {words[0]}"
    return actor, answer["txid"]


GOVERNANCE_COUNTS = ("verified_wallets_count", "verified_pools_count", "report_cases_count",
                     "moderators_count")


def assert_governance(net, nodes, moderators, what):
    """Every node's `info` shows governance active, no verification or report, and
    `moderators` elected; the governance members are the same bytes on every node."""
    seen = []
    for node in nodes:
        report = node.json_of("info")
        members = {k: report[k] for k in ("verified_governance_enabled",
                                          "verified_governance_active") + GOVERNANCE_COUNTS}
        assert members == {"verified_governance_enabled": True, "verified_governance_active": True,
                           "verified_wallets_count": 0, "verified_pools_count": 0,
                           "report_cases_count": 0, "moderators_count": moderators}, (
            node.name, what, members)
        seen.append(json.dumps(members, sort_keys=True))
    assert len(set(seen)) == 1, seen
    log(f"  {what}: moderators_count {moderators} on {' '.join(n.name.upper() for n in nodes)}")


def step_governance(net):
    """B applies as moderator with the bond; A's vote alone (power enough, one vote) elects
    nobody; B's vote with conviction makes two votes and elects B. Cast from A's and B's
    wallets, submitted over C's RPC, mined by C's miner."""
    a, b = net.a, net.b
    nodes = [a, b, net.c]
    until = net.c.tip()[0] + GOVERNANCE_TERM
    statement = hashlib.sha256(b"B moderates the protocol road").hexdigest()
    candidate, applied = cast_governance(net, b, "mod_apply", statement,
                                         str(MODERATOR_BOND_UNITS), str(until))
    assert candidate == net.b_address, (candidate, net.b_address)
    net.confirm([applied], "the block with B's moderator application")
    assert_governance(net, nodes, 0, "B a candidate")

    # Twice the bond in power from one voter: the rule wants a second vote too.
    voter, a_vote = cast_governance(net, a, "vote", candidate, "yes",
                                    str(2 * MODERATOR_BOND_UNITS), "0", str(until))
    assert voter == net.a_address, (voter, net.a_address)
    net.confirm([a_vote], "the block with A's vote")
    assert_governance(net, nodes, 0, "one vote of power 2 VUK")

    # One VUK at conviction 1 (power times 2): the second vote.
    _, b_vote = cast_governance(net, b, "vote", candidate, "yes", str(MODERATOR_BOND_UNITS), "1",
                                str(until))
    net.confirm([b_vote], "the block with B's vote")
    assert_governance(net, nodes, 1, "two votes of power 4 VUK")

    # C's mempool judges actions by the rule too: a vote for an address that never applied,
    # and A's second vote on B, are refused with the rule's words and kept nowhere.
    for words, refusal in (
            (("vote", net.miner_address, "yes", str(VUK_UNITS), "0", str(until)),
             "moderator vote target is not a candidate"),
            (("vote", candidate, "no", str(VUK_UNITS), "0", str(until)),
             "duplicate governance vote")):
        _, status, answer = submit_governance(net, a, *words)
        assert (status, answer["error"], answer["accepted_locally"]) == (
            422, "transaction_rejected", False), (words, status, answer)
        assert refusal in json.dumps(answer), (refusal, answer)
        assert tx_place(net.c, answer["txid"])[0] == "not_found", answer
        log(f"  refused by C's mempool: {refusal}")
    # The locks are out of the spendable VUK: B's bond and vote, A's vote.
    for node in nodes:
        seen = (vuk_of(node, net.b_address), vuk_of(node, net.a_address))
        assert seen[0] == "4.5", (node.name, seen)


# --- what every node must answer alike ---

def listing_words(net):
    words = [("ons-list",), ("library-list",), ("pool-list",), ("orv-vuk-infusion",),
             ("vuk-sale-list",)]
    words += [("vuk-balance", address) for address in sorted(net.addresses)]
    words += [("ons-resolve", name) for name in net.names]
    if net.pool_id:
        words.append(("pool-info", net.pool_id))
    if net.post_id:
        words.append(("library-read", net.post_id))
    if net.info is None:
        probe = net.a.orvd("info")
        net.info = not (probe.code != 0 and "unknown command info" in probe.err)
        if not net.info:
            log("  note: `orvd info` is not in this build yet; its output is not compared")
    if net.info:
        words.append(("info",))
    return words


def chain_info(text):
    """An `orvd info` report without the wallet figures and the mempool count, which are each
    node's own; every other member is the chain's."""
    report = json.loads(text)
    return json.dumps({k: v for k, v in report.items()
                       if not k.startswith("wallet_") and k != "mempooltx"}, indent=2)


def listings(net, node):
    seen = {" ".join(w): node.ok(*w) for w in listing_words(net)}
    if "info" in seen:
        seen["info"] = chain_info(seen["info"])
    return seen


def explorer_paths(net, node):
    height, _ = node.tip()
    paths = ["/api/v1/summary", "/api/v1/ons", "/api/v1/pools", "/api/v1/blocks?limit=25&offset=0"]
    paths += [f"/api/v1/block/{h}" for h in range(height + 1)]
    paths += [f"/api/v1/tx/{txid}" for txid in sorted(net.txids)]
    paths += [f"/api/v1/address/{a}" for a in sorted(net.addresses)]
    paths += [f"/api/v1/ons/{name}" for name in net.names]
    if net.pool_id:
        paths.append(f"/api/v1/pool/{net.pool_id}")
    return paths


# The summary's peer snapshot counts the node's own peer book, which no two nodes share (a
# node cut off and started again knows fewer); the rest of the answer is the chain's.
PEER_SNAPSHOT = re.compile(rb'\n  "peer_snapshot": \{\n    "known_peers": \d+,\n    "reachable_peers": \d+\n  \},')


def answers(net, node, paths):
    seen = {}
    for path in paths:
        status, body = node.explore(path)
        assert status == 200, (node.name, path, status, body[:300])
        if path == "/api/v1/summary":
            body, count = PEER_SNAPSHOT.subn(b"", body)
            assert count == 1, body
        seen[path] = body
    return seen


def first_difference(left, right):
    """The first key whose values differ, with the lines that differ."""
    for key in left:
        if left[key] != right.get(key):
            text = [v.decode() if isinstance(v, bytes) else v for v in (left[key], right.get(key, ""))]
            diff = difflib.unified_diff(text[0].splitlines(), text[1].splitlines(), lineterm="", n=1)
            return key, "\n".join(list(diff)[:40])
    return None


def assert_alike(net, nodes, explorer=True):
    """Every node's listing outputs and explorer answers equal the first node's."""
    tip = nodes[0].tip()
    assert all(n.tip() == tip for n in nodes), [(n.name, n.tip()) for n in nodes]
    reference = listings(net, nodes[0])
    for node in nodes[1:]:
        other = listings(net, node)
        assert other == reference, (node.name, first_difference(reference, other))
    if not explorer:
        return
    paths = explorer_paths(net, nodes[0])
    reference = answers(net, nodes[0], paths)
    for node in nodes[1:]:
        other = answers(net, node, paths)
        assert other == reference, (node.name, first_difference(reference, other))
    log(f"  {' '.join(n.name.upper() for n in nodes)} alike at {tip[0]}: "
        f"{len(listing_words(net))} listings, {len(paths)} explorer answers")


def step_alike(net):
    assert_alike(net, [net.a, net.b, net.c])


def step_late_node(net):
    """D starts empty, catches up from its peers and answers as A, B and C do."""
    d = net.node("d", [net.a.address, net.b.address, net.c.address], rpc=False)
    net.d = d
    tip = net.c.tip()
    d.start()
    d.start_explorer()
    wait_same_tip([d], tip, f"empty D to catch up to {tip[0]}")
    assert_alike(net, [net.a, net.b, net.c, d])
    assert_governance(net, [net.a, net.b, net.c, d], 1, "D caught up")


def step_kills(net):
    """A is SIGKILLed at a random moment while C's miner brings blocks with protocol actions
    of B (and A's own, made just before); each time A's chain validates, A rejoins and keeps
    every block and transaction."""
    a, b, c = net.a, net.b, net.c
    seed = int.from_bytes(os.urandom(4), "little")
    log(f"  random seed {seed}")
    rng = random.Random(seed)
    for round_ in range(1, KILLS + 1):
        _, b_comment = net.act_json(b, "library-comment", net.post_id, f"round {round_}")
        _, b_send = net.act(b, "send-vuk", "alice.orv", "0.01")
        _, a_vote = net.act_json(a, "library-vote", "post", net.post_id,
                                 "up" if round_ % 2 else "down")
        net.wait_in_mempool([b_comment, b_send, a_vote])
        miner = subprocess.Popen(net.miner_words(c, 2), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=net.miner_env())
        early, wait_blocks = "", rng.randrange(2)
        while early.count("Block accepted.") < wait_blocks:
            line = miner.stdout.readline()
            if not line:
                break
            early += line
        delay = rng.uniform(0, 0.2)
        time.sleep(delay)  # not a wait for anything: the random part of the moment
        a.kill()
        out, err = miner.communicate(timeout=PATIENCE * 3)
        out = early + out
        assert miner.returncode == 0, (out[-2000:], err)
        tip = net.accepted_tip(out, 2)

        checked = a.orvd("validate")
        assert checked.code == 0, checked
        height, block = re.fullmatch(r"OK height=(\d+) bestblockhash=([0-9a-f]{64})\n",
                                     checked.out).groups()
        status, held = c.rpc_call("GET", f"/rpc/v1/chain/block/{height}")
        assert status == 200 and held["hash"] == block, (checked.out, held)
        a.start()
        wait_same_tip(net.running(), tip,
                      f"round {round_} (killed {delay * 1000:3.0f} ms after block {wait_blocks}, "
                      f"A validated at {height}): A back and every node at {tip[0]}")
        for txid in (b_comment, b_send, a_vote):
            wait_for(f"round {round_}: {net.txids[txid]} kept by A", lambda t=txid: tx_kept(a, t),
                     quiet=True)
        assert listings(net, a) == listings(net, c), first_difference(listings(net, a), listings(net, c))
    # Whatever waited in a mempool is mined, so that every node is alike again.
    pending = [t for t in net.txids if t in c.mempool_txids()]
    if pending:
        net.confirm(pending, "the block with what the last round left")
    net.nothing_lost(a)
    assert_alike(net, net.running(), explorer=False)


def step_partition(net):
    """C alone mines a longer branch; A's actions of the other branch are dropped by the
    reorganisation: every node's state is then the replay of C's chain, checked against a
    fresh node that validated a copy of it, and A keeps the dropped actions."""
    a, b, c, d = net.a, net.b, net.c, net.d
    c.cut_off()
    base = c.tip()

    _, name = net.act_json(a, "ons-register", "dropped.orv")
    _, post = net.act_json(a, "library-create", "Dropped post", "tests", "on the short branch")
    dropped = [name, post]
    net.wait_in_mempool(dropped, a)
    short = net.rpc_mine(2, node=a, address=net.a_address, what="A's short branch",
                         nodes=[a, b, d])
    assert short[0] == base[0] + 2
    short_blocks = {net.mined[h] for h in range(base[0] + 1, short[0] + 1)}
    for txid in dropped:
        assert tx_block(a, txid) in short_blocks, (net.txids[txid], "not on A's short branch")
    assert "dropped.orv" in a.ok("ons-list")

    long_run = subprocess.run(net.miner_words(c, 4), capture_output=True, text=True,
                              timeout=PATIENCE * 3, env=net.miner_env())
    assert long_run.returncode == 0, long_run
    for height in range(base[0] + 1, short[0] + 1):
        del net.mined[height]  # to be abandoned
    tip = net.accepted_tip(long_run.stdout, 4)
    assert tip[0] == base[0] + 4 and c.tip() == tip, (tip, c.tip())

    # The reference: a node that never ran, validating a copy of C's chain from genesis.
    c.stop()
    e = ProtocolNode(net.args.orvd, net.args.source_dir, net.work, "e", rpc=False)
    shutil.copytree(c.data_dir, e.data_dir)
    checked = e.orvd("validate")
    assert checked.out == f"OK height={tip[0]} bestblockhash={tip[1]}\n", checked
    reference = listings(net, e)
    assert "dropped.orv" not in reference["ons-list"]
    assert "Dropped post" not in reference["library-list"]

    c.max_inbound = 16
    c.start(bootnodes=[a.address, b.address])
    wait_same_tip(net.running(), tip, f"every node on C's longer branch at {tip[0]}")
    wait_for("A's dropped actions back in its mempool",
             lambda: set(dropped) <= a.mempool_txids())
    for node in net.running():
        seen = listings(net, node)
        assert seen == reference, (node.name, first_difference(reference, seen))
    log("  every node's listings equal the replay of C's chain")

    net.confirm(dropped, "the block that takes A's dropped actions again")
    assert "dropped.orv" in c.ok("ons-list") and "Dropped post" in c.ok("library-list")
    for node in (a, b, c):
        net.nothing_lost(node)
    assert_alike(net, [a, b, c, d])
    assert_governance(net, [a, b, c, d], 1, "after the reorganisation")


def step_validate(net):
    for node in net.nodes:
        node.stop_explorer()
    stop_all(net.nodes)
    tip = None
    for node in net.nodes:
        checked = node.orvd("validate")
        assert checked.code == 0, (node.name, checked)
        tip = tip or checked.out
        assert checked.out == tip, (node.name, checked.out, tip)


ROAD = [
    ("start: A, B, C with RPC and explorer; 125 blocks over C's RPC", step_start),
    ("names: registered from A and B, ORV to B", step_names),
    ("Library: post, comment, vote and edit", step_library),
    ("VUK and ORV: sale, sends by name, multi-sends; infusion and melt refused", step_vuk_and_sends),
    ("Zoviz: A's vault claimed by B", step_zoviz),
    ("pools: create, two joins, a pool block", step_pools),
    ("governance: B elected moderator by the votes of A and B", step_governance),
    ("A, B and C answer alike", step_alike),
    ("late D catches up and answers alike", step_late_node),
]
STEPS = ROAD + [
    (f"A SIGKILLed {KILLS} times while protocol blocks arrive", step_kills),
    ("partition: C's longer branch drops A's actions", step_partition),
    ("every chain validates", step_validate),
]


def run_steps(net, steps, times):
    for name, step in steps:
        with Timed(name, times):
            step(net)


def shut_down(net):
    for node in net.nodes:
        node.stop_explorer()
    stop_all(net.nodes)


if __name__ == "__main__":
    run_road(Network, STEPS, shut_down)
