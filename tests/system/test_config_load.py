"""Loading /etc/qv_roradere/config.ini (and the superuser's VAZEDAR_CFG) on a
sandboxed host: a good file lets the command run, every kind of bad file ends
the run with status 16 and a message on standard error, and only the
superuser may point the tool at another file.
"""

import pathlib

import pytest

CFG = "/etc/qv_roradere/config.ini"
BAD_CONFIG = 16
# Statuses of a run that got past loading: the command worked, or failed on
# its own (never a command-line, user-lookup, logging or config failure).
LOADED = (0, 128)
REPO = pathlib.Path(__file__).resolve().parents[2]

GOOD = 'Groups = ["sftpbk"]\nAdminGroups = ["bkadmin"]\nExporterGroups = ["bkexport"]\n'


def keygen(host, path, passphrase=""):
    host.sh(f"mkdir -p $(dirname {path}); ssh-keygen -q -t ed25519 -C '' -N '{passphrase}' -f {path}")


def with_peer(key_path):
    """The good configuration plus one peer that logs in with `key_path`."""
    return (GOOD + f'[DefaultAuth]\nAuthKeys = ["{key_path}"]\n'
            '[[RemoteHost]]\nAddress = "backup2.example.net"\n')


@pytest.fixture
def h(host):
    host.sh("groupadd sftpbk; groupadd bkadmin; groupadd bkexport; useradd -m -G bkexport exporter")
    return host


def stderr(r):
    return r.stderr.decode(errors="replace")


def test_good_toml_config_loads(h):
    keygen(h, "/etc/qv_roradere/id_ed25519")
    h.write(CFG, with_peer("/etc/qv_roradere/id_ed25519"))
    r = h.qv(["list", "--simple"])
    assert r.returncode in LOADED, stderr(r)


def test_the_shipped_toml_example_loads_with_its_key(h):
    example = (REPO / "packaging" / "examples" / "config.toml").read_text()
    keygen(h, "/etc/qv_roradere/id_ed25519")
    h.write(CFG, example)
    r = h.qv(["list", "--simple"])
    assert r.returncode in LOADED, stderr(r)


@pytest.mark.parametrize("name,setup,content,message", [
    ("missing file", None, None, f"ERROR: open {CFG}: No such file or directory\n"),
    ("json under .ini", None, '{"groups": ["backup"]}', "ERROR: unable to determine config syntax\n"),
    ("unbalanced regular expression", None, GOOD + 'ValidUname = "^(bk"\n',
     "ERROR: unable to determine config syntax\n"),
    ("no groups", None, 'AdminGroups = ["bkadmin"]\n',
     "ERROR: Key: 'Config.Groups' Error:Field validation for 'Groups' failed on the 'required' tag\n"),
    ("bad peer address", None, GOOD + '[DefaultAuth]\n[[RemoteHost]]\nAddress = "-backup2"\n',
     "Key: 'Config.Hosts[0].Addr' Error:Field validation for 'Addr' failed on the 'hostname_rfc1123|ip|fqdn' tag"),
    ("missing key file", None, with_peer("/root/.ssh/nope"),
     "Key: 'Config.Auth.AuthKeys[0]' Error:Field validation for 'AuthKeys[0]' failed on the 'file' tag"),
    ("passphrase-protected key", ("/root/enc", "secret"), with_peer("/root/enc"),
     "ERROR: parse key file /root/enc: the private key is passphrase-protected\n"),
    ("malformed key", ("/root/bad", None), with_peer("/root/bad"),
     "ERROR: parse key file /root/bad: not an unencrypted private key in a known format\n"),
])
def test_bad_config_exits_16(h, name, setup, content, message):
    if setup:
        path, passphrase = setup
        if passphrase is None:
            h.write(path, "not a key\n", mode=0o600)
        else:
            keygen(h, path, passphrase)
    if content is not None:
        h.write(CFG, content)
    # A passphrase prompt would wait for input: the time limit catches it.
    r = h.qv(["list", "--simple"], timeout=60)
    assert r.returncode == BAD_CONFIG, (name, r.returncode, stderr(r))
    assert message in stderr(r), stderr(r)
    assert r.stdout == b""


def test_superuser_cfg_variable_selects_another_file(h):
    h.write(CFG, "this is not a configuration [")
    h.write("/root/alt.json", '{"groups": ["sftpbk"], "admin_groups": ["bkadmin"]}')
    r = h.qv(["list", "--simple"], env={"VAZEDAR_CFG": "/root/alt.json"})
    assert r.returncode in LOADED, stderr(r)
    # Set but empty names no file at all, not the default.
    h.write(CFG, GOOD)
    r = h.qv(["list", "--simple"], env={"VAZEDAR_CFG": ""})
    assert r.returncode == BAD_CONFIG
    assert "ERROR: empty path\n" in stderr(r)


def test_other_users_cfg_variable_is_ignored(h):
    h.write("/home/exporter/mine.toml", GOOD, owner="exporter")
    # The default file is broken: a non-root caller cannot steer around it.
    h.write(CFG, "{")
    r = h.qv(["list", "--simple"], user="exporter", env={"VAZEDAR_CFG": "/home/exporter/mine.toml"})
    assert r.returncode == BAD_CONFIG, stderr(r)
    # The default file is good: the caller's broken choice changes nothing.
    h.write(CFG, GOOD)
    h.write("/home/exporter/bad.toml", "{", owner="exporter")
    r = h.qv(["list", "--simple"], user="exporter", env={"VAZEDAR_CFG": "/home/exporter/bad.toml"})
    assert r.returncode in LOADED, stderr(r)
