"""The command line of the installed tool: exit statuses, help, version
output, environment variables and the choice of the configuration file."""

import re

import pytest

CONFIG = "/etc/qv_roradere/config.ini"
GOOD = 'Groups = ["bkusers"]\nAdminGroups = ["bkadmin"]\nExporterGroups = ["bkexport"]\n'
LOG = "/var/log/qv_roradere/qv_roradere.log"
NO_COMMAND = b"ERROR: please specify a command: create, delete, chpass or list\n"
DEBUG_EXIT = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n\n(.*\[0x[0-9a-f]+\]\n)+", re.S)


def short_version(host):
    r = host.qv(["-v"])
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_version_output_needs_no_configuration(host):
    assert not host.exists(CONFIG)
    short = short_version(host)
    assert re.fullmatch(rb"\S+\n", short)
    for argv in (["-v", "-V"], ["-V", "--version"], ["--version", "list"]):
        r = host.qv(argv)
        assert (r.returncode, r.stdout, r.stderr) == (0, short, b""), argv
    r = host.qv(["-V"])
    assert r.returncode == 0 and r.stderr == b""
    assert r.stdout.startswith(short + b"\n====\nSource Control: git\n")
    assert re.search(rb"\nBuild Time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000 UTC\nBuild Host: .*\n\n$", r.stdout)
    # No logging was set up for it.
    assert not host.exists(LOG)


@pytest.mark.parametrize("argv,env,err", [
    (["--bogus"], {}, b"ERROR: unknown option '--bogus'\n"),
    (["frobnicate"], {}, b"ERROR: unknown command 'frobnicate'; please specify one of: create, delete, chpass, list\n"),
    (["create", "-u"], {}, b"ERROR: option '-u, --user' needs a value\n"),
    (["--debug", "--local", "list"], {}, b"ERROR: unknown option '--local'\n"),
    (["list"], {"VAZEDAR_LOCAL": "maybe"}, b"ERROR: invalid boolean value 'maybe' in VAZEDAR_LOCAL\n"),
    (["-v"], {"VAZEDAR_LOCAL": "maybe"}, b"ERROR: invalid boolean value 'maybe' in VAZEDAR_LOCAL\n"),
    (["export"], {"VAZEDAR_DEBUG": "yes"}, b"ERROR: invalid boolean value 'yes' in VAZEDAR_DEBUG\n"),
])
def test_command_line_errors_exit_3_before_logging(host, argv, env, err):
    host.write(CONFIG, GOOD)
    r = host.qv(argv, env=env)
    assert (r.returncode, r.stdout, r.stderr) == (3, b"", err)
    assert not host.exists(LOG)


def test_help_leaves_hidden_items_out_and_they_still_work(host):
    r = host.qv(["--help"])
    assert r.returncode == 0 and r.stderr == b""
    out = r.stdout.decode()
    assert out.endswith("\n")
    for shown in ("--version", "--detail", "--help", "create", "delete", "chpass", "list"):
        assert shown in out
    for hidden in ("--debug", "sync", "export", "--local", "--all"):
        assert hidden not in out
    r = host.qv(["create", "-h"])
    assert r.returncode == 0
    assert "--user" in r.stdout.decode() and "--passwd" in r.stdout.decode()
    assert "--local" not in r.stdout.decode()
    # Hidden options and commands are accepted all the same.
    host.write(CONFIG, GOOD)
    assert host.qv(["--debug", "list", "--all"]).returncode == 0
    assert host.qv(["export"]).returncode == 0


def test_missing_command_is_reported_after_the_configuration(host):
    r = host.qv([])
    assert r.returncode == 16 and r.stderr.startswith(b"ERROR: ")
    host.write(CONFIG, GOOD)
    r = host.qv([])
    assert (r.returncode, r.stdout, r.stderr) == (2, b"", NO_COMMAND)
    host.write(CONFIG, "this is { no configuration")
    assert host.qv([]).returncode == 16


def test_debug_error_exit_has_stack_trace_and_status_2(host):
    host.write(CONFIG, GOOD)
    for env in ({"VAZEDAR_DEBUG": ""}, {"VAZEDAR_DEBUG": "true"}):
        r = host.qv([], env=env)
        assert r.returncode == 2
        m = DEBUG_EXIT.match(r.stderr)
        assert m, r.stderr
        assert m.group(1) == b"please specify a command: create, delete, chpass or list"
        assert b"ERROR: " not in r.stderr
    # A command-line error never takes the debug exit.
    r = host.qv(["--debug", "--bogus"])
    assert (r.returncode, r.stderr) == (3, b"ERROR: unknown option '--bogus'\n")


def test_debug_log_dumps_arguments_without_password(host):
    host.write(CONFIG, GOOD)
    r = host.qv(["list", "--simple"], env={"VAZEDAR_DEBUG": "", "VAZEDAR_PASSWD": "TopSecret-Pw1"})
    assert r.returncode == 0, r.stderr
    log = host.read(LOG).decode()
    assert "main: Quorvel User Sync version " in log
    assert "main: Quorvel User Sync version (extended):\n" in log
    assert "main: Initialized with args:\n" in log
    assert "Passwd (optional string): set" in log
    assert "main: Initialized with subcommand: list" in log
    assert "main: Done." in log
    assert "TopSecret" not in log
    # Without debug only the info line is written.
    host.sh(f"rm {LOG}")
    assert host.qv(["list"], env={"VAZEDAR_DEBUG": "0"}).returncode == 0
    log = host.read(LOG).decode()
    assert "main: Quorvel User Sync version " in log
    assert "Initialized with args" not in log


def test_configuration_path_from_environment_is_for_root_only(host):
    host.write("/etc/other.toml", GOOD)
    host.sh("useradd -m plain")
    # Root: VAZEDAR_CFG names the file; set but empty is the empty path.
    assert host.qv([], env={"VAZEDAR_CFG": "/etc/other.toml"}).stderr == NO_COMMAND
    assert host.qv([], env={"VAZEDAR_CFG": ""}).returncode == 16
    assert host.qv([]).returncode == 16
    # Anyone else always reads the default file.
    assert host.qv([], user="plain", env={"VAZEDAR_CFG": "/etc/other.toml"}).returncode == 16
    host.write(CONFIG, GOOD)
    r = host.qv([], user="plain", env={"VAZEDAR_CFG": "/nonexistent.toml"})
    assert r.stderr == NO_COMMAND
