"""A generated regtest chain carrying valid actions of every protocol, interleaved over a few
hundred blocks (names, the Library, Zoviz, VUK transfers, conversions and sale purchases, pools
with their actions, shares and pool blocks, every governance action), replays from genesis with
`orvd validate`, reopens from disk under `orvd node`, and a node that starts empty and syncs it
from that node alone reaches the same tip, the same `info` and the same answer to every
protocol read command, byte for byte; both chains then validate alike. The chain comes from
`orv-protocol-chain-fixture` with a fixed seed, so that every run checks the same blocks; the
fixture counts each action kind in it, and every kind a regtest chain can carry is there."""

import json
import os
import re
import subprocess

from framework import TempDir, main
from main_road import PATIENCE, log, stop_all, timed, wait_same_tip
from protocol_road import POOLS_ADDRESS, ProtocolNode, chain_info, first_difference

BLOCKS = 300
SEED = 7
VUK_UNITS = 10 ** 18
ADDRESS = re.compile(r"rorv1[0-9a-f]{48}")
# Infusions and melts open on the main network alone: a regtest chain carries none.
MAINNET_ONLY = {"RIDIZA1|infuse-vuk", "RIDIZA1|melt-orv"}


def chain_sections(vuk_holder):
    """Every protocol live from block 4 (names and the Library, as shipped, from block 1),
    conversions from 12, with the small prices, bonds and limits the generated actions are
    sized for; the VUK supply belongs to the fixture's sixth actor, who hands it out."""
    return {
        # A coinbase coin is spent by the next block, so that the actions start at once.
        "consensus": {"coinbase_maturity": "1"},
        "ons": {"base_registration_atoms": "10", "price_coefficient_atoms": "3"},
        "features": {"pooled_mining_enabled": "true", "vuk_native_coin_enabled": "true"},
        "vuk": {"enabled": "true", "activation_height": "4", "conversion_activation_height": "12",
                "protocol_address": json.dumps(vuk_holder)},
        "vuk_swap": {"enabled": "true", "activation_height": "4",
                     "sale_total_units": json.dumps(str(40 * VUK_UNITS)),
                     "sale_batch_units": json.dumps(str(6 * VUK_UNITS)),
                     "sale_start_price_atoms_per_vuk": "1000",
                     "sale_step_price_atoms_per_vuk": "500"},
        "pools": {"enabled": "true", "activation_height": "4",
                  "protocol_address": json.dumps(POOLS_ADDRESS), "max_name_chars": "8",
                  "max_name_bytes": "16", "base_create_atoms": "2001",
                  "capacity_step_atoms": "501"},
        "verified_governance": {"enabled": "true", "activation_height": "4",
                                "wallet_bond_units": '"100"', "pool_bond_units": '"100"',
                                "moderator_bond_units": '"50"', "report_bond_units": '"10"',
                                "min_lock_blocks": "3", "appeal_window_blocks": "5",
                                "max_active_reports": "6", "max_display_name_bytes": "8",
                                "max_avatar_bytes": "1000", "max_avatar_ref_bytes": "8",
                                "max_evidence_ref_bytes": "8"},
    }


def fixture(node, *words):
    path = os.path.join(os.path.dirname(os.path.abspath(node.orvd_path)),
                        "orv-protocol-chain-fixture")
    made = subprocess.run([path, node.config, *words], capture_output=True, text=True,
                          env=node.env, cwd=node.dir, timeout=PATIENCE)
    assert made.returncode == 0, (words, made.stderr)
    return made.stdout


def read_words(node, actors):
    """Every protocol read command, for every name, post, pool and address the chain holds
    (read from the node's own listings)."""
    words = [("ons-list",), ("library-list",), ("pool-list",), ("vuk-sale-list",),
             ("orv-vuk-infusion",), ("info",)]
    names = [n["name"] for n in node.json_of("ons-list")["names"]]
    posts = [p["id"] for p in node.json_of("library-list")["posts"]]
    pools = [p["pool_id"] for p in node.json_of("pool-list")["pools"]]
    assert names and posts and pools, (names, posts, pools)
    addresses = sorted(set(actors) | {POOLS_ADDRESS, node.json_of("info")["ons_protocol_address"]})
    words += [("vuk-balance", a) for a in addresses] + [("ons-list", a) for a in addresses]
    words += [("ons-resolve", n) for n in names] + [("ons-price", n) for n in names]
    words += [("library-read", p) for p in posts] + [("pool-info", p) for p in pools]
    return words


def answers(node, words):
    # Of `info`, the wallet figures and the mempool count are dropped: each node has its own
    # wallet and mempool. Every other answer is the chain's alone.
    seen = {" ".join(w): node.ok(*w) for w in words}
    seen["info"] = chain_info(seen["info"])
    return seen


def test_a_generated_chain_of_every_protocol_validates_reopens_and_syncs_alike(args):
    with TempDir() as work:
        a = ProtocolNode(args.orvd, args.source_dir, work, "a")
        actors = fixture(a, "actors").split()
        assert len(actors) == 6 and all(ADDRESS.fullmatch(x) for x in actors), actors
        ProtocolNode.sections = chain_sections(actors[-1])
        a.write_config()
        made = json.loads(timed(f"the fixture's {BLOCKS} blocks (seed {SEED})",
                                lambda: fixture(a, str(BLOCKS), str(SEED))))
        tip = (made["height"], made["tip"])
        assert tip[0] == BLOCKS, made
        log("  actions: " + ", ".join(f"{k} {v}" for k, v in sorted(made["actions"].items())))
        missing = [k for k, v in made["actions"].items() if v == 0 and k not in MAINNET_ONLY]
        assert not missing, ("kinds the chain lacks", missing)
        assert all(made["actions"][k] == 0 for k in MAINNET_ONLY), made

        replayed = f"OK height={tip[0]} bestblockhash={tip[1]}\n"
        checked = timed("`orvd validate` from genesis", lambda: a.orvd("validate"))
        assert (checked.code, checked.out) == (0, replayed), checked

        # What the committed directory answers to each command that opens it alone, then with
        # A's node running on it.
        words = read_words(a, actors)
        log(f"  {len(words)} read commands: every name, post, pool and address of the chain")
        reference = timed("the read commands on A's directory", lambda: answers(a, words))
        b = ProtocolNode(args.orvd, args.source_dir, work, "b", [a.address])
        nodes = [a, b]
        try:
            a.start()
            assert a.tip() == tip, (a.tip(), tip)
            seen = answers(a, words)
            assert seen == reference, first_difference(reference, seen)
            b.start()
            wait_same_tip([b], tip, f"empty B to sync {tip[0]} blocks from A")
            seen = answers(b, words)
            assert seen == reference, first_difference(reference, seen)
            log(f"  A and B alike at {tip[0]}: {len(words)} read commands")
        finally:
            stop_all(nodes)
        for node in nodes:
            checked = node.orvd("validate")
            assert (checked.code, checked.out) == (0, replayed), (node.name, checked)


if __name__ == "__main__":
    main([test_a_generated_chain_of_every_protocol_validates_reopens_and_syncs_alike])
