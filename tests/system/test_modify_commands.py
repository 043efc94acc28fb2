"""The create, delete and chpass commands of the installed tool on sandboxed
hosts: the accounts the real shadow tools make, the owners and modes of the
home and chroot trees, statuses and texts, failing tools (put first in the
search path of a run by root), and callers that try to steer what root runs
or touches."""

import os
import re
import stat
import warnings

import pytest

import qvsandbox

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # checks a stored hash against a password

CONFIG = "/etc/qv_roradere/config.ini"
LOG = "/var/log/qv_roradere/qv_roradere.log"
BASE = ('Groups = ["bkusers", "bkextra"]\nAdminGroups = ["bkadmin"]\nExporterGroups = ["bkexport"]\n'
        'UserShell = "/bin/sh"\nGECOS = "Backup user,Room 7"\n')
FAKEBIN = "/root/fakebin"
GEN_LINE = re.compile(rb"^Generated password for 'bob' \(save this, it will not be retrievable later!\):\n"
                      rb"([A-Za-z0-9]{16})\n")


def config(chroot="/srv/chroot/", extra=""):
    # A chroot root that does not exist yet is written with a final "/".
    return BASE + (f'ChrootRoot = "{chroot}"\n' if chroot is not None else "") + extra


@pytest.fixture
def site(host):
    host.write(CONFIG, config())
    host.sh("groupadd bkusers && groupadd bkextra && groupadd bkadmin && groupadd bkexport && "
            "useradd -m -G bkadmin admin && "
            # What useradd copies into every new home: a file, a directory
            # with a file, and links to a file and a directory outside.
            "mkdir -p /etc/skel/docs && echo note > /etc/skel/docs/readme && chmod 0604 /etc/skel/docs/readme && "
            "echo secret > /etc/qvsecret && chmod 0640 /etc/qvsecret && mkdir -m 0700 /etc/qvdir && "
            "ln -s /etc/qvsecret /etc/skel/to-file && ln -s /etc/qvdir /etc/skel/to-dir")
    return host


def owner_mode(host, path, follow=False):
    st = host.hostpath(path).stat() if follow else host.hostpath(path).lstat()
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


def ids(host, path, name, idx=(2, 3)):
    for line in host.read(path).decode().splitlines():
        f = line.split(":")
        if f[0] == name:
            return tuple(int(f[i]) for i in idx) if isinstance(idx, tuple) else f[idx]
    return None


def shadow_hash(host, name):
    return ids(host, "/etc/shadow", name, 1)


def accounts(host):
    return {p: host.read(p) for p in ("/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow")}


def fake_tool(host, name, script):
    """A tool of that name first in the search path FAKEBIN."""
    host.write(f"{FAKEBIN}/{name}", "#!/bin/sh\n" + script + "\n", mode=0o755)


def root_env(**kw):
    env = {"PATH": f"{FAKEBIN}:/usr/sbin:/usr/bin:/sbin:/bin"}
    env.update(kw)
    return env


def tree_modes(host, root):
    """Relative path -> (uid, gid, mode) of every entry below root, links not followed."""
    out = {}
    base = host.hostpath(root)
    for d, dirs, files in os.walk(base):
        for n in dirs + files:
            p = os.path.join(d, n)
            st = os.lstat(p)
            out[os.path.relpath(p, base)] = (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), stat.S_IFMT(st.st_mode))
    return out


@pytest.mark.parametrize("caller,chroot", [
    (None, "/srv/chroot"),
    ("admin", "/srv/chroot"),
    (None, "/srv/chroot/"),
    ("admin", "/srv/chroot//"),
])
def test_create_makes_the_account_and_its_trees(site, caller, chroot):
    site.write(CONFIG, config(chroot))
    # An ancestor of the chroot root, and the root itself when it exists
    # already, that are not yet as a chroot needs them.
    site.sh("chown 1:1 /srv && chmod 0775 /srv")
    if not chroot.endswith("/"):
        site.sh(f"mkdir -m 0777 {chroot} && chown 5:5 {chroot}")
    r = site.qv(["create", "--local", "-u", "alice", "--passwd=Alice-Pw-1"], user=caller)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"User 'alice' created successfully.\n", b"")

    uid, gid = ids(site, "/etc/passwd", "alice")
    line = [x for x in site.read("/etc/passwd").decode().splitlines() if x.startswith("alice:")][0]
    assert line == f"alice:x:{uid}:{gid}:Backup user,Room 7:/home/alice:/bin/sh"
    for g in ("bkusers", "bkextra"):
        assert "alice" in ids(site, "/etc/group", g, 3).split(",")
    h = shadow_hash(site, "alice")
    assert crypt.crypt("Alice-Pw-1", h) == h

    admin_gid = int(ids(site, "/etc/group", "bkadmin", 2))
    assert owner_mode(site, "/home/alice") == (uid, admin_gid, 0o770)
    tree = tree_modes(site, "/home/alice")
    assert tree["docs"][:3] == (uid, admin_gid, 0o770)
    assert tree["docs/readme"][:3] == (uid, admin_gid, 0o660)
    assert tree[".profile"][:3] == (uid, admin_gid, 0o660)
    # Links: their own owner changes, their targets never.
    for link in ("to-file", "to-dir"):
        assert tree[link][0:2] == (uid, admin_gid) and tree[link][3] == stat.S_IFLNK
    assert owner_mode(site, "/etc/qvsecret") == (0, 0, 0o640)
    assert owner_mode(site, "/etc/qvdir") == (0, 0, 0o700)

    assert owner_mode(site, "/srv/chroot") == (0, 0, 0o555)
    assert owner_mode(site, "/srv/chroot/home") == (0, 0, 0o751)
    assert owner_mode(site, "/srv/chroot/home/alice") == (uid, admin_gid, 0o770)
    assert owner_mode(site, "/srv") == (0, 0, 0o755)

    log = site.read(LOG).decode()
    assert (f"User '{caller or 'root'}' created user 'alice' ({uid}:{gid}, Home: '/home/alice', "
            f"Chroot Home: '/srv/chroot/home/alice', generated password: false)") in log
    assert "Alice-Pw-1" not in log


def test_create_without_admin_groups_or_chroot(site):
    site.write(CONFIG, 'Groups = ["bkusers"]\n')
    r = site.qv(["create", "--local", "-u", "carl", "--passwd=Carl-Pw-1"])
    assert r.returncode == 0, r.stderr
    uid, gid = ids(site, "/etc/passwd", "carl")
    # The home belongs to the user's own primary group; no chroot tree.
    assert owner_mode(site, "/home/carl") == (uid, gid, 0o770)
    assert not site.exists("/srv/chroot")
    assert "Chroot Home: '', generated password: false)" in site.read(LOG).decode()
    assert ids(site, "/etc/group", "bkusers", 3) == "carl"
    # No backup groups at all: useradd gets an empty group list.
    site.write(CONFIG, "Groups = []\n")
    r = site.qv(["create", "--local", "-u", "cora", "--passwd=Cora-Pw-1"])
    assert r.returncode == 0, r.stderr
    assert ids(site, "/etc/group", "bkusers", 3) == "carl"


def test_generated_password_is_shown_once_and_works(site):
    r = site.qv(["create", "--local", "-u", "bob", "--passwd="], env={"VAZEDAR_DEBUG": ""})
    assert r.returncode == 0, r.stderr
    m = GEN_LINE.match(r.stdout)
    assert m, r.stdout
    pw = m.group(1)
    assert r.stdout[m.end():] == b"User 'bob' created successfully.\n"
    h = shadow_hash(site, "bob")
    assert crypt.crypt(pw.decode(), h) == h
    # chpass generates a new one, shown before the success line.
    r = site.qv(["chpass", "--local", "-u", "bob"], env={"VAZEDAR_PASSWD": "", "VAZEDAR_DEBUG": ""})
    assert r.returncode == 0, r.stderr
    m2 = GEN_LINE.match(r.stdout)
    assert m2 and r.stdout[m2.end():] == b"Password for user 'bob' changed successfully.\n", r.stdout
    h = shadow_hash(site, "bob")
    assert crypt.crypt(m2.group(1).decode(), h) == h
    # Neither password reaches the log, not even with debug output on.
    log = site.read(LOG)
    assert pw not in log and m2.group(1) not in log
    assert b"generated password: true" in log


def test_given_password_prints_no_password(site):
    site.sh("useradd -m -G bkusers bk1")
    r = site.qv(["chpass", "--local", "-u", "bk1", "--passwd=Given-Pw-9"])
    assert (r.returncode, r.stdout, r.stderr) == (0, b"Password for user 'bk1' changed successfully.\n", b"")
    h = shadow_hash(site, "bk1")
    assert crypt.crypt("Given-Pw-9", h) == h
    uid, gid = ids(site, "/etc/passwd", "bk1")
    assert f"User 'root' changed password for user 'bk1' ({uid}:{gid})." in site.read(LOG).decode()


TOOL_FAILURES = [
    # (script, status, exit shown in the log, error text)
    ("echo out-text; echo err-text >&2; exit 7", 135, "7", "exit status 7"),
    ("exit 127", 255, "127", "exit status 127"),
    ("kill -9 $$", 255, "-1", "killed by signal 9 (Killed)"),
]


@pytest.mark.parametrize("script,status,shown,text", TOOL_FAILURES)
def test_useradd_failure_ends_with_its_status(site, script, status, shown, text):
    fake_tool(site, "useradd", script)
    before = accounts(site)
    r = site.qv(["create", "--local", "-u", "carol", "--passwd=Carol-Pw-1"], env=root_env())
    assert (r.returncode, r.stdout, r.stderr) == (status, b"", f"ERROR: {text}\n".encode())
    assert accounts(site) == before
    log = site.read(LOG).decode()
    out, err = ("out-text\n", "err-text\n") if "out-text" in script else ("", "")
    assert (f"opCreate: Received error creating user 'carol' with exit {shown}: {text}\n"
            f"STDOUT:\n{out}\nSTDERR:\n{err}") in log


def test_chpasswd_failure_leaves_the_account_without_password(site):
    # The fake records what it was given: the password only on standard
    # input, as one line without a line break, no arguments.
    fake_tool(site, "chpasswd", "cat > /root/chpasswd.in; echo \"$#\" > /root/chpasswd.argc; exit 3")
    r = site.qv(["create", "--local", "-u", "carol", "--passwd=Carol-Pw-1"], env=root_env())
    assert (r.returncode, r.stdout, r.stderr) == (131, b"", b"ERROR: exit status 3\n")
    assert site.read("/root/chpasswd.in") == b"carol:Carol-Pw-1"
    assert site.read("/root/chpasswd.argc") == b"0\n"
    assert shadow_hash(site, "carol") in ("!", "*", "!*")
    assert ("opCreate: Received error setting password for user 'carol' with exit 3: exit status 3"
            in site.read(LOG).decode())
    # A second create stops at the existing account; chpass repairs it.
    r = site.qv(["create", "--local", "-u", "carol", "--passwd=Carol-Pw-1"])
    assert (r.returncode, r.stdout, r.stderr) == (128, b"user already exists\n", b"")
    r = site.qv(["chpass", "--local", "-u", "carol", "--passwd=Carol-Pw-2"])
    assert r.returncode == 0, r.stderr
    h = shadow_hash(site, "carol")
    assert crypt.crypt("Carol-Pw-2", h) == h


def test_chpass_failure_keeps_the_old_password(site):
    site.sh("useradd -m -G bkusers bk1 && echo bk1:Old-Pw-1 | chpasswd")
    before = shadow_hash(site, "bk1")
    fake_tool(site, "chpasswd", "echo nope >&2; exit 1")
    r = site.qv(["chpass", "--local", "-u", "bk1", "--passwd=New-Pw-1"], env=root_env())
    assert (r.returncode, r.stdout, r.stderr) == (129, b"", b"ERROR: exit status 1\n")
    assert shadow_hash(site, "bk1") == before
    assert ("opChpass: Received error setting password for user 'bk1' with exit 1: exit status 1\n"
            "STDOUT:\n\nSTDERR:\nnope\n") in site.read(LOG).decode()


def test_create_never_hands_over_another_accounts_home(site):
    # useradd takes an existing directory as the new home without a word.
    site.sh("useradd -m -d /home/shared other && echo x > /home/shared/f && chown other /home/shared/f")
    before = tree_modes(site, "/home/shared")
    owner = owner_mode(site, "/home/shared")
    r = site.qv(["create", "--local", "-u", "shared", "--passwd=Shared-Pw-1"])
    assert (r.returncode, r.stdout) == (128, b"")
    assert r.stderr.startswith(b"ERROR: refusing home '/home/shared' of user 'shared': "), r.stderr
    assert tree_modes(site, "/home/shared") == before
    assert owner_mode(site, "/home/shared") == owner


def test_chroot_root_through_a_link_is_refused(site):
    site.write(CONFIG, config("/srv/jail/"))
    site.sh("mkdir /root/outside && ln -s /root/outside /srv/jail")
    r = site.qv(["create", "--local", "-u", "bob", "--passwd="])
    assert r.returncode == 128
    # The password is shown before the chroot work, so it is not lost.
    m = GEN_LINE.match(r.stdout)
    assert m and r.stdout[m.end():] == b"", r.stdout
    assert r.stderr == b"ERROR: open /srv/jail: Not a directory\n"
    assert "opCreate: Received error ensuring existing chroot root '/srv/jail': open /srv/jail: Not a directory" \
        in site.read(LOG).decode()
    assert os.listdir(site.hostpath("/root/outside")) == []
    # The account stays, its home prepared.
    uid, _ = ids(site, "/etc/passwd", "bob")
    assert owner_mode(site, "/home/bob")[0] == uid


@pytest.mark.parametrize("argv,env,status,stdout,stderr", [
    # An existing account, backup user or not.
    (["-u", "daemon", "--passwd=x"], {}, 128, b"user already exists\n", b""),
    (["-u", "admin", "--passwd=x"], {}, 128, b"user already exists\n", b""),
    # The naming policy (an unanchored search unless anchored).
    (["-u", "alice", "--passwd=x"], {"policy": "^bk"}, 128, b"",
     b"ERROR: invalid username; does not match naming policy\n"),
    # A given password with a line break.
    (["-u", "alice"], {"VAZEDAR_PASSWD": "two\nlines"}, 128, b"", b"ERROR: the given password contains a line break\n"),
    (["-u", "alice"], {"VAZEDAR_PASSWD": "cr\rhere"}, 128, b"", b"ERROR: the given password contains a line break\n"),
])
def test_create_refused_before_anything_changes(site, argv, env, status, stdout, stderr):
    if "policy" in env:
        site.write(CONFIG, config(extra=f'ValidUname = "{env.pop("policy")}"\n'))
    before = accounts(site)
    r = site.qv(["create", "--local", *argv], env=env)
    assert (r.returncode, r.stdout, r.stderr) == (status, stdout, stderr)
    assert accounts(site) == before
    assert not site.exists("/home/alice") and not site.exists("/srv/chroot")


def test_naming_policy_without_anchors_matches_anywhere(site):
    site.write(CONFIG, config(extra='ValidUname = "bk"\n'))
    r = site.qv(["create", "--local", "-u", "xbkx", "--passwd=Pw-1"])
    assert r.returncode == 0, r.stderr
    r = site.qv(["create", "--local", "-u", "alice", "--passwd=Pw-1"])
    assert r.returncode == 128
    assert "opCreate: The username 'alice' does not match specified regex 'bk'." in site.read(LOG).decode()


@pytest.mark.parametrize("pwgen,text", [
    ("Letters = false\nNumbers = false\n", "empty character set/no character sets selected"),
    ("Numbers = true\nCountUpper = 1\n",
     "the selected minimum requirements are not possible with selected/enabled charsets"),
    ("Letters = true\nMinLength = 20\nMaxLength = 10\n",
     "the max password length is shorter than the minimum password length"),
    ('Numbers = true\nDisabledCharSet = "0123456789"\nMinLength = 4\nMaxLength = 4\n', None),
])
def test_generator_that_cannot_make_a_password_changes_nothing(site, pwgen, text):
    site.write(CONFIG, config(extra="[PasswdGen]\n" + pwgen))
    site.sh("useradd -m -G bkusers bk1 && echo bk1:Old-Pw-1 | chpasswd")
    before = accounts(site)
    for cmd, op, user in (("create", "opCreate", "alice"), ("chpass", "opChpass", "bk1")):
        r = site.qv([cmd, "--local", "-u", user, "--passwd="], timeout=30)
        assert r.returncode == 128, (cmd, r.stdout, r.stderr)
        assert r.stdout == b""
        if text:
            assert r.stderr == f"ERROR: {text}\n".encode()
        assert r.stderr.startswith(b"ERROR: ")
        assert f"{op}: Received error generating password: " in site.read(LOG).decode()
    assert accounts(site) == before
    assert not site.exists("/home/alice")


def made(site, name, passwd="Made-Pw-1"):
    r = site.qv(["create", "--local", "-u", name, f"--passwd={passwd}"])
    assert r.returncode == 0, r.stderr
    return ids(site, "/etc/passwd", name)


@pytest.mark.parametrize("opts,home_gone,chroot_gone", [
    ([], True, False),
    (["--purge"], True, True),
    (["--no-delete"], False, False),
    (["--no-delete", "--purge"], False, True),
])
def test_delete(site, opts, home_gone, chroot_gone):
    uid, gid = made(site, "alice")
    site.sh("echo data > /srv/chroot/home/alice/backup && chown alice /srv/chroot/home/alice/backup")
    home_before = tree_modes(site, "/home/alice")
    r = site.qv(["delete", "--local", "-u", "alice", *opts], user="admin")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"User 'alice' deleted successfully.\n", b"")
    assert ids(site, "/etc/passwd", "alice") is None
    assert site.exists("/home/alice") != home_gone
    if not home_gone:
        # --no-delete: the home tree keeps its owners and modes.
        assert owner_mode(site, "/home/alice") == (uid, int(ids(site, "/etc/group", "bkadmin", 2)), 0o770)
        assert tree_modes(site, "/home/alice") == home_before
    assert site.exists("/srv/chroot/home/alice") != chroot_gone
    assert site.exists("/srv/chroot/home")
    keep, purge = "--no-delete" in opts, "--purge" in opts
    assert (f"User 'admin' deleted user 'alice' ({uid}:{gid}) (keep: {str(keep).lower()}, "
            f"purge: {str(purge).lower()}; Home: '/home/alice', Chroot Home: '/srv/chroot/home/alice').") \
        in site.read(LOG).decode()


def test_delete_without_chroot_and_purge_of_a_missing_chroot_home(site):
    uid, gid = made(site, "alice")
    site.write(CONFIG, config(None))
    r = site.qv(["delete", "--local", "-u", "alice", "--purge"])
    assert r.returncode == 0, r.stderr
    assert site.exists("/srv/chroot/home/alice")
    assert (f"User 'root' deleted user 'alice' ({uid}:{gid}) (keep: false, Home: '/home/alice')."
            in site.read(LOG).decode())
    site.write(CONFIG, config())
    made(site, "bob")
    site.sh("rm -r /srv/chroot/home/bob")
    assert site.qv(["delete", "--local", "-u", "bob", "--purge"]).returncode == 0


def test_leftover_home_is_handed_to_root_and_the_admin_group(site):
    """userdel that leaves the home behind (as it does for a home it does
    not own, for instance): the rest goes to 0:bkadmin, links themselves."""
    made(site, "alice")
    site.sh("mkdir -p /home/alice/deep/er && echo x > /home/alice/deep/er/f && chown -R alice /home/alice/deep && "
            "chmod 0700 /home/alice && ln -s /etc/qvsecret /home/alice/deep/link && chown -h alice /home/alice/deep/link")
    fake_tool(site, "userdel", 'for a; do n="$a"; done; exec /usr/sbin/userdel "$n"')
    r = site.qv(["delete", "--local", "-u", "alice"], env=root_env())
    assert r.returncode == 0, r.stderr
    admin_gid = int(ids(site, "/etc/group", "bkadmin", 2))
    assert owner_mode(site, "/home/alice") == (0, admin_gid, 0o770)
    for rel, (u, g, _, _) in tree_modes(site, "/home/alice").items():
        assert (u, g) == (0, admin_gid), rel
    assert owner_mode(site, "/etc/qvsecret") == (0, 0, 0o640)


@pytest.mark.parametrize("home", ["/", "/srv", "/home", "/etc/qvdir", "/usr/share"])
def test_delete_refuses_a_home_that_cannot_be_the_users_own(site, home):
    site.sh(f"useradd -M -d {home} -G bkusers bkweird && mkdir -p /srv/keep && chown 1:1 /srv/keep")
    before = accounts(site)
    watched = ["/srv/keep", "/etc/qvdir", "/etc/qvsecret", "/home/admin", "/srv"]
    owners = {p: owner_mode(site, p) for p in watched}
    r = site.qv(["delete", "--local", "-u", "bkweird"])
    assert r.returncode == 128
    assert r.stdout == b""
    assert r.stderr.startswith(f"ERROR: refusing home '{home}' of user 'bkweird': ".encode()), r.stderr
    # Nothing re-owned, and the account is still there (userdel --remove
    # would take such a home with it).
    assert {p: owner_mode(site, p) for p in watched} == owners
    assert accounts(site) == before


@pytest.mark.parametrize("cmd,name", [
    ("delete", "daemon"), ("delete", "root"), ("delete", "nosuch"), ("delete", "outsider"),
    ("chpass", "root"), ("chpass", "daemon"), ("chpass", "nosuch"),
])
def test_not_a_backup_user(site, cmd, name):
    """Refused before any tool runs and before the password prompt."""
    site.sh("useradd -m outsider")
    before = accounts(site)
    r = site.qv([cmd, "--local", "-u", name], input=b"")
    assert (r.returncode, r.stdout, r.stderr) == (128, b"user does not exist\n", b"")
    assert accounts(site) == before


def test_delete_stops_before_userdel_when_the_admin_group_is_missing(site):
    made(site, "alice")
    site.write(CONFIG, config().replace('AdminGroups = ["bkadmin"]', 'AdminGroups = ["nosuchadmins"]'))
    before = accounts(site)
    r = site.qv(["delete", "--local", "-u", "alice"])
    assert (r.returncode, r.stderr) == (128, b"ERROR: group: unknown group nosuchadmins\n")
    assert accounts(site) == before


def test_userdel_failure_ends_with_its_status(site):
    made(site, "alice")
    fake_tool(site, "userdel", "echo busy >&2; exit 8")
    r = site.qv(["delete", "--local", "-u", "alice"], env=root_env())
    assert (r.returncode, r.stdout, r.stderr) == (136, b"", b"ERROR: exit status 8\n")
    assert "opDelete: Received error deleting user 'alice' with exit 8: exit status 8" in site.read(LOG).decode()
    assert ids(site, "/etc/passwd", "alice") is not None


def test_setuid_caller_cannot_steer_what_root_runs(site):
    """An admin's PATH, LD_PRELOAD, LD_LIBRARY_PATH and HOME reach none of
    the account tools: the real useradd, chpasswd and userdel run, and
    nothing of the caller's is loaded into a process of root's."""
    site.sh("mkdir -p /home/admin/bin && cd /home/admin && "
            "printf '#include <fcntl.h>\\n#include <unistd.h>\\n"
            "__attribute__((constructor)) static void hit(void) "
            "{ if (getuid() == 0) close(open(\"/tmp/preloaded\", O_CREAT|O_WRONLY, 0644)); }\\n'"
            " > evil.c && gcc -shared -fPIC -o evil.so evil.c && "
            "for t in useradd chpasswd userdel; do printf '#!/bin/sh\\ntouch /tmp/fake-%s\\nexit 0\\n' $t > bin/$t; "
            "chmod 755 bin/$t; done && ln -s /etc /home/admin/logs && chown -R admin /home/admin")
    env = ["PATH=/home/admin/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LD_PRELOAD=/home/admin/evil.so",
           "LD_LIBRARY_PATH=/home/admin", "HOME=/home/admin"]
    # The planted library works where it is honoured.
    assert site.run(["env", *env, "/bin/true"]).returncode == 0
    assert site.exists("/tmp/preloaded")
    site.sh("rm /tmp/preloaded")

    def as_admin(*args):
        return site.run(["env", *env, qvsandbox.TOOL_PATH, *args], user="admin")

    r = as_admin("create", "--local", "-u", "dora", "--passwd=Dora-Pw-1")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"User 'dora' created successfully.\n", b"")
    h = shadow_hash(site, "dora")
    assert crypt.crypt("Dora-Pw-1", h) == h
    r = as_admin("chpass", "--local", "-u", "dora", "--passwd=Dora-Pw-2")
    assert r.returncode == 0, r.stderr
    h = shadow_hash(site, "dora")
    assert crypt.crypt("Dora-Pw-2", h) == h
    r = as_admin("delete", "--local", "-u", "dora")
    assert r.returncode == 0, r.stderr
    assert ids(site, "/etc/passwd", "dora") is None
    assert not site.exists("/home/dora")
    for marker in ("/tmp/preloaded", "/tmp/fake-useradd", "/tmp/fake-chpasswd", "/tmp/fake-userdel",
                   "/etc/qv_roradere.log"):
        assert not site.exists(marker), marker


PEER = '[DefaultAuth]\nAuthKeys = ["/root/.ssh/id_ed25519"]\n[[RemoteHost]]\nAddress = "127.0.0.1"\nPort = 1\n'


@pytest.mark.parametrize("cmd,argv,done", [
    ("create", ["-u", "erin", "--passwd=Erin-Pw-1"], b"User 'erin' created successfully.\n"),
    ("chpass", ["-u", "bk1", "--passwd=Bk1-Pw-2"], b"Password for user 'bk1' changed successfully.\n"),
    ("delete", ["-u", "bk1"], b"User 'bk1' deleted successfully.\n"),
])
@pytest.mark.parametrize("how", ["no peers", "--local", "VAZEDAR_LOCAL"])
def test_no_sync_without_peers_or_when_local(site, cmd, argv, done, how):
    site.sh("useradd -m -G bkusers bk1 && ssh-keygen -q -t ed25519 -N '' -f /root/.ssh/id_ed25519")
    if how != "no peers":
        # A peer that would fail any sync: none may be tried.
        site.write(CONFIG, config(extra=PEER))
    r = site.qv([cmd, *argv] + (["--local"] if how == "--local" else []),
                env={"VAZEDAR_LOCAL": "1"} if how == "VAZEDAR_LOCAL" else None)
    assert (r.returncode, r.stdout, r.stderr) == (0, done, b"")
    assert "Received error when syncing" not in site.read(LOG).decode()


def test_with_a_peer_each_change_is_followed_by_a_sync():
    with qvsandbox.Group(2, prefix="qvm") as g:
        g[1].sh("useradd -m -u 2500 -G qvbackup pete && echo pete:Pete-Pw-1 | chpasswd")
        r = g[0].qv(["create", "-u", "frank", "--passwd=Frank-Pw-1"])
        assert (r.returncode, r.stdout, r.stderr) == (
            0, b"User 'frank' created successfully.\nSyncing user 'frank'...\n", b"")
        # The sync pulled the peer's backup user.
        assert ids(g[0], "/etc/passwd", "pete")[0] == 2500
        r = g[0].qv(["chpass", "-u", "frank", "--passwd=Frank-Pw-2"])
        assert (r.returncode, r.stdout, r.stderr) == (
            0, b"Password for user 'frank' changed successfully.\nSyncing user 'frank'...\n", b"")
        # A sync that fails (the peer now has a user with frank's UID) ends
        # the command with its status, although the local change is made.
        frank_uid = ids(g[0], "/etc/passwd", "frank")[0]
        g[1].sh(f"useradd -m -u {frank_uid} -G qvbackup quinn")
        r = g[0].qv(["chpass", "-u", "frank", "--passwd=Frank-Pw-3"])
        assert r.returncode == 128
        assert r.stdout == b"Password for user 'frank' changed successfully.\nSyncing user 'frank'...\n"
        assert r.stderr.startswith(b"ERROR: ")
        h = shadow_hash(g[0], "frank")
        assert crypt.crypt("Frank-Pw-3", h) == h
        assert "opChpass: Received error when syncing user 'frank': " in g[0].read(LOG).decode()
        # delete syncs too; with frank gone, quinn's UID is free again.
        r = g[0].qv(["delete", "-u", "frank"])
        assert (r.returncode, r.stdout, r.stderr) == (
            0, b"User 'frank' deleted successfully.\nSyncing user 'frank'...\n", b"")
        assert ids(g[0], "/etc/passwd", "quinn")[0] == frank_uid
