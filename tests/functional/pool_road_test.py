"""Pooled mining between real processes: regtest nodes with pools active from block 1. A
creates a pool, miners on A and B join it with a share each from their own wallets, both mine
pool blocks with `pool-mine`, and every pool block's coinbase pays exactly the PPLNS split of
the shares in the window below it; a third node that syncs shows the same pool, and every
chain validates."""

import hashlib
import json
import re

from framework import TempDir, main
from main_road import Node, log, set_section_keys, stop_all, wait_for, wait_same_tip


def address(prefix, payload):
    """The address text of a 20-byte payload: prefix, "1", payload and checksum in hex."""
    checksum = hashlib.sha256(hashlib.sha256(prefix.encode() + payload).digest()).digest()[:4]
    return prefix + "1" + (payload + checksum).hex()


def p2pkh(address_text):
    payload = bytes.fromhex(address_text.split("1", 1)[1][:40])
    return [0x76, 0xA9, 0x14] + list(payload) + [0x88, 0xAC]


# Nobody holds the key of this payload: the protocol's half of the price is burned here.
PROTOCOL_ADDRESS = address("rorv", hashlib.sha256(b"orvex pool road: nobody's key").digest()[:20])
SECTIONS = {
    "pools": {"enabled": "true", "activation_height": "1",
              "protocol_address": json.dumps(PROTOCOL_ADDRESS),
              "base_create_atoms": "100000000"},
    "features": {"pooled_mining_enabled": "true"},
}
COMMISSION_BPS = 500


class PoolNode(Node):
    """A node whose configuration switches pools on from block 1; other keys keep theirs."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, rpc=True, **kwargs)

    def write_config(self):
        super().write_config()
        set_section_keys(self.config, SECTIONS)

    def block(self, height):
        status, block = self.rpc_call("GET", f"/rpc/v1/chain/block/{height}")
        assert status == 200, (status, block)
        return block


def mine(node, blocks):
    out = node.ok("mine", str(blocks), timeout=600)
    found = re.findall(r"(?m)^mined height=(\d+) hash=([0-9a-f]{64})$", out)
    assert len(found) == blocks, out
    return int(found[-1][0]), found[-1][1]


def pool_mine(node, pool_id):
    out = node.ok("pool-mine", pool_id, "1", timeout=600)
    assert re.search(r"(?m)^pool share submitted txid=[0-9a-f]{64} nonce=\d+$", out), out
    found = re.findall(rf"(?m)^pooled mined height=(\d+) hash=([0-9a-f]{{64}}) pool_id={pool_id}$", out)
    assert len(found) == 1, out
    return int(found[0][0]), found[0][1]


def transactions_of(block):
    return block["transactions"] if "transactions" in block else block["block"]["transactions"]


def share_miner(tx, pool_id):
    """The miner of a pool share of `pool_id`, or None for any other transaction."""
    if tx["version"] != 0x4F525653 or len(tx["inputs"]) != 1 or tx["outputs"]:
        return None
    fields = bytes(tx["inputs"][0]["signature_script"]).decode().split("|")
    if fields[0] != "POOLSHARE1" or fields[1].strip().lower() != pool_id:
        return None
    return fields[2].strip()


def window_share_counts(node, pool_id, height, window=360):
    """The pool's shares per miner in the PPLNS window below `height`."""
    counts = {}
    for h in range(max(height - window, 1), height):
        for tx in transactions_of(node.block(h))[1:]:
            miner = share_miner(tx, pool_id)
            if miner:
                counts[miner] = counts.get(miner, 0) + 1
    return counts


def expected_payout(node, pool_id, manager, height, window=360):
    """The PPLNS outputs of a pool block at `height`, from the shares in the blocks below."""
    counts = window_share_counts(node, pool_id, height, window)
    coinbase = transactions_of(node.block(height))[0]
    reward = sum(out["value"] for out in coinbase["outputs"])
    commission = reward * COMMISSION_BPS // 10000
    distributed = reward - commission
    total = sum(counts.values())
    rows = sorted(counts.items())
    amounts = [distributed * c // total for _, c in rows]
    remainders = [distributed * c % total for _, c in rows]
    leftover = distributed - sum(amounts)
    for i in sorted(range(len(rows)), key=lambda i: (-remainders[i], rows[i][0])):
        if leftover == 0 or remainders[i] == 0:
            break
        amounts[i] += 1
        leftover -= 1
    outputs = [(commission, p2pkh(manager))] if commission else []
    outputs += [(amount, p2pkh(miner)) for (miner, _), amount in zip(rows, amounts) if amount]
    return counts, outputs


def check_pool_block(node, pool_id, manager, height):
    counts, outputs = expected_payout(node, pool_id, manager, height)
    coinbase = transactions_of(node.block(height))[0]
    script = bytes(coinbase["inputs"][0]["signature_script"])
    assert script.endswith(b"POOLBLOCK1|" + pool_id.encode()), script
    paid = [(out["value"], out["script_pubkey"]) for out in coinbase["outputs"]]
    assert paid == outputs, (paid, outputs)
    log(f"  block {height} pays {[v for v, _ in paid]} for window shares {sorted(counts.values())}")
    return counts


def test_two_wallets_mine_one_pool(args):
    with TempDir() as work:
        nodes = []
        try:
            a = PoolNode(args.orvd, args.source_dir, work, "a").start()
            nodes.append(a)
            b = PoolNode(args.orvd, args.source_dir, work, "b", [a.address]).start()
            nodes.append(b)
            a.ok("wallet-new")
            b.ok("wallet-new")
            manager = a.address_of_wallet()
            miner_b = b.address_of_wallet()

            tip = mine(a, 105)  # coinbase coins mature after 100 blocks
            wait_same_tip([a, b], tip, "B at A's tip")
            created = json.loads(a.ok("pool-create", "Road Pool", str(COMMISSION_BPS), "8"))
            pool_id = created["pool_id"]
            tip = mine(a, 1)
            wait_same_tip([a, b], tip, "B at the block that creates the pool")

            joined_a = json.loads(a.ok("pool-join", pool_id))
            joined_b = json.loads(b.ok("pool-join", pool_id))
            for joined, miner in ((joined_a, manager), (joined_b, miner_b)):
                assert joined["joined_by_share"] is True and joined["pool_id"] == pool_id, joined
                assert joined["miner_address"] == miner and joined["parent_height"] == tip[0], joined
            wait_for("B's share in A's mempool", lambda: joined_b["share_txid"] in a.mempool_txids())
            tip = mine(a, 1)  # a solo block confirms both shares
            wait_same_tip([a, b], tip, "B at the block with both shares")

            tip = pool_mine(a, pool_id)
            wait_same_tip([a, b], tip, "B at A's pool block")
            counts = check_pool_block(a, pool_id, manager, tip[0])
            assert counts == {manager: 1, miner_b: 1}, counts
            tip = pool_mine(b, pool_id)
            wait_same_tip([a, b], tip, "A at B's pool block")
            counts = check_pool_block(b, pool_id, manager, tip[0])
            assert counts == {manager: 2, miner_b: 1}, counts

            c = PoolNode(args.orvd, args.source_dir, work, "c", [a.address]).start()
            nodes.append(c)
            wait_same_tip([a, b, c], tip, "C synced to the pool blocks")
            info = a.ok("pool-info", pool_id)
            report = json.loads(info)
            assert report["pool"]["pool_id"] == pool_id and report["height"] == tip[0], info
            scores = {row["address"]: row["shares"] for row in report["scores"]}
            assert scores == {manager: 2, miner_b: 2}, scores  # B's pool-mine share is mined now
            assert b.ok("pool-info", pool_id) == info and c.ok("pool-info", pool_id) == info

            for node in (a, b, c):
                checked = node.orvd("validate")
                assert checked.code == 0, checked
                assert checked.out == f"OK height={tip[0]} bestblockhash={tip[1]}\n", checked
        finally:
            stop_all(nodes)


if __name__ == "__main__":
    main([test_two_wallets_mine_one_pool])
