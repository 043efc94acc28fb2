"""The export command on sandboxed hosts with accounts made by the shadow
tools: the document decoded back to the records of the files, who may
export, many exports at once, the lock file, and broken account files."""

import json
import subprocess

import pytest
import qvsandbox

import listexport_helpers as lx

LOCK = "/run/qv_roradere.lck"


@pytest.fixture(scope="module")
def accounts_host():
    with qvsandbox.Host("qvexport") as h:
        lx.make_accounts(h)
        yield h


@pytest.fixture
def fresh_host():
    with qvsandbox.Host("qvexport1") as h:
        lx.make_accounts(h)
        yield h


def decode(stdout):
    assert stdout.endswith(b"\n") and stdout.count(b"\n") == 1, stdout[-200:]
    return json.loads(stdout)


@pytest.mark.parametrize("user", [None, "exp1"])
def test_export_decodes_to_the_backup_records(accounts_host, user):
    h = accounts_host
    r = h.qv(["export"], user=user)
    assert r.returncode == 0, r.stderr
    doc = decode(r.stdout)
    users, groups = lx.expected_records(h, lx.BACKUP_USERS, lx.BACKUP_GROUPS)
    # Records in file order, every field as the files hold it.
    assert doc["Users"] == users
    assert doc["Groups"] == groups
    for key, want in lx.file_times(h).items():
        assert doc[key] == want, key
    assert list(doc) == ["Users", "Groups", "PasswdUpdated", "ShadowUpdated", "GroupUpdated", "GshadowUpdated"]
    alice = doc["Users"][[u["Public"]["Username"] for u in doc["Users"]].index("alice")]
    assert alice["Private"]["SaltedHash"] == "$6$saltsalt$0123456789abcdefABCDEF./"
    assert alice["Private"]["Maximum"] == 8639913600000000000
    assert alice["Private"]["GracePeriod"] == 30 * 86400 * 10**9
    assert alice["Private"]["Expiration"].startswith("2030-01-01T")
    # The document is compact and escapes "&".
    assert b'"GECOS":"Alice \\u0026 Co"' in r.stdout
    assert b": " not in r.stdout and b", " not in r.stdout
    assert not h.exists(LOCK)


def test_admin_without_exporter_group_is_refused(accounts_host):
    r = accounts_host.qv(["export"], user="carl")
    assert r.returncode == 32
    assert r.stdout == lx.REFUSAL
    assert r.stderr == b"ERROR: permission denied\n"


def test_concurrent_exports_all_succeed(accounts_host):
    h = accounts_host
    procs = [h.popen(["/run/qv/qv_roradere", "export"], user=None if i % 2 else "exp1",
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE) for i in range(20)]
    outs = [p.communicate(timeout=120) for p in procs]
    for p, (out, err) in zip(procs, outs):
        assert p.returncode == 0, err
    assert len({out for out, _ in outs}) == 1
    decode(outs[0][0])
    assert not h.exists(LOCK)


def test_user_without_shadow_line_is_left_out(fresh_host):
    h = fresh_host
    h.sh("sed -i '/^bob:/d' /etc/shadow")
    r = h.qv(["export"])
    assert r.returncode == 0, r.stderr
    doc = decode(r.stdout)
    assert [u["Public"]["Username"] for u in doc["Users"]] == ["alice", "carl"]


def test_empty_backup_set_is_still_one_document(fresh_host):
    h = fresh_host
    h.write("/etc/qv_roradere/config.ini", 'Groups = ["nosuchgroup"]\nExporterGroups = ["bkexport"]\n')
    r = h.qv(["export"])
    assert r.returncode == 0, r.stderr
    doc = decode(r.stdout)
    assert doc["Users"] is None and doc["Groups"] is None


@pytest.mark.parametrize("command", [["export"], ["list"]])
def test_malformed_files_give_one_aggregate_error(fresh_host, command):
    h = fresh_host
    h.sh("echo 'broken:x:1' >> /etc/passwd && sed -i '1s/.*/root:*:/' /etc/gshadow")
    r = h.qv(command)
    assert r.returncode == 128
    assert r.stdout == b""
    assert r.stderr in (b"ERROR: invalid passwd string format\ninvalid gshadow string format\n",
                        b"ERROR: invalid gshadow string format\ninvalid passwd string format\n")
    assert not h.exists(LOCK)


def test_empty_file(fresh_host):
    h = fresh_host
    h.sh(": > /etc/gshadow")
    r = h.qv(["export"])
    assert r.returncode == 128
    assert r.stdout == b""
    assert r.stderr == b"ERROR: an empty auth file was passed\n"
    assert not h.exists(LOCK)


def test_waits_for_a_live_lock_holder(fresh_host):
    h = fresh_host
    h.sh(f"echo held > {LOCK}")
    p = h.popen(["/run/qv/qv_roradere", "export"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with pytest.raises(subprocess.TimeoutExpired):
        p.wait(timeout=1.0)
    h.sh(f"rm {LOCK}")
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    decode(out)
    assert not h.exists(LOCK)


def test_left_over_link_is_removed_not_followed(fresh_host):
    """A symbolic link planted at the lock path (here by root, as a
    stand-in for any user who can write /tmp) must never make the setuid
    tool write through it."""
    h = fresh_host
    before = h.read("/etc/shadow")
    h.sh(f"ln -s /etc/shadow {LOCK} && touch -h -d '-30 seconds' {LOCK}")
    r = h.qv(["export"], user="exp1")
    assert r.returncode == 0, r.stderr
    assert h.read("/etc/shadow") == before
    assert not h.exists(LOCK)
