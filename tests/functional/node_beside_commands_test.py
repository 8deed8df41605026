"""A running `orvd node` and the commands run beside it on its data directory: what `send`
commits while the node runs stays in the node's mempool until a block takes it, and the data
directory has one node at a time."""

import re

from framework import TempDir, main
from rpc_support import PATIENCE, Regtest, RpcNode, mine_through_rpc
from rpc_support import orvd_on as orvd

ROUNDS = 20


def confirmed_height(node, txid):
    found = node.get("/rpc/v1/chain/tx/" + txid)
    return found["height"] if found.get("status") == "confirmed" else None


def test_sent_transactions_enter_the_next_rpc_mined_blocks(args):
    with TempDir() as work:
        # Ten mature coinbases: every send finds a confirmed coin even while the one before it
        # waits for its block.
        net = Regtest(args, work, blocks=110)
        with RpcNode(args, net) as node:
            sent = []  # (txid, height of the block mined right after the send)
            for _ in range(ROUNDS):
                r = orvd(args, net, "send", net.other, "0.1")
                assert r.code == 0, (r.out, r.err)
                m = re.match(r"txid: ([0-9a-f]{64})\n", r.out)
                assert m, r.out
                sent.append((m.group(1), mine_through_rpc(node, net.owner)))
            # The last transaction's "next block".
            mine_through_rpc(node, net.owner)

            txids = [txid for txid, _ in sent]
            # A transaction the node dropped would be built again from the same coins.
            assert len(set(txids)) == ROUNDS, txids
            late = []
            for txid, height in sent:
                got = confirmed_height(node, txid)
                assert got in (height, height + 1), (txid, height, got, node.seen)
                if got != height:
                    late.append(txid)
            node.stop()
        # Each pair of rounds is strictly ordered (the send's commit before the template), so
        # the node has every transaction by the time it builds the block right after it.
        assert not late, late


def test_one_node_per_data_directory(args):
    with TempDir() as work:
        net = Regtest(args, work)
        with RpcNode(args, net) as node:
            second = orvd(args, net, "node")
            assert second.code == 1 and second.out == "", (second.out, second.err)
            assert re.fullmatch(
                rf"error: another node is running on data directory \S+: pid {node.proc.pid}, "
                r"started \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC; stop it before starting another "
                r"node there\n", second.err), second.err
            # Commands that are not nodes share the directory with it.
            balance = orvd(args, net, "balance")
            assert balance.code == 0 and balance.out.startswith("spendable: "), (
                balance.out, balance.err)
            assert node.get("/rpc/v1/status")["height"] == 3

            # A node that was killed holds nothing any more.
            node.proc.kill()
            node.proc.wait(timeout=PATIENCE)
        with RpcNode(args, net) as again:
            assert again.get("/rpc/v1/status")["height"] == 3
            again.stop()


if __name__ == "__main__":
    main([test_sent_transactions_enter_the_next_rpc_mined_blocks,
          test_one_node_per_data_directory])
