"""A block whose nonce the OpenCL scan kernel found is accepted by the node library and by
`orvd validate` on the committed data directory."""

import os
import re
import subprocess
import sys

from framework import TempDir, main, regtest_data_dir, run_orvd, run_regtest_fixture


def test_gpu_mined_block_validates(args):
    with TempDir() as work:
        path, _, env = regtest_data_dir(args.source_dir, work, p2p=False)
        address, _ = run_regtest_fixture(args.orvd, path, env, 3)
        fixture = os.path.join(os.path.dirname(os.path.abspath(args.orvd)), "orv-gpu-mine-fixture")
        made = subprocess.run([fixture, path, address], capture_output=True, text=True, env=env,
                              cwd=os.path.dirname(os.path.dirname(path)), timeout=300)
        if made.returncode == 77:
            print(made.stderr.strip())
            sys.exit(77)
        assert made.returncode == 0, made.stderr
        mined = re.fullmatch(r"mined height=4 hash=([0-9a-f]{64}) nonce=(\d+)\n", made.stdout)
        assert mined, made.stdout

        checked = run_orvd(args.orvd, ["--config", path, "validate"], cwd=os.path.dirname(path),
                           env=env, timeout=120)
        assert checked.code == 0, checked.err
        assert checked.out == f"OK height=4 bestblockhash={mined.group(1)}\n", checked.out


if __name__ == "__main__":
    main([test_gpu_mined_block_validates])
