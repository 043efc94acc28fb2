"""A local user in no configured group against the setuid tool: nothing such a
caller can set up (file-creation mask, links, FIFOs and files in log
directories, a lock file dated in the future, a deeply nested configuration,
key files in its working directory) may make root write where it should not,
hang a run, or keep other runs from working.

Every host has no journal or syslog socket, so the log goes to a file.
"""

import stat
import subprocess

import pytest

import qvsandbox

CFG = "/etc/qv_roradere/config.ini"
GOOD = 'Groups = ["bkusers"]\nAdminGroups = ["bkadmin"]\nExporterGroups = ["bkexport"]\n'
LOG_DIR = "/var/log/qv_roradere"
LOG = LOG_DIR + "/qv_roradere.log"
HOME_LOG = "/root/logs/qv_roradere.log"
LOCK = "/run/qv_roradere.lck"
TOOL = qvsandbox.TOOL_PATH
REFUSED = 32
BAD_CONFIG = 16


@pytest.fixture
def h(host):
    host.write(CFG, GOOD)
    host.sh("groupadd bkusers && groupadd bkadmin && groupadd bkexport && useradd -m -G bkexport exporter && "
            "useradd -m mallory")
    return host


def as_mallory(host, script, timeout=30):
    """A shell line run as mallory (real uid mallory, setuid tool as installed)."""
    return host.run(["/bin/sh", "-c", script], user="mallory", timeout=timeout, cwd="/home/mallory")


def owner_mode(host, path):
    st = host.hostpath(path).lstat()
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


def test_log_directories_are_roots_whatever_the_callers_umask(h):
    r = as_mallory(h, f"umask 0; exec {TOOL} list")
    assert r.returncode == REFUSED, r.stderr
    assert owner_mode(h, LOG_DIR) == (0, 0, 0o755)
    assert owner_mode(h, LOG) == (0, 0, 0o600)
    assert b"User 'mallory' does not have list permissions." in h.read(LOG)
    # With /var/log/qv_roradere blocked, the home log of the effective user.
    h.sh(f"rm -r {LOG_DIR} && touch {LOG_DIR}")
    r = as_mallory(h, f"umask 0; exec {TOOL} list")
    assert r.returncode == REFUSED
    assert owner_mode(h, "/root/logs") == (0, 0, 0o755)
    assert owner_mode(h, HOME_LOG) == (0, 0, 0o600)
    assert not h.exists("/home/mallory/logs")


# What mallory may have left at the log path, in a directory it could write
# (the mode an earlier version left with a caller's umask 0) or one of root's.
PLANTED = [
    ("link to /etc/passwd", "ln -s /etc/passwd {log}", "/etc/passwd"),
    ("link to a missing /etc/nologin", "ln -s /etc/nologin {log}", "/etc/nologin"),
    ("FIFO", "mkfifo {log}", None),
    ("file of mallory's", "touch {log}", None),
]


@pytest.mark.parametrize("dir_mode", [0o777, 0o755])
@pytest.mark.parametrize("name,plant,target", PLANTED, ids=[p[0] for p in PLANTED])
def test_planted_log_file_is_skipped(h, dir_mode, name, plant, target):
    h.sh(f"mkdir -p {LOG_DIR} && chmod 777 {LOG_DIR}")
    r = as_mallory(h, plant.format(log=LOG))
    assert r.returncode == 0, r.stderr
    h.sh(f"chmod {dir_mode:o} {LOG_DIR}")
    before = h.read(target) if target and h.exists(target) else None
    # The caller's run and root's: neither follows, blocks on or uses it.
    for user in ("mallory", None):
        try:
            r = h.run([TOOL, "list"], user=user, timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail(f"{name}: the run by {user or 'root'} hangs")
        assert r.returncode == (REFUSED if user else 0), (user, r.stdout, r.stderr)
    if target:
        assert (h.read(target) if h.exists(target) else None) == before
    assert b"User 'mallory' does not have list permissions." in h.read(HOME_LOG)
    if name == "file of mallory's":
        assert h.read(LOG) == b""


def test_lock_lives_where_no_caller_can_write(h):
    r = as_mallory(h, f"touch {LOCK}")
    assert r.returncode != 0
    assert not h.exists(LOCK)
    # What mallory can still do at the old place in /tmp changes nothing.
    as_mallory(h, "mkdir /tmp/qv_roradere.lck")
    for user in ("exporter", None):
        r = h.run([TOOL, "list", "--simple"], user=user, timeout=30)
        assert r.returncode == 0, (user, r.stderr)


@pytest.mark.parametrize("when", ["2099-01-01", "-30 seconds"])
def test_lock_dated_in_the_future_or_left_over_is_taken_over(h, when):
    # A clock stepped back leaves a lock dated in the future; it must not
    # keep every later run waiting.
    h.sh(f"echo held > {LOCK} && touch -d '{when}' {LOCK}")
    r = h.run([TOOL, "list", "--simple"], user="exporter", timeout=30)
    assert r.returncode == 0, r.stderr
    assert not h.exists(LOCK)


def nested(shape, depth):
    if shape == "json":
        return '{"groups": ["bkusers"], "x": ' + "[" * depth + "]" * depth + "}"
    if shape == "yaml":
        return "Groups:\n  - bkusers\nx: " + "[" * depth + "]" * depth + "\n"
    if shape == "toml dotted key":
        return 'Groups = ["bkusers"]\n' + ".".join(["a"] * depth) + " = 1\n"
    if shape == "toml header":
        return 'Groups = ["bkusers"]\n[' + ".".join(["a"] * depth) + "]\n"
    return "<config><groups><group>bkusers</group></groups>" + "<a>" * depth + "</a>" * depth + "</config>"


@pytest.mark.parametrize("shape", ["toml dotted key", "toml header"])
def test_deeply_nested_configuration_is_refused_not_a_crash(h, shape):
    # The default file is read as TOML; these shapes crashed the tool.
    h.write(CFG, nested(shape, 100000))
    r = as_mallory(h, f"exec {TOOL} list")
    assert r.returncode == BAD_CONFIG, (r.returncode, r.stderr[-300:])
    assert r.stderr == b"ERROR: toml: nesting deeper than 256 levels\n"


@pytest.mark.parametrize("syntax", ["json", "yaml", "xml"])
def test_deeply_nested_configuration_of_other_syntaxes_is_refused(h, syntax):
    h.write(f"/root/deep.{syntax}", nested(syntax, 100000))
    r = h.run([TOOL, "list"], env={"VAZEDAR_CFG": f"/root/deep.{syntax}"}, timeout=30)
    assert r.returncode == BAD_CONFIG, (r.returncode, r.stderr[-300:])
    assert r.stderr == f"ERROR: {syntax}: nesting deeper than 256 levels\n".encode()


def with_relative_key(key):
    return GOOD + f'[DefaultAuth]\nAuthKeys = ["{key}"]\n[[RemoteHost]]\nAddress = "backup2.example.net"\n'


def test_relative_key_path_never_resolves_in_the_callers_directory(h):
    h.write(CFG, with_relative_key("id_ed25519"))
    h.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", "/home/mallory/id_ed25519"],
          user="mallory", check=True)
    r = as_mallory(h, f"exec {TOOL} list --simple")
    assert r.returncode == BAD_CONFIG, r.stderr
    assert b"Field validation for 'AuthKeys[0]' failed on the 'file' tag" in r.stderr
    # A FIFO there cannot hang the run either.
    h.sh("rm /home/mallory/id_ed25519")
    as_mallory(h, "mkfifo /home/mallory/id_ed25519")
    try:
        r = as_mallory(h, f"exec {TOOL} list --simple")
    except subprocess.TimeoutExpired:
        pytest.fail("a FIFO in the caller's directory hangs the run")
    assert r.returncode == BAD_CONFIG, r.stderr


def test_root_still_resolves_relative_paths_in_its_working_directory(h):
    h.write(CFG, with_relative_key("id_ed25519"))
    h.sh("mkdir -p /root/keys && ssh-keygen -q -t ed25519 -N '' -C '' -f /root/keys/id_ed25519")
    r = h.run([TOOL, "list", "--simple"], cwd="/root/keys", timeout=30)
    assert r.returncode == 0, r.stderr


def proc_status(host, pid):
    fields = {}
    for line in host.read(f"/proc/{pid}/status").decode().splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


def test_what_the_caller_hands_the_process_is_shed(h):
    """The tool waits on a held lock while we look at it from outside: every
    id root's with no supplementary groups, umask 022, working directory /,
    no inherited descriptor, default signal handling, limits raised."""
    h.sh(f"echo held > {LOCK}")
    caller = ("umask 077; cd /home/exporter; ulimit -S -f 64; ulimit -S -n 100; trap '' TERM HUP; "
              f"exec 7</etc/hostname; exec {TOOL} export")
    p = h.popen(["/bin/sh", "-c", caller], user="exporter", stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    tool_pid = None
    for _ in range(200):
        out = h.sh("pgrep -x qv_roradere || true").stdout.split()
        if out:
            tool_pid = int(out[0])
            st = proc_status(h, tool_pid)
            if st.get("Uid", "").split() == ["0"] * 4:
                break
        subprocess.run(["sleep", "0.05"])
    assert tool_pid, "the tool did not start"
    st = proc_status(h, tool_pid)
    assert st["Uid"].split() == ["0"] * 4 and st["Gid"].split() == ["0"] * 4, st
    assert st["Groups"] == ""
    assert st["Umask"] == "0022"
    assert int(st["SigIgn"], 16) == 0 and int(st["SigBlk"], 16) == 0
    assert h.sh(f"readlink /proc/{tool_pid}/cwd").stdout == b"/\n"
    targets = h.sh(f"for f in /proc/{tool_pid}/fd/*; do readlink $f; done").stdout.decode().split()
    assert targets and "/etc/hostname" not in targets, targets
    limits = h.read(f"/proc/{tool_pid}/limits").decode()
    assert any(line.startswith("Max file size") and "unlimited" in line for line in limits.splitlines())
    nofile = [line.split() for line in limits.splitlines() if line.startswith("Max open files")][0]
    assert int(nofile[3]) >= min(1024, int(nofile[4])), nofile
    h.sh(f"rm {LOCK}")
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    assert out.startswith(b'{"Users":')
