"""The name service between real processes: two regtest nodes with names active from block 1
and the miner split from block 1; A registers alice.orv for B's key, mines it, both nodes
resolve it the same, a send to the name pays B, and both chains validate."""

import hashlib
import json
import re

from framework import TempDir, main
from main_road import Node, log, stop_all, wait_same_tip


def address(prefix, payload):
    """The address text of a 20-byte payload: prefix, "1", payload and checksum in hex."""
    checksum = hashlib.sha256(hashlib.sha256(prefix.encode() + payload).digest()).digest()[:4]
    return prefix + "1" + (payload + checksum).hex()


# Nobody holds the key of this payload: the protocol's share is burned for good here.
PROTOCOL_ADDRESS = address("rorv", hashlib.sha256(b"orvex ons road: nobody's key").digest()[:20])
ONS = {
    "enabled": "true",
    "activation_height": "1",
    "miner_split_activation_height": "1",
    "protocol_address": json.dumps(PROTOCOL_ADDRESS),
    "protocol_name": '"ons.orv"',
}


class OnsNode(Node):
    """A node whose configuration has the [ons] keys above; other sections keep theirs."""

    def write_config(self):
        super().write_config()
        with open(self.config, encoding="utf-8") as f:
            text = f.read()
        start = text.index("\n[ons]\n")
        end = text.find("\n[", start + 1)
        end = len(text) if end < 0 else end
        section = text[start:end]
        for key, value in ONS.items():
            section, count = re.subn(rf"(?m)^{key} = .*$", f"{key} = {value}", section)
            assert count == 1, (key, section)
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(text[:start] + section + text[end:])


def mine(node, blocks):
    out = node.ok("mine", str(blocks), timeout=600)
    found = re.findall(r"(?m)^mined height=(\d+) hash=([0-9a-f]{64})$", out)
    assert len(found) == blocks, out
    return int(found[-1][0]), found[-1][1]


def test_register_resolve_and_pay_a_name(args):
    with TempDir() as work:
        nodes = []
        try:
            a = OnsNode(args.orvd, args.source_dir, work, "a").start()
            nodes.append(a)
            b = OnsNode(args.orvd, args.source_dir, work, "b", [a.address]).start()
            nodes.append(b)
            b.ok("wallet-new")
            owner = b.address_of_wallet()

            tip = mine(a, 105)  # coinbase coins mature after 100 blocks
            wait_same_tip([a, b], tip, "B at A's tip")

            registered = json.loads(a.ok("ons-register", "Alice.ORV", owner))
            assert registered["name"] == "alice.orv", registered
            assert registered["target_address"] == owner, registered
            assert registered["local_mempooltx"] == 1, registered
            free = json.loads(a.ok("ons-resolve", "alice"))
            assert free == {"found": False, "name": "alice.orv"}, free  # pending: not yet owned

            tip = mine(a, 1)
            wait_same_tip([a, b], tip, "B at the block that registers alice.orv")
            resolved = a.ok("ons-resolve", "ALICE.orv")
            record = json.loads(resolved)
            assert record["found"] and record["address"] == owner, record
            assert record["txid"] == registered["txid"] and record["height"] == tip[0], record
            assert b.ok("ons-resolve", "alice.orv") == resolved
            assert a.ok("ons-list", owner) == b.ok("ons-list", " " + owner.upper().replace("RORV1", "rorv1"))
            log(f"  alice.orv resolves to {owner} on both nodes")

            missing = a.orvd("send", "nobody.orv", "1")
            assert missing.code == 1, missing
            assert missing.err.strip().endswith("error: ONS name not found: nobody.orv"), missing

            sent = a.ok("send", "alice.orv", "3")
            txid = re.match(r"txid: ([0-9a-f]{64})\n", sent).group(1)
            tip = mine(a, 1)
            wait_same_tip([a, b], tip, "B at the block with the payment to alice.orv")
            assert txid not in a.mempool_txids()
            assert b.ok("balance").startswith("spendable: 3 ORV\n"), b.ok("balance")

            for node in (a, b):
                checked = node.orvd("validate")
                assert checked.code == 0, checked
                assert checked.out == f"OK height={tip[0]} bestblockhash={tip[1]}\n", checked
        finally:
            stop_all(nodes)


if __name__ == "__main__":
    main([test_register_resolve_and_pay_a_name])
