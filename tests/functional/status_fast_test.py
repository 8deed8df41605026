"""`orvd status-fast` before and after the data directory is initialized."""

import json
import os
import re

from framework import TempDir, copy_config, main, run_orvd


def test_status_fast_shapes(args):
    with TempDir() as work:
        data_dir = os.path.join(work, "data")
        path = copy_config(args.source_dir, work, edit=lambda t: re.sub(
            r'(?m)^data_dir = ".*"$', f'data_dir = "{data_dir}"', t))
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "xdg"))

        def status_fast():
            r = run_orvd(args.orvd, ["--config", path, "status-fast"], cwd=work, env=env)
            assert r.code == 0, r.err
            assert r.out.endswith("}\n"), r.out
            assert r.out.startswith('{\n  "chain_file": '), r.out
            return json.loads(r.out)

        fresh = status_fast()
        assert fresh["ok"] is False, fresh
        assert fresh["storage_engine"] == "uninitialized", fresh
        assert fresh["data_dir"] == data_dir, fresh
        assert fresh["fast_pointer_file"] == os.path.join(data_dir, "chain-v2", "CURRENT.json")
        assert "hf120_protocol_epoch_2_unchanged" not in fresh, fresh

        init = run_orvd(args.orvd, ["--config", path, "init"], cwd=work, env=env)
        assert init.code == 0, init.err
        best = re.search(r"bestblockhash: ([0-9a-f]{64})", init.out).group(1)

        full = status_fast()
        assert full["ok"] is True, full
        assert full["height"] == 0 and full["next_height"] == 1, full
        assert full["tip_hash"] == best, full
        assert full["status_source"] == "fast-chain-engine-metadata", full
        assert full["fast_storage_exists"] is True, full
        # Another process owns nothing here: this command runs outside any node.
        assert full["hf123_single_canonical_owner"] is False, full
        assert sum(1 for k in full if re.match(r"hf\d+_", k)) == 30, full


if __name__ == "__main__":
    main([test_status_fast_shapes])
