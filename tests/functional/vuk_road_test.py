"""The second asset between real processes, on regtest with VUK and its sale on from block 1:
A's wallet key is the VUK protocol address and holds the supply; B buys in the sale, A sends
VUK to B and to several addresses at once and converts VUK to the token; infusion and melt,
which open on mainnet only, are refused here. A second node that synced reports the same VUK
balance for every address and the same infusion state, and both chains validate."""

import json
import re

from framework import TempDir, main
from main_road import Node, stop_all, wait_for, wait_same_tip

MINED = re.compile(r"(?m)^mined height=(\d+) hash=([0-9a-f]{64})$")
ADDRESS = re.compile(r"rorv1[0-9a-f]{48}")
MATRIX = "efr8CqDwSRbq3TyeVnRBrdGANvC1iSg2ZrXAxRhQiPPHtLa4F"


def in_section(text, section, key, value):
    """The text with `key = ...` of [section] set to `value`."""
    head = f"[{section}]\n"
    start = text.index(head) + len(head)
    end = text.find("\n[", start)
    end = len(text) if end < 0 else end
    body, count = re.subn(rf"(?m)^{key} = .*$", f"{key} = {value}", text[start:end])
    assert count == 1, (section, key)
    return text[:start] + body + text[end:]


def switch_vuk_on(node, protocol_address):
    with open(node.config, encoding="utf-8") as f:
        text = f.read()
    for section, key, value in (
            ("features", "vuk_native_coin_enabled", "true"),
            ("vuk", "enabled", "true"),
            ("vuk", "activation_height", "1"),
            ("vuk", "conversion_activation_height", "1"),
            ("vuk", "protocol_address", json.dumps(protocol_address)),
            ("vuk", "allow_fee_in_vuk", "true"),
            ("vuk_swap", "enabled", "true"),
            ("vuk_swap", "activation_height", "1")):
        text = in_section(text, section, key, value)
    with open(node.config, "w", encoding="utf-8") as f:
        f.write(text)


def mine(node, count=1):
    r = node.orvd("mine", str(count), timeout=600)
    assert r.code == 0, r
    height, block = [(int(h), x) for h, x in MINED.findall(r.out)][-1]
    return height, block


def vuk_of(node, address):
    out = node.ok("vuk-balance", address)
    match = re.fullmatch(rf"address: {address}\nvuk_units: (\d+)\nvuk: (\S+) VUK\n", out)
    assert match, out
    return match.group(2)


def send_and_mine(sender, nodes, *words):
    out = sender.ok(*words)
    txid = re.search(r"[0-9a-f]{64}", out).group(0)
    for node in nodes:
        wait_for(f"{words[0]} in {node.name}'s mempool", lambda: txid in node.mempool_txids())
    wait_same_tip(nodes, mine(sender), f"the block with {words[0]}")
    return out


def test_vuk_moves_alike_on_two_nodes(args):
    with TempDir() as work:
        a = Node(args.orvd, args.source_dir, work, "a")
        b = Node(args.orvd, args.source_dir, work, "b", [a.address])
        protocol = ADDRESS.search(a.ok("wallet-new")).group(0)
        for node in (a, b):
            switch_vuk_on(node, protocol)
        nodes = [a.start(), b.start()]
        try:
            wait_same_tip(nodes, mine(a, 102), "B to follow A's first blocks")
            b_address = ADDRESS.search(b.ok("wallet-new")).group(0)
            c_address = ADDRESS.search(b.ok("wallet-new")).group(0)
            assert vuk_of(a, protocol) == "105000000"

            # B gets ORV, then buys 3 VUK from listing 0.
            send_and_mine(a, nodes, "send", b_address, "5")
            listed = json.loads(b.ok("vuk-sale-list"))
            assert listed["active"] is True and listed["listings"][0]["sold_vuk"] == "0", listed
            bought = json.loads(b.ok("buy-vuk", "0", "3"))
            assert bought["amount_vuk"] == "3" and bought["listing_id"] == 0, bought
            wait_for("the purchase in A's mempool", lambda: bought["txid"] in a.mempool_txids())
            # Sold already while it waits in the mempool.
            assert json.loads(a.ok("vuk-sale-list"))["listings"][0]["sold_vuk"] == "3"
            wait_same_tip(nodes, mine(a), "the block with the purchase")
            assert vuk_of(b, b_address) == "3"
            assert json.loads(b.ok("vuk-sale-list"))["listings"][0]["sold_vuk"] == "3"

            # A sends VUK to B, then to B's two addresses in one transaction.
            out = send_and_mine(a, nodes, "send-vuk", b_address, "2")
            assert "\nfee_asset: VUK\n" in out, out
            out = send_and_mine(a, nodes, "send-multi", "VUK", f"{b_address}:1.5,{c_address}:0.25",
                                "0.001", "VUK")
            assert json.loads(out)["entries"] == 2, out
            assert vuk_of(b, b_address) == "6.5"
            assert vuk_of(b, c_address) == "0.25"

            # A converts 4 VUK to the token: they go back to the protocol address, A itself.
            out = send_and_mine(a, nodes, "convert-vuk-token", MATRIX, "4", "0.0001", "orv")
            assert f"\nmatrix_address: {MATRIX}\n" in out and "\nfee_asset: ORV\n" in out, out

            # Infusion and melt are mainnet's alone.
            for words in (("infuse-vuk-orv", "1"), ("melt-orv-vuk", "1")):
                refused = a.orvd(*words)
                assert refused.code == 1 and refused.err == \
                    "error: ORV/VUK infusion activates at block #4294967295\n", refused

            # The supply less what left the protocol address: the purchase and what A sent,
            # with the fees paid in VUK to the miner, who is A.
            for node in nodes:
                seen = {address: vuk_of(node, address) for address in (protocol, b_address, c_address)}
                assert seen == {protocol: "104999993.25", b_address: "6.5", c_address: "0.25"}, \
                    (node.name, seen)
            assert a.ok("orv-vuk-infusion") == b.ok("orv-vuk-infusion")
            # The node report: the same tip, each wallet's VUK over its keys, no moderator yet.
            infos = {node.name: json.loads(node.ok("info")) for node in nodes}
            assert infos["a"]["bestblockhash"] == infos["b"]["bestblockhash"], infos
            assert (infos["a"]["wallet_total_vuk"], infos["b"]["wallet_total_vuk"]) == \
                ("104999993.25", "6.75"), infos
            for info in infos.values():
                assert info["vuk_enabled"] is True and info["moderators_count"] == 0, info
                assert info["orv_vuk_infusion"]["true_max_orv"] == "21000000", info
            assert json.loads(a.ok("orv-vuk-infusion"))["active_next_block"] is False
        finally:
            stop_all(nodes)
        for node in nodes:
            node.ok("validate")


if __name__ == "__main__":
    main([test_vuk_moves_alike_on_two_nodes])
