"""`orv-rpc-miner` against a real `orvd node` with its embedded RPC server: five blocks mined
over RPC with the token from a file, accepted by the node, followed by a second node over
P2P and validated from genesis on both; a wrong token from the environment or the command
line ends the miner with the node's 401 and exit status 1. Against a stand-in server whose
work has always expired, the miner says why and asks again only after its refresh interval."""

import http.server
import json
import os
import queue
import re
import subprocess
import threading
import time

from framework import TempDir, main, output_lines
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

            # On the command line the token is taken, with a word on where it shows.
            run = run_miner(args, ["--rpc", f"http://127.0.0.1:{a.rpc_port}", "--token", wrong,
                                   "--address", "rorv1" + "0" * 48, "--once"])
            assert run.returncode == 1, (run.returncode, run.stdout, run.stderr)
            lines = run.stderr.splitlines()
            assert len(lines) == 2, lines
            assert lines[0] == ("warning: --token makes the RPC token visible in the process list; "
                                "--token-file or ORV_RPC_TOKEN is safer"), lines
            assert re.fullmatch(r'error: RPC HTTP 401: \{.*"error":"unauthorized".*\}', lines[1]), lines
            assert wrong not in run.stderr + run.stdout
        finally:
            a.stop()


class ExpiredWorkServer(http.server.ThreadingHTTPServer):
    """Answers the miner's status check as healthy and every template request with a job that
    expired a minute ago; counts the template requests."""

    daemon_threads = True

    def __init__(self):
        self.template_requests = 0
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), ExpiredWorkHandler)


class ExpiredWorkHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/rpc/v1/mining/status":
            body = {"ok": True, "template_available": True}
        elif self.path.startswith("/rpc/v1/mining/template-batch?"):
            with self.server.lock:
                self.server.template_requests += 1
            body = {"ok": True, "templates": [{
                "job_id": "stale", "mode": "solo", "payout_label": "x", "height": 7,
                "expires_at_unix": int(time.time()) - 60,
                "header_prefix_hex": "00" * 76, "target_hex": "00" * 32}]}
        else:
            self.send_error(404)
            return
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *_):
        pass


def test_work_expired_on_arrival_is_asked_for_again_after_the_refresh_interval(args):
    server = ExpiredWorkServer()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORV_RPC_")}
    env["ORV_RPC_TOKEN"] = "expired-work-token-0123456789abcdef"
    miner = subprocess.Popen(
        [miner_path(args), "--rpc", f"http://127.0.0.1:{server.server_address[1]}",
         "--address", "rorv1" + "0" * 48, "--refresh-secs", "2"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    try:
        lines = output_lines(miner.stderr)
        said = []
        warning = re.compile(
            r"warning: the RPC mining template expired on arrival \(expires_at_unix=\d+, local time "
            r"\d+, 2s needed to mine and submit\); check that this machine's clock agrees with the "
            r"node's; asking for new work in 2s")
        deadline = time.monotonic() + PATIENCE
        while len(said) < 3:
            try:
                line = lines.get(timeout=max(deadline - time.monotonic(), 0.1))
            except queue.Empty:
                raise AssertionError(f"gave up waiting for the third warning (had {said})")
            assert line is not None, ("the miner ended", miner.wait(), said)
            assert warning.fullmatch(line), line
            said.append(line)
    finally:
        miner.kill()
        miner.wait()
        server.shutdown()
        server.server_close()
    # Whatever else the miner said before it was stopped, then the end of its output.
    while (line := lines.get(timeout=PATIENCE)) is not None:
        assert warning.fullmatch(line), line
        said.append(line)
    # One request per warning, and at most one more the miner was making as it was stopped.
    with server.lock:
        asked = server.template_requests
    assert len(said) <= asked <= len(said) + 1, (asked, len(said))


if __name__ == "__main__":
    main([test_mines_five_blocks_that_a_follower_accepts,
          test_a_wrong_token_ends_the_miner_with_the_nodes_401,
          test_work_expired_on_arrival_is_asked_for_again_after_the_refresh_interval])
