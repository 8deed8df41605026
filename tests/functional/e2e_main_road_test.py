"""The main road between real processes: three regtest nodes on loopback mine, send, relay
and mine over RPC, survive being killed while a miner commits, and shrug off a bad peer.
Each step prints what it waited for and how long; the summary lists every step's time."""

import hashlib
import json
import os
import random
import re
import socket
import time

from main_road import (PATIENCE, Node, assert_tx_checks_can_fail, log, run_road, timed, tx_block,
                       tx_kept, wait_for, wait_same_tip)

MINED = re.compile(r"(?m)^mined height=(\d+) hash=([0-9a-f]{64})$")


class Network:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.nodes = []
        self.mined = {}  # height -> hash of every block a miner reported committed
        self.accepted_txids = set()  # every transaction a node reported accepted

    def node(self, name, bootnodes=(), rpc=False):
        node = Node(self.args.orvd, self.args.source_dir, self.work, name, bootnodes, rpc)
        self.nodes.append(node)
        return node

    def record_mined(self, out):
        found = [(int(h), x) for h, x in MINED.findall(out)]
        for height, block in found:
            self.mined[height] = block
        return found


def step1_three_nodes_follow_a_miner(net):
    """B and C dial A, C also dials B; `orvd mine 110` on A's directory while A runs."""
    a = net.node("a", rpc=True).start()
    b = net.node("b", [a.address], rpc=True).start()
    c = net.node("c", [a.address, b.address]).start()
    net.a, net.b, net.c = a, b, c
    wait_for("A to count B and C as peers", lambda: {b.address, c.address} <= set(a.peer_book()["peers"]))

    mine = timed("`orvd mine 110` on A's directory", lambda: a.orvd("mine", "110", timeout=600))
    assert mine.code == 0, mine
    found = net.record_mined(mine.out)
    assert [h for h, _ in found] == list(range(1, 111)), mine.out
    tip = (110, found[-1][1])
    assert a.tip() == tip
    wait_same_tip([a, b, c], tip, "B and C to reach A's tip 110")


def outbox_records(node):
    """The records of the node's outbox file, which a send creates and nothing removes: a
    missing file is a fault, not an empty outbox."""
    with open(os.path.join(node.data_dir, "wallet-pending-txs.json"), encoding="utf-8") as f:
        return json.load(f)["txs"]


def mine_on(net, node, blocks):
    """`orvd mine` against a running node's directory; its committed blocks, recorded."""
    r = timed(f"`orvd mine {blocks}` on {node.name.upper()}'s directory",
              lambda: node.orvd("mine", str(blocks), timeout=600))
    assert r.code == 0, r
    found = net.record_mined(r.out)
    assert len(found) == blocks, r
    return found


def step2_send_confirm_and_retire(net):
    """12.5 ORV from A's wallet to B's address, confirmed by a block mined on C."""
    a, b, c = net.a, net.b, net.c
    b_address = re.fullmatch(r"(?s).*?(rorv1[0-9a-f]{48}).*", b.ok("wallet-new")).group(1)
    sent = timed("`orvd send` on A", lambda: a.orvd("send", b_address, "12.5"))
    assert sent.code == 0, sent
    txid = re.match(r"txid: ([0-9a-f]{64})\n", sent.out).group(1)
    net.accepted_txids.add(txid)
    [record] = [r for r in outbox_records(a) if r["txid"] == txid]
    assert record["confirmations_required"] == 2, record
    for node in (a, b, c):
        wait_for(f"the transaction in {node.name.upper()}'s mempool", lambda n=node: txid in n.mempool_txids())

    [(height, block)] = mine_on(net, c, 1)
    assert height == 111, height
    wait_same_tip([a, b, c], (111, block), "every node at C's block 111")
    for node in (a, b):
        assert tx_block(node, txid) == block, (node.name, "not in C's block 111")
    for node in (a, b, c):
        assert txid not in node.mempool_txids(), node.name
    balance = b.ok("balance")
    assert balance.startswith("spendable: 12.5 ORV\n"), balance
    assert any(r["txid"] == txid for r in outbox_records(a)), "retired after one confirmation"

    [(height, block)] = mine_on(net, c, 1)
    wait_same_tip([a, b, c], (112, block), "every node at C's block 112")
    wait_for("A's outbox record to retire after 2 confirmations",
             lambda: all(r["txid"] != txid for r in outbox_records(a)))


def grind(template):
    """The first nonce whose header meets the template's target, and the block hash: the
    double SHA-256 of the 80-byte header, compared to the target read reversed as a
    big-endian number; the hash is written in digest order."""
    prefix = bytes.fromhex(template["header_prefix_hex"])
    assert len(prefix) == template["nonce_offset"] == 76, template
    target = int(template["target_hex"], 16)
    for nonce in range(1 << 32):
        header = prefix + nonce.to_bytes(4, "little")
        digest = hashlib.sha256(hashlib.sha256(header).digest()).digest()
        if int.from_bytes(digest[::-1], "big") <= target:
            return nonce, digest.hex()
    raise AssertionError("no nonce meets the target")


def rpc_mine_one(net, node, address, count=4):
    """Takes a template batch from `node`'s RPC server, grinds the first and submits it;
    the accepted block's height and hash."""
    status, batch = node.rpc_call("GET", f"/rpc/v1/mining/template-batch?address={address}&count={count}")
    assert status == 200 and batch["ok"] and batch["count"] == count, (status, batch)
    template = batch["templates"][0]
    assert len({t["job_id"] for t in batch["templates"]}) == count, batch
    nonce, block_hash = grind(template)
    status, answer = node.rpc_call("POST", "/rpc/v1/mining/submit-block",
                                   {"job_id": template["job_id"], "nonce": nonce})
    assert status == 200 and answer.get("ok"), (status, answer)
    assert answer["accepted"] and answer["hash"] == block_hash, (answer, block_hash)
    net.mined[template["height"]] = block_hash
    return template["height"], block_hash


def step4_rpc_mining(net):
    """A miner of our own against B's RPC server: every node follows its block."""
    a, b, c = net.a, net.b, net.c
    address = b.address_of_wallet()
    before = b.tip()
    height, block = timed("template batch, grind and submit on B", lambda: rpc_mine_one(net, b, address))
    assert height == before[0] + 1, (height, before)
    assert b.tip() == (height, block)
    wait_same_tip([a, b, c], (height, block), f"every node at B's RPC-mined block {height}")


def chain_holds_block(node, height, block_hash):
    status, body = node.rpc_call("GET", f"/rpc/v1/chain/block/{height}")
    return status == 200 and body["hash"] == block_hash


KILLS = 20


def step5_kill_a_while_mining(net):
    """SIGKILL A at a random moment while `orvd mine` commits on its directory, 20 times."""
    a, b, c = net.a, net.b, net.c
    seed = int.from_bytes(os.urandom(4), "little")
    log(f"  random seed {seed}")
    rng = random.Random(seed)
    b_address = b.address_of_wallet()
    for round_ in range(1, KILLS + 1):
        sent = a.orvd("send", b_address, "1")
        assert sent.code == 0, sent
        net.accepted_txids.add(re.match(r"txid: ([0-9a-f]{64})\n", sent.out).group(1))
        miner = a.popen("mine", "3")
        # The random moment: after 0, 1 or 2 committed blocks and a little more.
        early, wait_blocks = "", rng.randrange(3)
        while len(MINED.findall(early)) < wait_blocks:
            line = miner.stdout.readline()
            if not line:
                break
            early += line
        delay = rng.uniform(0, 0.15)
        time.sleep(delay)  # not a wait for anything: the random part of the moment
        a.kill()
        out, err = miner.communicate(timeout=600)
        out = early + out
        assert miner.returncode == 0, (out, err)
        found = net.record_mined(out)
        assert len(found) == 3, out

        checked = a.orvd("validate")
        assert checked.code == 0, checked
        height, tip = max(net.mined.items())
        assert checked.out == f"OK height={height} bestblockhash={tip}\n", (checked, height, tip)
        a.start()
        wait_same_tip([a, b, c], (height, tip),
                      f"round {round_} (killed {delay * 1000:3.0f} ms after block {wait_blocks}): "
                      f"A back and every node at {height}")
    for height, block in sorted(net.mined.items()):
        assert chain_holds_block(a, height, block), (height, block)
    assert_tx_checks_can_fail(a)
    for txid in net.accepted_txids:
        assert tx_kept(a, txid), txid


BAD_PEER_HOST = "127.0.0.9"


class BadPeer:
    """One connection of a misbehaving peer: what it sends and whether the node closed it."""

    def __init__(self, node):
        self.node = node
        # From a loopback address of its own: an honest node's later connection may reuse the
        # ephemeral port, and its record must not read as a trace of this peer.
        self.sock = socket.create_connection(("127.0.0.1", node.port), timeout=PATIENCE,
                                             source_address=(BAD_PEER_HOST, 0))
        self.own_address = "%s:%d" % self.sock.getsockname()[:2]
        self.received = b""

    def send(self, data):
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # dropped while we were still talking

    def send_messages(self, messages):
        self.send(b"".join(json.dumps(m).encode() + b"\n" for m in messages))

    def dropped(self):
        """Reads until the node closes the connection (it must, within the deadline)."""
        try:
            while True:
                data = self.sock.recv(1 << 16)
                if not data:
                    break
                self.received += data
        except ConnectionResetError:
            pass
        finally:
            self.sock.close()
        return True

    def rejects(self):
        lines = [json.loads(line) for line in self.received.splitlines() if line.strip()]
        return [m["reason"] for m in lines if m.get("type") == "reject"]


PRIVATE = ["10.20.30.40:19444", "192.168.77.7:19444", "172.20.1.1:19444", "100.64.3.3:19444"]
FAR_FUTURE = 2 ** 63


def bad_version(listen_addr):
    return {"type": "version", "protocol": 1, "network": "regtest", "magic": "0x4f525652",
            "user_agent": "/bad/", "height": 4000000000, "tip_hash": "ff" * 32, "work": "ff",
            "genesis_hash": "00" * 32, "listen_addr": listen_addr, "node_id": "bad-peer",
            "role": "node", "miner_address": ""}


def far_future_records():
    return [{"node_id": f"bad-peer-{i}", "observed_addr": address, "listen_addr": address,
             "height": 4000000000, "tip_hash": "ee" * 32, "user_agent": "/bad/", "role": "node",
             "miner_address": "", "last_seen_unix": FAR_FUTURE}
            for i, address in enumerate(PRIVATE + ["8.8.4.4:19444"])]


def peer_files_text(node):
    text = ""
    for name in ("peers.json", "peer-registry.json"):
        try:
            with open(os.path.join(node.data_dir, name), encoding="utf-8") as f:
                text += f.read()
        except FileNotFoundError:
            pass
    return text


def step7_bad_peer(net):
    """Oversized frames, garbage lines, far-future peer records and private addresses."""
    a, b, c = net.a, net.b, net.c
    max_bytes = 33554432  # p2p.max_message_bytes of the shipped regtest configuration
    seen = set()
    for node in (a, b):
        peer = BadPeer(node)
        seen.add(peer.own_address)
        peer.send(b"{" + b" " * max_bytes + b"}\n")
        wait_for(f"{node.name.upper()} to drop an oversized frame", peer.dropped)

        peer = BadPeer(node)
        seen.add(peer.own_address)
        peer.send(b"\x00\xffnot a message at all\n" * 3)
        wait_for(f"{node.name.upper()} to drop garbage lines", peer.dropped)

        # Addresses and peer records from a peer that never said who it is, then messages that
        # each break a rule: the node scores every one and drops the peer at its limit.
        peer = BadPeer(node)
        seen.add(peer.own_address)
        peer.send_messages([{"type": "addr", "addrs": PRIVATE + ["8.8.4.4:19444"]},
                            {"type": "peer_list", "peers": far_future_records()}])
        # Exactly the messages that reach max_peer_errors (20 with the two above): a close with
        # bytes still unread resets the connection, and a reset may discard the last rejects
        # before this side has read them.
        peer.send_messages([bad_version(PRIVATE[i % len(PRIVATE)]) for i in range(18)])
        wait_for(f"{node.name.upper()} to score and drop a peer breaking rules", peer.dropped)
        rejects = peer.rejects()
        assert rejects[:2] == ["peer addresses before version"] * 2, rejects
        assert rejects[2:] == ["unsupported protocol 1"] * 18, rejects

    # What each node's peer files must name: an honest peer, so that an absence below is
    # read from files that are there.
    honest = {a: b.address, b: a.address, c: a.address}
    for node in (a, b, c):
        assert node.running(), node.name
        text = peer_files_text(node)
        assert honest[node] in text, (node.name, honest[node], text)
        for address in PRIVATE + ["8.8.4.4:19444"] + sorted(seen):
            assert address not in text, (node.name, address, text)
        assert "bad-peer" not in text, (node.name, text)
    # The network still works: a block mined on A reaches every node.
    [(height, block)] = mine_on(net, a, 1)
    wait_same_tip([a, b, c], (height, block), f"every node at A's block {height} after the bad peer")


def step3_fresh_node_catches_up(net):
    """D starts empty once the chain is at least 150 long and reaches the same tip."""
    a, b, c = net.a, net.b, net.c
    height, tip = a.tip()
    if height < 150:
        [(height, tip)] = mine_on(net, a, 150 - height)[-1:]
        wait_same_tip([a, b, c], (height, tip), f"every node at {height}")
    d = net.node("d", [a.address])
    net.d = d
    d.start()
    wait_same_tip([d], (height, tip), f"empty D to catch up to height {height}")
    wait_same_tip([a, b, c, d], (height, tip), "all four nodes on one tip")


def step6_partition_and_reorganisation(net):
    """C alone mines a heavier chain than A; once C dials A again, every node moves to it and
    the transaction of A's abandoned blocks is kept."""
    a, b, c, d = net.a, net.b, net.c, net.d
    c.cut_off()
    base = c.tip()

    sent = a.orvd("send", b.address_of_wallet(), "2")
    assert sent.code == 0, sent
    txid = re.match(r"txid: ([0-9a-f]{64})\n", sent.out).group(1)
    net.accepted_txids.add(txid)
    a_side = mine_on(net, a, 5)
    wait_same_tip([a, b, d], (base[0] + 5, a_side[-1][1]), "A, B and D on A's five blocks")
    assert tx_block(a, txid) in {block for _, block in a_side}, "not confirmed in A's blocks"
    c_side = mine_on(net, c, 7)
    assert c.tip() == (base[0] + 7, c_side[-1][1])
    for height, block in a_side:
        del net.mined[height]  # to be abandoned
    for height, block in c_side:
        net.mined[height] = block

    c.stop()
    c.max_inbound = 16
    c.start(bootnodes=[a.address])
    tip = (base[0] + 7, c_side[-1][1])
    wait_same_tip([a, b, c, d], tip, f"every node on C's heavier chain at {tip[0]}")
    wait_for("A's abandoned transaction back in its mempool or confirmed again",
             lambda: tx_kept(a, txid))


def closing_checks(net):
    """Every block a miner reported committed (less the abandoned ones) and every accepted
    transaction are still there after all of it; every chain validates."""
    for node in (net.a, net.b):
        for height, block in sorted(net.mined.items()):
            assert chain_holds_block(node, height, block), (node.name, height, block)
        assert_tx_checks_can_fail(node)
        for txid in net.accepted_txids:
            assert tx_kept(node, txid), (node.name, txid)


STEPS = [
    ("step 1: three nodes follow `orvd mine 110` on A", step1_three_nodes_follow_a_miner),
    ("step 2: send 12.5 from A to B, confirmed on C", step2_send_confirm_and_retire),
    ("step 4: RPC mining on B", step4_rpc_mining),
    ("step 5: SIGKILL A while `orvd mine` commits, 20 times", step5_kill_a_while_mining),
    ("step 7: a bad peer is scored and dropped and leaves no address", step7_bad_peer),
    ("step 3: a fresh node D catches up", step3_fresh_node_catches_up),
    ("step 6: partition and reorganisation", step6_partition_and_reorganisation),
    ("closing checks: nothing committed or accepted lost", closing_checks),
]


if __name__ == "__main__":
    run_road(Network, STEPS)
