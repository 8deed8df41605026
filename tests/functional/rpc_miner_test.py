"""`orv-rpc-miner` against a real `orvd node` with its embedded RPC server: five blocks mined
over RPC with the token from a file, accepted by the node, followed by a second node over
P2P and validated from genesis on both; a wrong token from the environment ends the miner
with the node's 401 and exit status 1."""

import os
import re
import subprocess

from framework import TempDir, main
from main_road import PATIENCE, Node, wait_for, wait_same_tip

FOUND = re.compile(r"(?m)^Found candidate: height #(\d+) nonce=(\d+) hash=([0-9a-f]{64}) worker_hashes=\d+$")
SUBMITTED = re.compile(r'(?m)^Submit response: \{.*"accepted":true,.*"hash":"([0-9a-f]{64})",.*"height":(\d+),')


def miner_path(args):
    return os.path.join(os.path.dirname(args.orvd), "orv-rpc-miner")


def run_miner(args, words, env_extra=None, cwd=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORV_RPC_")}
    env.update(env_extra or {})
    return subprocess.run([miner_path(args)] + words, capture_output=True, text=True,
                          timeout=PATIENCE * 2, env=env, cwd=cwd)


def test_mines_five_blocks_that_a_follower_accepts(args):
    with TempDir() as work:
        a = Node(args.orvd, args.source_dir, work, "a", rpc=True).start()
        b = Node(args.orvd, args.source_dir, work, "b", [a.address]).start()
        try:
            wait_for("A to count B as a peer", lambda: b.address in set(a.peer_book()["peers"]))
            address = re.search(r"rorv1[0-9a-f]{48}", a.ok("wallet-new")).group(0)
            start_height, _ = a.tip()

            run = run_miner(args, ["--rpc", f"http://127.0.0.1:{a.rpc_port}/", "--token-file",
                                   a.token_file, "--address", address, "--workers", "2",
                                   "--max-rounds", "5"])
            assert run.returncode == 0, (run.returncode, run.stdout, run.stderr)
            lines = run.stdout.splitlines()
            assert lines[:4] == [
                "ORV RPC Miner v1.8.6", f"RPC: 127.0.0.1:{a.rpc_port}",
                "Mode: solo | workers=2 batch=2 refresh=20s",
                "Reference CPU worker. Stock Bitcoin Stratum/AxeOS devices require a separate ORV "
                "adapter."], lines
            assert lines[-1] == "Maximum rounds reached.", lines
            assert run.stdout.count("Block accepted.") == 5, run.stdout
            found = FOUND.findall(run.stdout)
            submitted = SUBMITTED.findall(run.stdout)
            heights = list(range(start_height + 1, start_height + 6))
            assert [int(h) for h, _, _ in found] == heights, run.stdout
            assert [int(h) for _, h in submitted] == heights, run.stdout
            # The digest the worker found is the block the node connected.
            assert [x for _, _, x in found] == [x for x, _ in submitted], run.stdout
            assert run.stderr == "", run.stderr

            tip = (heights[-1], submitted[-1][0])
            assert a.tip() == tip, (a.tip(), tip)
            wait_same_tip([a, b], tip, "B to follow the blocks mined over RPC")
        finally:
            for node in (a, b):
                if node.running():
                    node.stop()
        for node in (a, b):
            checked = node.orvd("validate")
            assert (checked.code, checked.out) == (
                0, f"OK height={tip[0]} bestblockhash={tip[1]}\n"), (node.name, checked)


def test_a_wrong_token_ends_the_miner_with_the_nodes_401(args):
    with TempDir() as work:
        a = Node(args.orvd, args.source_dir, work, "a", rpc=True).start()
        try:
            wrong = "not-the-node-token-0123456789abcdef"
            run = run_miner(args, ["--address", "rorv1" + "0" * 48, "--once"],
                            {"ORV_RPC_URL": f"http://127.0.0.1:{a.rpc_port}", "ORV_RPC_TOKEN": wrong})
            assert run.returncode == 1, (run.returncode, run.stdout, run.stderr)
            assert re.fullmatch(r'error: RPC HTTP 401: \{.*"error":"unauthorized".*\}\n',
                                run.stderr), run.stderr
            assert wrong not in run.stderr + run.stdout
            assert "Round #" not in run.stdout, run.stdout

            # A token on the command line is refused before anything is sent.
            run = run_miner(args, ["--token", wrong, "--address", "x"])
            assert run.returncode == 1 and wrong not in run.stderr, run.stderr
            assert run.stderr.startswith("error: --token is not accepted"), run.stderr
        finally:
            a.stop()


if __name__ == "__main__":
    main([test_mines_five_blocks_that_a_follower_accepts,
          test_a_wrong_token_ends_the_miner_with_the_nodes_401])
