"""Directory enforcement on a sandboxed host with accounts made by the
shadow tools: the apply_dirs driver loads the host's configuration and
enforces every backup user's home and chroot home, as an import does."""

import os
import pathlib

import pytest
import qvsandbox

REPO = pathlib.Path(__file__).resolve().parents[2]


def driver_path() -> pathlib.Path:
    """The apply_dirs test driver of the build whose tool is under test."""
    if os.environ.get("QV_APPLY_DIRS"):
        return pathlib.Path(os.environ["QV_APPLY_DIRS"])
    if os.environ.get("QV_BINARY"):
        # <build>/cmd/qv_roradere/qv_roradere -> <build>/tests/tools/apply_dirs
        return pathlib.Path(os.environ["QV_BINARY"]).resolve().parents[2] / "tests" / "tools" / "apply_dirs"
    return REPO / "build" / "tests" / "tools" / "apply_dirs"


DRIVER = driver_path()

# alice: a member of the backup group with a home made by useradd; bob: the
# backup group as primary group, no home yet; dave: no backup user.
ACCOUNTS = """
groupadd -g 3000 bkusers
groupadd -g 3001 bkadmin
useradd -u 2001 -m -G bkusers alice
useradd -u 2002 -g bkusers bob
useradd -u 2003 -m dave
mkdir -p /home/alice/sub/deeper
echo data > /home/alice/sub/deeper/file
echo root > /home/alice/rootfile
chmod 600 /home/alice/rootfile
chmod 4755 /home/alice/sub/deeper/file
mkfifo /home/alice/fifo
"""


def config(groups='["bkusers"]', admins="[]", chroot=True) -> str:
    text = f"Groups = {groups}\nAdminGroups = {admins}\nExporterGroups = []\n"
    if chroot:
        text += 'ChrootRoot = "/srv/chroot/"\n'  # not made yet: ends in "/"
    text += "[HomePermissions]\nFiles = 0o660\nDirs = 0o770\n"
    if chroot:
        text += "[ChrootPerms]\nDirs = 0o750\n"
    return text


def set_config(h, cfg: str) -> None:
    h.write(qvsandbox.CONFIG_PATH, cfg)


def apply_dirs(h):
    """Runs the driver on the host's configuration, holding the lock as an
    import does."""
    r = h.run([str(DRIVER), "--config", qvsandbox.CONFIG_PATH, "--debug", "--lock"], timeout=120)
    assert b"apply_dirs: elapsed_ms=" in r.stderr, r.stderr.decode(errors="replace")
    return r


def tree(h, *roots) -> dict:
    """path -> (uid, gid, octal mode, type) of every entry under the roots,
    read inside the host without following links."""
    r = h.run(["find", *roots, "-printf", "%p %U %G %m %y\\n"], check=True)
    out = {}
    for line in r.stdout.decode().splitlines():
        p, uid, gid, mode, kind = line.rsplit(" ", 4)
        out[p] = (int(uid), int(gid), mode, kind)
    return out


def stat(h, path: str) -> tuple:
    """Owner, group and mode of the path itself, inside the host."""
    r = h.run(["stat", "-c", "%u %g %a", path], check=True)
    return tuple(r.stdout.decode().split())


@pytest.fixture
def accounts(host):
    host.sh(ACCOUNTS)
    return host


@pytest.mark.parametrize("admins, group", [("[]", None), ('["bkadmin", "bkusers"]', 3001)])
def test_backup_homes_are_owned_and_moded(accounts, admins, group):
    h = accounts
    set_config(h, config(admins=admins))
    dave_before = tree(h, "/home/dave")
    home_before = stat(h, "/home")
    r = apply_dirs(h)
    assert r.returncode == 0, r.stderr.decode()
    log = r.stderr.decode()
    assert "[DEBUG] conf.Config.applyDirs: Finished applying directory ownership/permissions.\n" in log

    for user, uid, own_gid, home in (("alice", 2001, 2001, "/home/alice"), ("bob", 2002, 3000, "/home/bob")):
        gid = group or own_gid
        entries = tree(h, home, "/srv/chroot" + home)
        assert home in entries and "/srv/chroot" + home in entries
        for p, (u, g, mode, kind) in entries.items():
            assert (u, g) == (uid, gid), p
            want = {"d": "750" if p.startswith("/srv/") else "770", "f": "660", "p": "644"}[kind]
            assert mode == want, p
        assert f"[DEBUG] conf.Config.applyDirs: Applying directories for user '{user}'.\n" in log
    # Above the homes nothing changes hands.
    # Made with the chroot directory mode (less the umask), root's.
    assert stat(h, "/srv/chroot") == ("0", "0", "750")
    assert stat(h, "/srv/chroot/home") == ("0", "0", "750")
    assert stat(h, "/home") == home_before
    assert tree(h, "/home/dave") == dave_before
    assert "'dave'" not in log


def test_unknown_admin_group_changes_nothing(accounts):
    h = accounts
    set_config(h, config(admins='["nosuchgrp"]'))
    before = tree(h, "/home", "/srv")
    r = apply_dirs(h)
    assert r.returncode == 1
    log = r.stderr.decode()
    assert ("[ERROR] conf.Config.applyDirs: Received error fetching admin group 'nosuchgrp': "
            "group: unknown group nosuchgrp\n") in log
    assert "apply_dirs: error: group: unknown group nosuchgrp\n" in log
    assert tree(h, "/home", "/srv") == before


def test_no_groups_configured_does_nothing(accounts):
    h = accounts
    set_config(h, config(groups="[]"))
    before = tree(h, "/home", "/root", "/srv")
    r = apply_dirs(h)
    assert r.returncode == 0, r.stderr.decode()
    assert ("[WARNING] conf.Config.applyDirs: No Groups, AdminGroups or ExportGroups are configured; "
            "no directories are enforced.\n") in r.stderr.decode()
    assert tree(h, "/home", "/root", "/srv") == before


def test_system_homes_are_refused(accounts):
    """A backup user whose home was set to /etc, and a system account put
    into the backup group: both skipped with an error; the others go on."""
    h = accounts
    h.sh("useradd -G bkusers carl && usermod -d /etc carl\n"
         "useradd -r -m -d /home/sysu -G bkusers sysu\n"
         "chmod 700 /home/sysu")
    sysu_uid = int(h.run(["id", "-u", "sysu"], check=True).stdout)
    assert sysu_uid < 1000
    set_config(h, config(chroot=False))
    etc_before = tree(h, "/etc")
    sysu_before = tree(h, "/home/sysu")
    r = apply_dirs(h)
    assert r.returncode == 1
    log = r.stderr.decode()
    carl = "refusing home '/etc' of user 'carl': '/etc' is not below a top-level directory"
    sysu = f"refusing home '/home/sysu' of user 'sysu': the user's UID {sysu_uid} is below UID_MIN 1000"
    assert f"[ERROR] conf.Config.applyDirs: Received error applying directories for user 'carl': {carl}\n" in log
    assert f"[ERROR] conf.Config.applyDirs: Received error applying directories for user 'sysu': {sysu}\n" in log
    assert f"apply_dirs: error: {carl}\n{sysu}\n" in log
    assert tree(h, "/etc") == etc_before
    assert tree(h, "/home/sysu") == sysu_before
    assert stat(h, "/home/alice/rootfile") == ("2001", "2001", "660")


def test_planted_links_are_not_followed(accounts):
    h = accounts
    h.sh("ln -s /etc/shadow /home/alice/shadow\n"
         "ln -s /etc /home/alice/etc\n"
         "chown -h alice:alice /home/alice/etc")
    set_config(h, config(chroot=False))
    shadow_before = stat(h, "/etc/shadow")
    etc_before = tree(h, "/etc")
    r = apply_dirs(h)
    assert r.returncode == 0, r.stderr.decode()
    assert stat(h, "/etc/shadow") == shadow_before
    assert tree(h, "/etc") == etc_before
    entries = tree(h, "/home/alice")
    assert entries["/home/alice/shadow"][:2] == (2001, 2001)
    assert entries["/home/alice/shadow"][3] == "l"


def test_home_replaced_by_a_link_is_not_followed(accounts):
    h = accounts
    h.sh("mv /home/alice /home/alice.old && ln -s /etc /home/alice")
    set_config(h, config(chroot=False))
    etc_before = tree(h, "/etc")
    r = apply_dirs(h)
    assert r.returncode == 1
    assert "apply_dirs: error: /home/alice is a symbolic link; not followed\n" in r.stderr.decode()
    assert tree(h, "/etc") == etc_before
    assert stat(h, "/home/bob") == ("2002", "3000", "770")
