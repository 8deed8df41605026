"""The commands that only read replay the committed chain with every check: a chain with signed
spends that a real node committed answers `balance` and `info` alike whether the data
directory's signature results are there or not, and a journal altered in one signature byte
is refused with the same answer either way."""

import glob
import os
import re

from framework import TempDir, main
from rpc_support import Regtest, RpcNode, mine_through_rpc
from rpc_support import orvd_on as orvd

SENDS = 12


def answers(args, net):
    """What `balance` and `info` print and exit with."""
    return [(r.code, r.out, r.err) for r in (orvd(args, net, "balance"), orvd(args, net, "info"))]


def without_results(args, net, results, run):
    """`run()` with the signature results file set aside, which is put back afterwards."""
    aside = results + ".aside"
    os.rename(results, aside)
    try:
        return run()
    finally:
        os.rename(aside, results)


def alter_one_signature_byte(journal):
    """Changes the last byte of the first signed input's script, keeping the line's length:
    a block that every commit's prefix of the journal holds."""
    with open(journal, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for at in range(len(lines)):
        # A signed input's script starts with the key's length, 33, as a u16.
        found = re.search(r'"signature_script":\[33,0,[0-9,]*?([0-9]+)\]', lines[at])
        if not found:
            continue
        digits = found.group(1)
        last = int(digits[-1])
        changed = digits[:-1] + str(last - 1 if last > 0 else 1)
        start, end = found.span(1)
        lines[at] = lines[at][:start] + changed + lines[at][end:]
        with open(journal, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        return
    raise AssertionError("no signed input in the journal")


def test_read_commands_answer_alike_with_and_without_the_signature_results(args):
    with TempDir() as work:
        net = Regtest(args, work, blocks=110)
        with RpcNode(args, net) as node:
            for _ in range(SENDS):
                r = orvd(args, net, "send", net.other, "0.1")
                assert r.code == 0, (r.out, r.err)
                mine_through_rpc(node, net.owner)
            node.stop()
        chain_dir = os.path.join(net.data_dir, "chain-v2")
        results = os.path.join(chain_dir, "signature-cache.bin")
        assert os.path.exists(results), os.listdir(chain_dir)

        warm = answers(args, net)
        assert all(code == 0 for code, _, _ in warm), warm
        assert re.search(r"\d", warm[0][1]), warm[0]
        cold = without_results(args, net, results, lambda: answers(args, net))
        assert cold == warm, (cold, warm)
        # Reading left the results as they were: warm again.
        assert answers(args, net) == warm

        (journal,) = glob.glob(os.path.join(chain_dir, "blocks-*.jsonl"))
        alter_one_signature_byte(journal)
        refused = answers(args, net)
        assert all(code != 0 for code, _, _ in refused), refused
        assert all(out == "" and err for _, out, err in refused), refused
        cold_refused = without_results(args, net, results, lambda: answers(args, net))
        assert cold_refused == refused, (cold_refused, refused)


if __name__ == "__main__":
    main([test_read_commands_answer_alike_with_and_without_the_signature_results])
