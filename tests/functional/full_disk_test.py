"""A node whose disk stops taking data: `orvd node` with its embedded RPC server, the size of
the files it may write cut down under it (RLIMIT_FSIZE, which needs no root and fails a write
as a full disk does), a mined block that cannot be stored, and the same block once the disk
takes data again."""

import os
import re
import resource
import signal
import subprocess
import time

from framework import TempDir, main, output_lines, run_orvd
from rpc_support import PATIENCE, Regtest, RpcClient, solve


class FillableNode(RpcClient):
    """`orvd node` whose writes fail with "File too large" while `fill` is in force; its
    standard error is read as it comes (a file would be cut short by the limit too), so that
    a node with many failures never blocks on it."""

    def __init__(self, args, net):
        self.port = int(net.rpc_bind.rsplit(":", 1)[1])
        # Ignored in the node, a write past the limit fails with EFBIG instead of ending it.
        self.proc = subprocess.Popen([args.orvd, "--config", net.path, "node"], cwd=net.work,
                                     env=net.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True,
                                     preexec_fn=lambda: signal.signal(signal.SIGXFSZ, signal.SIG_IGN))
        self.lines = output_lines(self.proc.stdout)
        self.err_lines = output_lines(self.proc.stderr)
        self.err = []
        self.seen = []
        self.wait_line(r"^p2p status height=\d+ ")

    def wait_line(self, pattern):
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            line = self.lines.get(timeout=PATIENCE)
            assert line is not None, (self.seen, self.stderr())
            self.seen.append(line)
            if re.search(pattern, line):
                return line
        raise AssertionError(f"no line matching {pattern!r} in {self.seen}")

    def fill(self, full):
        _, hard = resource.prlimit(self.proc.pid, resource.RLIMIT_FSIZE)
        resource.prlimit(self.proc.pid, resource.RLIMIT_FSIZE, (16 if full else hard, hard))

    def stderr(self):
        while not self.err_lines.empty():
            line = self.err_lines.get()
            if line is not None:
                self.err.append(line)
        return "\n".join(self.err)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=PATIENCE)
        while (line := self.err_lines.get(timeout=PATIENCE)) is not None:
            self.err.append(line)
        assert code == 0, (code, self.stderr())
        return self.stderr()


def test_a_block_that_cannot_be_stored_is_reported_and_taken_once_the_disk_has_room(args):
    with TempDir() as work:
        net = Regtest(args, work)
        node_id = os.path.join(net.data_dir, "node_id")
        if os.path.exists(node_id):
            os.remove(node_id)
        node = FillableNode(args, net)
        try:
            # Created at start-up, before any session needed it.
            with open(node_id, encoding="utf-8") as f:
                assert re.fullmatch(r"[0-9a-f]{32}", f.read()), "node_id"

            job = node.get(f"/rpc/v1/mining/template?address={net.owner}")
            nonce, block_hash = solve(job)
            node.fill(True)
            status, answer = node.post("/rpc/v1/mining/submit-block", [job["job_id"], nonce])
            assert status == 500 and answer["error"] == "internal_error", (status, answer)
            detail = answer["detail"]
            assert detail.startswith(f"block {block_hash} is valid but was not committed; retry: "), detail
            assert f" {net.data_dir}{os.sep}" in detail and detail.endswith("File too large"), detail

            line = node.wait_line(r"^p2p status height=3 .* commit_failed=")
            failure = line.split(" commit_failed=", 1)[1]
            assert net.data_dir in failure and failure.endswith("File too large"), line
            assert node.get("/rpc/v1/status")["height"] == 3

            # Room again: the same solution is taken, and the status says nothing more.
            node.fill(False)
            status, answer = node.post("/rpc/v1/mining/submit-block", [job["job_id"], nonce])
            assert status == 200 and answer["accepted"] and answer["hash"] == block_hash, (status, answer)
            node.wait_line(rf"^p2p status height=4 tip={block_hash} mempool=\d+ peers=\d+ active=\d+$")
        finally:
            err = node.stop()
        assert "warning: chain commit failed, nothing new is stored: " in err, err
        assert "File too large" in err, err

        checked = run_orvd(args.orvd, ["--config", net.path, "validate"], cwd=work, env=net.env)
        assert checked.out == f"OK height=4 bestblockhash={block_hash}\n", (checked.out, checked.err)


if __name__ == "__main__":
    main([test_a_block_that_cannot_be_stored_is_reported_and_taken_once_the_disk_has_room])
