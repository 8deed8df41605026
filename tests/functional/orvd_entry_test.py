"""The daemon's entry: configuration selection, the help text and the error line."""

import os

from framework import TempDir, copy_config, main, run_orvd


def test_help_with_default_config(args):
    with TempDir() as work:
        copy_config(args.source_dir, work)
        for argv in ([], ["help"], ["--help", "x"], ["--config"]):
            r = run_orvd(args.orvd, argv, cwd=work)
            assert r.code == 0, (argv, r.err)
            lines = r.out.split("\n")
            assert lines[0] == "ORV Rure v1.8.6", r.out
            assert lines[1] == "Usage: orvd --config config/regtest.toml <command>", r.out
            assert lines[2].startswith("Commands: init, info, "), r.out
            assert r.err == ""


def test_missing_config_file(args):
    with TempDir() as work:
        r = run_orvd(args.orvd, ["help"], cwd=work)
        assert r.code == 1
        assert r.out == ""
        assert r.err == "error: failed to read config/regtest.toml: No such file or directory\n", r.err


def test_unknown_command_and_option_order(args):
    with TempDir() as work:
        path = copy_config(args.source_dir, work)
        r = run_orvd(args.orvd, ["Init", "--config", path], cwd=work)
        assert r.code == 1 and r.err == "error: unknown command Init\n", r.err
        r = run_orvd(args.orvd, ["--config", path, "--config", path, "x"], cwd=work)
        assert r.code == 1 and r.err == "error: unknown command --config\n", r.err


def test_broken_config_is_reported_before_any_command(args):
    with TempDir() as work:
        path = os.path.join(work, "broken.toml")
        with open(path, "w") as f:
            f.write("# nothing but a comment\n")
        r = run_orvd(args.orvd, ["--config", path, "help"], cwd=work)
        assert r.code == 1 and r.out == ""
        assert r.err.startswith("error: ") and "missing field `network`" in r.err, r.err


if __name__ == "__main__":
    main([test_help_with_default_config, test_missing_config_file,
          test_unknown_command_and_option_order, test_broken_config_is_reported_before_any_command])
