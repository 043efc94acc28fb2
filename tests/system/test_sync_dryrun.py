"""`sync --dry-run` and `drift` on a group of three sandboxed hosts: the dry
run reports exactly the change made on another host and changes nothing;
its status tells "in sync" from "would change"; drift marks accounts the
hosts disagree on, names a peer that is down, and its JSON form holds the
same facts. Neither ever shows a hash."""

import json
import shlex
import time

import pytest

import qvsandbox

BK = qvsandbox.BACKUP_GROUP
HASH_A = "$6$saltA$0123456789abcdefghijABCDEFGHIJ./"
HASH_B = "$6$saltB$ZYXWVUTSRQPONMLKJIHGFEDCBA9876./"
WOULD_CHANGE = 5
FILES = ("/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow")


def tick() -> None:
    # Peer file times over SFTP are whole seconds.
    time.sleep(1.2)


def snapshot(h) -> tuple:
    """The account files byte for byte, and every entry under /home and /srv
    with its owner and mode."""
    files = tuple(h.read(p) for p in FILES)
    tree = h.sh("find /home /srv -xdev -printf '%p %U %G %m\\n' | sort").stdout.decode()
    return files, tree


def dry_run(h, how: str = "flag"):
    if how == "flag":
        return h.qv(["sync", "--dry-run"], timeout=300)
    return h.qv(["sync"], env={"VAZEDAR_DRY_RUN": "1"}, timeout=300)


def section(out: str, title: str) -> list[str]:
    """The indented lines under the line that starts with `title`."""
    lines = out.splitlines()
    for i, line in enumerate(lines):
        if line.startswith(title):
            body = []
            for l in lines[i + 1:]:
                if not l.startswith("  "):
                    break
                body.append(l.strip())
            return body
    raise AssertionError(f"no section {title!r} in:\n{out}")


def add_user(h, name: str, hash_: str = HASH_A) -> None:
    h.sh(f"useradd -m -G {BK} -s /bin/sh {name}\n"
         f"echo {shlex.quote(name + ':' + hash_)} | chpasswd -e")


def add_user_everywhere(g, name: str) -> None:
    """A user made on host 1 and synced by hosts 2 and 3."""
    add_user(g[0], name)
    tick()
    for i in (1, 2):
        assert g[i].qv(["sync"], timeout=300).returncode == 0


@pytest.fixture(scope="module")
def group():
    with qvsandbox.Group(3, prefix="qvdr") as g:
        yield g


def test_dry_run_lists_exactly_the_change_and_changes_nothing(group):
    g = group
    # Bring every host level first, so the only difference is the one below.
    for i in (1, 2, 0):
        assert g[i].qv(["sync"], timeout=300).returncode == 0
    for how in ("flag", "env"):
        r = dry_run(g[1], how)
        assert r.returncode == 0, (how, r.stdout, r.stderr)
        assert "In sync: nothing would change." in r.stdout.decode()

    tick()
    add_user(g[0], "bkdry")
    tick()
    before = snapshot(g[1])
    for how in ("flag", "env"):
        r = dry_run(g[1], how)
        out = r.stdout.decode()
        assert r.returncode == WOULD_CHANGE, (how, out, r.stderr)
        added = section(out, "Users to add")
        assert len(added) == 1 and added[0].startswith("+ bkdry "), out
        assert "hash=$6$" in added[0] and "saltA" not in out and HASH_A not in out, out
        assert section(out, "Users to change") == [], out
        # The personal group is no backup group: only the backup group changes.
        assert "Groups to add: none" in out, out
        assert section(out, "Groups to change") == [f"~ {BK} members added: bkdry;"], out
        assert any(l.startswith("bkdry /home/bkdry: does not exist yet") for l in section(out, "Directories")), out
        assert f"{g.addr(0)}" in out and "[chosen for users]" in out, out
        assert snapshot(g[1]) == before, how
    assert not g[1].exists("/run/qv_roradere.lck")

    # After the real sync the dry run finds nothing to do.
    assert g[1].qv(["sync"], timeout=300).returncode == 0
    r = dry_run(g[1])
    assert r.returncode == 0, r.stdout.decode()
    assert "In sync: nothing would change." in r.stdout.decode()


def test_dry_run_shows_a_password_change_as_a_fingerprint(group):
    g = group
    add_user_everywhere(g, "bkpw")
    tick()
    g[0].sh(f"echo {shlex.quote('bkpw:' + HASH_B)} | chpasswd -e")
    tick()
    before = snapshot(g[1])
    r = dry_run(g[1])
    out = r.stdout.decode()
    assert r.returncode == WOULD_CHANGE, out
    changed = section(out, "Users to change")
    assert len(changed) == 1 and changed[0].startswith("~ bkpw hash: $6$"), out
    assert "saltB" not in out and "saltA" not in out, out
    assert snapshot(g[1]) == before


def test_drift_marks_disagreements_and_a_peer_that_is_down(group):
    g = group
    add_user_everywhere(g, "bkdrift")
    tick()
    g[2].sh(f"echo {shlex.quote('bkdrift:' + HASH_B)} | chpasswd -e")  # differs on host 3 only
    add_user(g[0], "bkonly")  # missing on hosts 2 and 3
    tick()

    r = g[0].qv(["drift"], timeout=300)
    out = r.stdout.decode()
    assert r.returncode == 0, (out, r.stderr)
    assert max(len(l) for l in out.splitlines()) <= 100, out
    assert "saltA" not in out and "saltB" not in out
    rows = {l.split()[0]: l for l in out.splitlines() if l and not l.startswith(" ")}
    drift_row = rows["bkdrift"].split()
    assert drift_row[1] == "*" and drift_row[2] == "hash", out
    assert drift_row[3] == drift_row[4] != drift_row[5], out  # H1 = H2, H3 differs
    only_row = rows["bkonly"].split()
    assert only_row[1] == "*" and only_row[4:6] == ["-", "-"], out
    assert rows["bkdry"].split()[1] == "hash", out  # in agreement: no mark

    j = json.loads(g[0].qv(["drift", "--json"], timeout=300).stdout)
    users = {u["name"]: u for u in j["users"]}
    assert [h["label"] for h in j["hosts"]] == ["H1", "H2", "H3"]
    assert all(h["error"] is None for h in j["hosts"])
    d = users["bkdrift"]["hosts"]
    assert users["bkdrift"]["disagree"] is True
    assert d["H1"]["fingerprint"] == d["H2"]["fingerprint"] != d["H3"]["fingerprint"]
    assert d["H1"]["fingerprint"].startswith("$6$") and len(d["H1"]["fingerprint"]) == 15
    assert drift_row[3].split(":")[1] in d["H1"]["fingerprint"]  # the table's short form
    assert users["bkonly"]["disagree"] is True
    assert [users["bkonly"]["hosts"][h]["present"] for h in ("H1", "H2", "H3")] == [True, False, False]
    assert users["bkdry"]["disagree"] is False
    assert d["H1"]["uid"] == int(g[0].sh("id -u bkdrift").stdout)

    g.stop_sshd(2)
    try:
        r = g[0].qv(["drift"], timeout=300)
        out = r.stdout.decode()
        assert r.returncode == 0, out
        assert max(len(l) for l in out.splitlines()) <= 100, out
        down = [l for l in out.splitlines() if l.strip().startswith("H3")]
        assert len(down) == 1 and "FAILED:" in down[0], out
        j = json.loads(g[0].qv(["drift", "--json"], timeout=300).stdout)
        assert j["hosts"][2]["error"], j["hosts"][2]
        assert "H3" not in j["users"][0]["hosts"]
        r = dry_run(g[1])
        failed = [l for l in r.stdout.decode().splitlines() if "failed:" in l]
        assert len(failed) == 1 and g.addr(2) in failed[0], r.stdout.decode()
    finally:
        g.start_sshd(2)


def test_a_user_in_no_group_is_refused(group):
    g = group
    g[0].sh("id bkstranger >/dev/null 2>&1 || useradd -m -s /bin/sh bkstranger")
    before = snapshot(g[0])
    for args in (["sync", "--dry-run"], ["drift"], ["drift", "--json"]):
        r = g[0].qv(args, user="bkstranger")
        assert r.returncode == 32, (args, r.stdout, r.stderr)
    assert snapshot(g[0]) == before
