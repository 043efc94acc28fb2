"""The invoking user and its rights: accounts made inside the host, the tool
started with their real uid (setuid root, as installed)."""

import pytest

import qvsandbox

CONFIG = "/etc/qv_roradere/config.ini"
GOOD = 'Groups = ["bkusers"]\nAdminGroups = ["bkadmin"]\nExporterGroups = ["bkexport"]\n'
LOG = "/var/log/qv_roradere/qv_roradere.log"
REFUSAL = b"You are not in one of the authorized groups for this operation. Exiting.\n"
OP = {"create": "opCreate", "delete": "opDelete", "chpass": "opChpass", "list": "opList", "sync": "opSync",
      "export": "opExport"}


@pytest.fixture
def site(host):
    host.write(CONFIG, GOOD)
    host.sh("groupadd bkusers && groupadd bkadmin && groupadd bkexport && "
            "useradd -m -G bkexport exporter && useradd -m -G bkadmin admin && useradd -m -G users outsider && "
            "useradd -m -G bkusers bk1")
    return host


def run(host, cmd, user):
    # No user name is given and standard input is empty, so a command that
    # is allowed stops at its first prompt at the latest; nothing changes.
    return host.qv([cmd], user=user, input=b"")


def assert_refused(host, r, cmd, user):
    assert r.returncode == 32, (cmd, user, r.stdout, r.stderr)
    assert r.stdout == REFUSAL
    assert r.stderr == b"ERROR: permission denied\n"
    assert f"{OP[cmd]}: User '{user}' does not have {cmd} permissions." in host.read(LOG).decode()


def assert_allowed(r, cmd, user):
    assert r.returncode != 32, (cmd, user, r.stdout, r.stderr)
    assert REFUSAL not in r.stdout
    assert b"permission denied" not in r.stderr


@pytest.mark.parametrize("user,allowed", [
    ("exporter", {"list", "sync", "export"}),
    ("admin", {"create", "delete", "chpass", "list", "sync"}),
    ("outsider", set()),
    ("root", set(OP)),
])
def test_rights_by_group(site, user, allowed):
    for cmd in OP:
        r = run(site, cmd, None if user == "root" else user)
        if cmd in allowed:
            assert_allowed(r, cmd, user)
        else:
            assert_refused(site, r, cmd, user)


def test_root_is_allowed_with_empty_group_lists(host):
    host.write(CONFIG, 'Groups = ["bkusers"]\nAdminGroups = []\nExporterGroups = []\n')
    host.sh("groupadd bkusers")
    for cmd in ("list", "export"):
        assert host.qv([cmd]).returncode == 0
    r = host.qv(["create"], input=b"")
    assert_allowed(r, "create", "root")


def test_refused_export_prints_no_account_set(site):
    r = site.qv(["export"], user="admin")
    assert_refused(site, r, "export", "admin")
    assert b"Users" not in r.stdout
    assert site.qv(["export"], user="exporter").stdout.startswith(b"{")


def field(host, path, name, idx):
    for line in host.read(path).decode().splitlines():
        f = line.split(":")
        if f[0] == name:
            return f[idx]
    raise KeyError(name)


def test_groups_count_only_through_the_group_file(site):
    # The process holds bkexport as a supplementary group, but /etc/group no
    # longer lists the user in it: the group does not count.
    export_gid = field(site, "/etc/group", "bkexport", 2)
    site.sh("gpasswd -d exporter bkexport >/dev/null")
    uid, gid = field(site, "/etc/passwd", "exporter", 2), field(site, "/etc/passwd", "exporter", 3)
    argv = ["setpriv", "--reuid", uid, "--regid", gid, "--groups", export_gid, "--", qvsandbox.TOOL_PATH]
    probe = site.run(argv[:-1] + ["id", "-G"])
    assert export_gid in probe.stdout.decode().split()
    assert_refused(site, site.run(argv + ["list"]), "list", "exporter")
    # Membership through the primary group id alone counts.
    site.sh("useradd -m -g bkexport primaryonly")
    assert site.qv(["list"], user="primaryonly").returncode == 0


def test_primary_group_missing_from_group_file(site):
    site.sh("useradd -m ghost && sed -i '/^ghost:/d' /etc/group /etc/gshadow")
    gid = field(site, "/etc/passwd", "ghost", 3)
    for cmd in ("list", "export", "create"):
        r = site.qv([cmd], user="ghost")
        assert (r.returncode, r.stdout, r.stderr) == (1, b"", f"ERROR: group: unknown groupid {gid}\n".encode())
    assert "main: Received error retrieving current user: group: unknown groupid" in site.read(LOG).decode()
    assert site.qv(["-v"], user="ghost").returncode == 0
    assert site.qv(["-V"], user="ghost").returncode == 0
