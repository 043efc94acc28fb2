"""The sync command on a group of three sandboxed hosts: accounts made with
the system's tools on one host reach the others with the same hash, ids,
groups and home; a later password change follows; nothing is deleted; and
the failures of the account tools, refused peer records, a UID held by a
local account and the lock file behave as they must.

The tool runs as root here, so the account tools get its environment: a
directory of wrappers put first in PATH records every tool run and fails
the ones a test asks for."""

import crypt
import json
import os
import random
import shlex
import threading
import time

import pytest

import qvsandbox
import remote_helpers as rh

LOG = "/var/log/qv_roradere/qv_roradere.log"
WRAP = "/run/wrap"
CALLS = "/run/toolcalls"
TOOLS = ["newusers", "chpasswd", "groupadd", "groupmod", "gpasswd", "chgpasswd", "grpconv", "usermod", "chage",
         "useradd", "userdel"]
BK = qvsandbox.BACKUP_GROUP
HASH_A = "$6$saltA$0123456789abcdefghijABCDEFGHIJ./"


def install_wrappers(h) -> None:
    """Wrappers of the account tools in WRAP: each records its command line
    in CALLS and fails (status 3, a line on standard error) when
    /run/fail-<tool> exists and, if that file holds text, the arguments
    contain it."""
    script = f"mkdir -p {WRAP}\n"
    for t in TOOLS:
        real = h.run(["/bin/sh", "-c", f"command -v {t}"]).stdout.decode().strip()
        assert real, t
        body = (f'#!/bin/sh\necho "{t} $*" >> {CALLS}\n'
                f'if [ -e /run/fail-{t} ]; then w=$(cat /run/fail-{t}); '
                f'case " $* " in *"$w"*) echo "{t}: injected failure" >&2; exit 3;; esac; fi\n'
                f'exec {real} "$@"\n')
        script += f"cat > {WRAP}/{t} <<'EOF'\n{body}EOF\nchmod 755 {WRAP}/{t}\n"
    h.sh(script)


def sync(h, fail: dict | None = None):
    """`sync` as root with the wrappers first in PATH; `fail` maps a tool to
    the text its arguments must hold for it to fail ("" for always)."""
    h.sh(f"rm -f {CALLS} /run/fail-* {LOG}")
    for tool, when in (fail or {}).items():
        h.write(f"/run/fail-{tool}", when)
    return h.qv(["sync"], env={"PATH": f"{WRAP}:{qvsandbox.CLEAN_PATH}"}, timeout=300)


def calls(h) -> list[str]:
    return [c.strip() for c in h.read(CALLS).decode().splitlines()] if h.exists(CALLS) else []


def log(h) -> str:
    return h.read(LOG).decode(errors="replace") if h.exists(LOG) else ""


def entry(h, path: str, name: str) -> list[str] | None:
    for line in h.read(path).decode().splitlines():
        f = line.split(":")
        if f[0] == name:
            return f
    return None


def account(h, name: str):
    """What must agree between hosts: the passwd line, the hash and ageing,
    the names of the groups (primary first, then the others sorted)."""
    pw = entry(h, "/etc/passwd", name)
    if pw is None:
        return None
    sh = entry(h, "/etc/shadow", name)
    groups = h.run(["id", "-Gn", name]).stdout.decode().split()
    return pw, sh[1:2] + sh[3:8], groups[:1] + sorted(groups[1:])


def group_line(h, name: str):
    return entry(h, "/etc/group", name)


def tick() -> None:
    # Peer file times over SFTP are whole seconds: changes one after another
    # must be more than a second apart to be told apart.
    time.sleep(1.2)


@pytest.fixture
def group():
    with qvsandbox.Group(3, prefix="qvsy") as g:
        for h in g:
            install_wrappers(h)
        yield g


def make_users(h, *spec) -> None:
    """spec: (name, 'personal'|'shared', extra useradd options)."""
    lines = []
    for name, kind, extra in spec:
        opts = f"-G {BK}" if kind == "personal" else f"-g {BK}"
        lines.append(f"useradd -m {opts} {extra} {name}".replace("  ", " "))
        lines.append(f"echo {shlex.quote(name + ':' + HASH_A)} | chpasswd -e")
    h.sh("\n".join(lines))


def test_accounts_and_password_changes_reach_every_host(group):
    g = group
    g[1].sh(f"useradd -m -u 2500 -g {BK} bklocal")  # a backup user only host 1 has
    tick()
    make_users(g[0], ("bkpers", "personal", "-c 'Personal Group' -s /bin/sh"), ("bkshared", "shared", ""))
    g[0].sh(f"gpasswd -A bkpers {BK}")  # a gshadow administrator
    tick()
    for i in (1, 2):
        r = sync(g[i])
        assert r.returncode == 0, (r.stdout, r.stderr, log(g[i]))
        assert "User 'root' synchronized." in log(g[i])
        # The wrappers see the tools (so an empty record below means none ran).
        assert "newusers" in calls(g[i]) and "chpasswd --encrypted" in calls(g[i]), calls(g[i])
    for name in ("bkpers", "bkshared"):
        want = account(g[0], name)
        assert want is not None
        for i in (1, 2):
            assert account(g[i], name) == want, (i, name)
            assert g[i].exists(want[0][5]), (i, name)  # the home
    # The personal group came over with its GID; the shared one keeps its id.
    assert account(g[1], "bkpers")[2][0] == "bkpers"
    assert account(g[1], "bkshared")[2][0] == BK
    assert group_line(g[1], "bkpers") == group_line(g[0], "bkpers")
    for i in (1, 2):
        assert entry(g[i], "/etc/gshadow", BK) == entry(g[0], "/etc/gshadow", BK), i
    # Nothing was deleted; host 1's own user stays in the shared group.
    assert account(g[1], "bklocal") is not None

    # A sync with nothing to do runs no account tool, but still puts back
    # the owner and modes of a home loosened meanwhile and of what is in it.
    home = account(g[1], "bkpers")[0][5]
    kept = g[1].sh(f"stat -c '%u %g %a' {home}").stdout
    g[1].sh(f"chmod 0777 {home} && echo x > {home}/left && chmod 0666 {home}/left")
    r = sync(g[1])
    assert r.returncode == 0, log(g[1])
    assert calls(g[1]) == []
    assert g[1].sh(f"stat -c '%u %g %a' {home}").stdout == kept
    file_owner, dir_owner = (g[1].sh(f"stat -c '%u %g' {p}").stdout for p in (f"{home}/left", home))
    assert file_owner == dir_owner
    assert g[1].sh(f"stat -c '%a' {home}/left").stdout.decode().strip() != "666"

    # A password change on host 0 follows, and nothing else is touched.
    tick()
    g[0].sh("echo 'bkpers:new secret 42' | chpasswd")
    new_hash = entry(g[0], "/etc/shadow", "bkpers")[1]
    tick()
    for i in (1, 2):
        r = sync(g[i])
        assert r.returncode == 0, log(g[i])
        assert entry(g[i], "/etc/shadow", "bkpers")[1] == new_hash, i
        assert entry(g[i], "/etc/shadow", "bkshared")[1] == HASH_A
        assert not any(c.startswith(("newusers", "useradd", "userdel")) for c in calls(g[i])), calls(g[i])
    assert account(g[1], "bklocal") is not None

    # Host 0 takes nothing older back: its own newer hash stays.
    r = sync(g[0])
    assert r.returncode == 0, log(g[0])
    assert entry(g[0], "/etc/shadow", "bkpers")[1] == new_hash


def test_failing_tools(group):
    g = group
    # A second backup group that only host 0 has, with a member.
    for i in range(3):
        rh.write_peer_config(g, i, [g.peer_entry(j) for j in range(3) if j != i], groups=[BK, "bkteam"])
    g[0].sh("groupadd bkteam")
    make_users(g[0], ("bkone", "personal", ""))
    g[0].sh("usermod -aG bkteam bkone")
    tick()

    # groupadd failing: the group is missing, the rest goes on.
    r = sync(g[1], {"groupadd": "bkteam"})
    assert r.returncode == 0, log(g[1])
    text = log(g[1])
    assert ("conf.Config.resolveGroups: Received error creating group 'bkteam' with exit 3: exit status 3\n"
            "STDOUT:\n\nSTDERR:\ngroupadd: injected failure\n") in text, text
    assert group_line(g[1], "bkteam") is None
    assert entry(g[1], "/etc/shadow", "bkone")[1] == HASH_A
    assert any(c.startswith("chgpasswd") for c in calls(g[1])) and calls(g[1])[-1] == "grpconv"
    # The next sync adds it, with its member.
    r = sync(g[1])
    assert r.returncode == 0, log(g[1])
    assert group_line(g[1], "bkteam") == group_line(g[0], "bkteam")

    # newusers failing: nothing of the user, no password step, lock gone.
    tick()
    make_users(g[0], ("bktwo", "personal", ""))
    tick()
    r = sync(g[2], {"newusers": ""})
    assert r.returncode == 128, (r.stdout, r.stderr)
    assert r.stderr.startswith(b"ERROR: ")
    assert "conf.Config.applyUsers: Received error creating/modifying users with exit 3: " in log(g[2])
    assert entry(g[2], "/etc/passwd", "bktwo") is None
    assert not any(c.startswith("chpasswd") for c in calls(g[2]))
    assert not g[2].exists("/run/qv_roradere.lck")

    # chpasswd --encrypted failing: the new accounts have passwords nobody
    # knows ("x" least of all), not the peer's hash either.
    r = sync(g[2], {"chpasswd": "--encrypted"})
    assert r.returncode == 128, (r.stdout, r.stderr)
    assert "conf.Config.applyUsers: Received error setting salted password hashes for users with exit 3" in log(g[2])
    for name in ("bkone", "bktwo"):
        h = entry(g[2], "/etc/shadow", name)[1]
        assert h.startswith("$") and h != HASH_A, (name, h)
        assert crypt.crypt("x", h) != h
        assert crypt.crypt("", h) != h


def test_refused_records_and_held_ids(group):
    g = group
    g[1].sh("useradd -u 1600 localuser")  # holds bkclash's UID on host 1
    tick()
    make_users(g[0], ("bkok", "personal", "-u 1500"), ("bkclash", "shared", "-u 1600"))
    tick()
    r = sync(g[1])
    assert r.returncode == 128, log(g[1])
    text = log(g[1])
    assert "conf.Config.applyUsers: Not applying user 'bkclash': UID 1600 is held by local user 'localuser'." in text
    assert b"UID 1600 is held by local user 'localuser'" in r.stderr
    assert entry(g[1], "/etc/passwd", "bkclash") is None
    assert entry(g[1], "/etc/passwd", "localuser")[2] == "1600"
    assert account(g[1], "bkok") == account(g[0], "bkok")

    # A peer whose export carries a record with ":" in its GECOS (possible
    # in the export document, never in a passwd line): that record is
    # refused, the others come over.
    doc = json.loads(g[0].qv(["export"]).stdout)
    evil = json.loads(json.dumps([u for u in doc["Users"] if u["Public"]["Username"] == "bkok"][0]))
    for half in ("Public", "Private"):
        evil[half]["Username"] = "bkevil"
    evil["Public"]["UID"] = 1700
    evil["Public"]["GECOS"] = "x:0:0::/root:/bin/sh"
    good = json.loads(json.dumps(evil))
    for half in ("Public", "Private"):
        good[half]["Username"] = "bkgood"
    good["Public"].update(UID=1701, GECOS="Good", HomeDir="/home/bkgood")
    doc["Users"] += [evil, good]
    g[0].write("/run/fakeexport.json", json.dumps(doc))
    g[0].write("/run/fakeexport", "#!/bin/sh\ncat /run/fakeexport.json\n", mode=0o755)
    rh.write_peer_config(g, 2, [dict(g.peer_entry(0), ssh_only=True, sync="/run/fakeexport")])
    r = sync(g[2])
    assert r.returncode == 0, log(g[2])
    text = log(g[2])
    assert (f"conf.Config.Import: Skipping user 'bkevil' from '{g.addr(0)}:22': its GECOS holds \":\", a line feed "
            "or a carriage return.") in text, text
    assert entry(g[2], "/etc/passwd", "bkevil") is None
    assert "bkevil" not in g[2].read("/etc/passwd").decode()
    assert entry(g[2], "/etc/passwd", "bkgood")[4] == "Good"
    assert account(g[2], "bkok") == account(g[0], "bkok")


def test_the_lock_is_waited_for_and_a_stale_one_taken_over(group):
    g = group
    make_users(g[0], ("bklock", "personal", ""))
    tick()
    h = g[1]
    # A live holder: the file stays fresh for 3 s, then goes.
    holder = h.popen(["/bin/sh", "-c", "date > /run/qv_roradere.lck; for i in 1 2 3 4 5 6; do sleep 0.5; "
                                       "touch /run/qv_roradere.lck; done; rm -f /run/qv_roradere.lck"])
    assert rh.wait_until(lambda: h.exists("/run/qv_roradere.lck"))
    t0 = time.monotonic()
    r = sync(h)
    waited = time.monotonic() - t0
    holder.wait(timeout=30)
    assert r.returncode == 0, log(h)
    assert waited >= 2.0, waited
    assert entry(h, "/etc/passwd", "bklock") is not None

    # A left-over lock (20 s old) is taken over at once.
    tick()
    g[0].sh("echo 'bklock:other 1' | chpasswd")
    tick()
    h.sh("date > /run/qv_roradere.lck; touch -d '-20 seconds' /run/qv_roradere.lck")
    t0 = time.monotonic()
    r = sync(h)
    assert r.returncode == 0, log(h)
    assert time.monotonic() - t0 < 8
    assert entry(h, "/etc/shadow", "bklock")[1] == entry(g[0], "/etc/shadow", "bklock")[1]
    assert not h.exists("/run/qv_roradere.lck")


def test_random_changes_converge(group):
    g = group
    rnd = random.Random(20261215)
    users: list[str] = []
    for step in range(6):
        i = rnd.randrange(3)
        if not users or rnd.random() < 0.5:
            name = f"bkr{step}"
            kind = rnd.choice(["personal", "shared"])
            # A new user is made on a host that has every user so far.
            make_users(g[i], (name, kind, ""))
            users.append(name)
        else:
            name = rnd.choice(users)
            if entry(g[i], "/etc/passwd", name) is None:
                continue
            g[i].sh(f"echo {shlex.quote(name + ':pw' + str(step))} | chpasswd")
        tick()
        # Sync rounds: every host once, then once more.
        for _ in range(2):
            for j in range(3):
                r = sync(g[j])
                assert r.returncode == 0, (step, j, log(g[j]))
            tick()
    for name in users:
        want = account(g[0], name)
        assert want is not None, name
        for j in (1, 2):
            assert account(g[j], name) == want, (name, j)


def test_users_and_groups_come_from_the_newest_peer_each(group):
    g = group
    # Host 1 changes only its groups (the gshadow file), host 0 later only
    # its users (a user with the shared group as primary group touches no
    # group file). Host 2 asks 0 first, then 1. The hosts' files were just
    # written by their set-up: host 1's change must fall in a later second.
    tick()
    g[1].sh(f"gpasswd -A {qvsandbox.LOGIN_USER} {BK}")
    tick()
    g[0].sh(f"useradd -m -g {BK} bkfrom0")
    tick()
    r = sync(g[2])
    assert r.returncode == 0, log(g[2])
    assert account(g[2], "bkfrom0") == account(g[0], "bkfrom0")
    assert entry(g[2], "/etc/gshadow", BK) == entry(g[1], "/etc/gshadow", BK)
    assert entry(g[2], "/etc/gshadow", BK)[2] == qvsandbox.LOGIN_USER
