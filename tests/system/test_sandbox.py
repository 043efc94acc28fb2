"""The host sandbox changes nothing outside itself and leaves nothing behind."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import qvsandbox

ETC_FILES = ["/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"]


def snapshot():
    return {p: pathlib.Path(p).read_bytes() for p in ETC_FILES}


def mounts():
    return pathlib.Path("/proc/self/mounts").read_text()


def test_account_changes_stay_inside_the_host(host):
    before, before_mounts = snapshot(), mounts()
    host.sh("groupadd qvsbxgrp && useradd -m -g qvsbxgrp qvsbxuser && echo data > /srv/f && echo x > /tmp/t")
    assert b"qvsbxuser:" in host.read("/etc/passwd")
    assert host.exists("/home/qvsbxuser")
    assert snapshot() == before
    assert not os.path.exists("/home/qvsbxuser")
    assert not os.path.exists("/srv/f")
    assert mounts() == before_mounts
    assert host.sh("hostname").stdout.decode().strip() == host.name


def test_tool_is_installed_setuid_and_runs_with_real_uid_of_user(host):
    host.sh("useradd -m qvsbxuser")
    st = os.stat(host.hostpath(qvsandbox.TOOL_PATH))
    assert st.st_mode & 0o4000 and st.st_uid == 0
    # A setuid copy of id shows what such an install sees: real uid the user, effective root.
    host.sh("cp /usr/bin/id /run/qv/id && chmod 4755 /run/qv/id")
    out = host.run(["/run/qv/id"], user="qvsbxuser", check=True).stdout.decode()
    uid = host.sh("id -u qvsbxuser").stdout.decode().strip()
    assert f"uid={uid}(qvsbxuser)" in out and "euid=0(root)" in out


def test_stop_removes_processes_and_state_even_after_failures():
    h = qvsandbox.Host("qvsbxstop").start()
    state, init = h.state, h.pid
    long_runner = h.popen(["sleep", "1000"])
    assert h.run("exit 7").returncode == 7
    with pytest.raises(qvsandbox.SandboxError):
        h.sh("false")
    h.stop()
    assert not state.exists()
    assert long_runner.poll() is not None
    assert not pathlib.Path(f"/proc/{init}").exists()


def test_killed_harness_takes_its_host_along(tmp_path):
    # A harness that starts a host and is then killed without any clean-up.
    script = tmp_path / "harness.py"
    script.write_text(textwrap.dedent(f"""
        import sys, time
        sys.path.insert(0, {str(qvsandbox.REPO / 'scripts')!r})
        import qvsandbox
        h = qvsandbox.Host("qvsbxkill").start()
        print(h.pid, h.state, flush=True)
        time.sleep(1000)
    """))
    p = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True)
    pid_s, state = p.stdout.readline().split()
    os.kill(p.pid, signal.SIGKILL)
    p.wait()
    deadline = time.monotonic() + 10
    while pathlib.Path(f"/proc/{pid_s}").exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not pathlib.Path(f"/proc/{pid_s}").exists()
    # The next start sweeps the orphaned state directory.
    with qvsandbox.Host("qvsbxnext"):
        assert not pathlib.Path(state).exists()


def test_command_line_runs_a_command_and_returns_its_status():
    r = subprocess.run([sys.executable, str(qvsandbox.REPO / "scripts" / "qvsandbox.py"), "--", "sh", "-c",
                        "useradd qvsbxcli && exit 3"], capture_output=True)
    assert r.returncode == 3
    assert b"qvsbxcli" not in pathlib.Path("/etc/passwd").read_bytes()
    r = subprocess.run([sys.executable, str(qvsandbox.REPO / "scripts" / "qvsandbox.py"), "--timeout", "1", "--",
                        "sleep", "100"], capture_output=True)
    assert r.returncode == 124


def test_tool_binary_under_tmp_is_installed(tmp_path):
    # The host hides the machine's /tmp, so a binary there must still arrive.
    src = tmp_path / "tool"
    src.write_bytes(pathlib.Path("/bin/true").read_bytes())
    src.chmod(0o755)
    with qvsandbox.Host("qvsbxtmp", binary=src) as h:
        assert h.qv([]).returncode == 0
    with pytest.raises(qvsandbox.SandboxError):
        qvsandbox.Host("qvsbxnone", binary=tmp_path / "missing").start()
