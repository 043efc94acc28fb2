"""The sandboxed group of hosts: real sshd per host on its own address,
host keys, logins, names and the tool's configuration; nothing left behind,
also when the harness is killed."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time
import tomllib

import qvsandbox

import remote_helpers as rh


def listening() -> str:
    return subprocess.run(["ss", "-Hltn"], capture_output=True, text=True, check=True).stdout


def known_hosts(g) -> str:
    return "".join(f"{g.addr(j)},{g.prefix}{j + 1} {t} {k}\n" for j in range(len(g))
                   for t, k in g.host_keys[j].items())


def test_hosts_reach_each_other_over_ssh():
    t0 = time.monotonic()
    with qvsandbox.Group(3, prefix="qvg") as g:
        print(f"group of 3 up in {time.monotonic() - t0:.1f} s")
        ports = listening()
        for i in range(3):
            assert f"{g.addr(i)}:22 " in ports
        assert "0.0.0.0:22 " not in ports and "*:22 " not in ports
        # Own host keys, one of each kind per host.
        assert len({k for keys in g.host_keys for k in keys.values()}) == 6
        assert all(set(keys) == {"ssh-ed25519", "ssh-rsa"} for keys in g.host_keys)
        g[0].write("/root/.ssh/known_hosts", known_hosts(g))
        strict = ["ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes"]
        for j, login in ((1, "root"), (2, qvsandbox.LOGIN_USER)):
            r = g[0].run(strict + [f"{login}@{g.prefix}{j + 1}", "hostname; id -un; id -Gn"])
            assert r.returncode == 0, r.stderr
            name, user, groups = r.stdout.decode().split("\n")[:3]
            assert (name, user) == (f"{g.prefix}{j + 1}", login)
            if login != "root":
                assert qvsandbox.EXPORT_GROUP in groups.split()
        # The RSA host key is served too.
        r = g[0].run(strict + ["-o", "HostKeyAlgorithms=rsa-sha2-512", f"root@{g.addr(2)}", "true"])
        assert r.returncode == 0, r.stderr
        # Each host's configuration lists the others with their keys pinned,
        # and the tool loads it.
        for i in range(3):
            cfg = tomllib.loads(g[i].read(qvsandbox.CONFIG_PATH).decode())
            assert [h["Address"] for h in cfg["RemoteHost"]] == [g.addr(j) for j in range(3) if j != i]
            for h in cfg["RemoteHost"]:
                j = [g.addr(k) for k in range(3)].index(h["Address"])
                pinned = {(k["KeyType"], k["Key"]) for k in h["Authentication"]["Hostkey"]}
                assert pinned == set(g.host_keys[j].items())
            r = g[i].qv(["list", "--simple"])
            assert r.returncode == 0, r.stderr
        t1 = time.monotonic()
    print(f"group of 3 down in {time.monotonic() - t1:.1f} s")


def test_stop_leaves_nothing():
    g = qvsandbox.Group(2, prefix="qvgs").start()
    states = [g.state] + [h.state for h in g]
    inits = [h.pid for h in g]
    addrs = [g.addr(i) for i in range(2)]
    g.stop()
    assert not any(p.exists() for p in states)
    assert not any(pathlib.Path(f"/proc/{pid}").exists() for pid in inits)
    ports = listening()
    assert not any(f"{a}:22 " in ports for a in addrs)


def test_two_groups_at_once_use_different_addresses():
    with qvsandbox.Group(1, prefix="qvga") as a, qvsandbox.Group(1, prefix="qvgb") as b:
        assert a.addr(0) != b.addr(0)
        for g in (a, b):
            r = g[0].run(["ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                          "UserKnownHostsFile=/dev/null", f"root@{g.addr(0)}", "hostname"])
            assert r.stdout.strip() == g[0].name.encode(), r.stderr


def test_killed_harness_takes_the_group_along(tmp_path):
    script = tmp_path / "harness.py"
    script.write_text(textwrap.dedent(f"""
        import sys, time
        sys.path.insert(0, {str(qvsandbox.REPO / 'scripts')!r})
        import qvsandbox
        g = qvsandbox.Group(2, prefix="qvgk").start()
        print(g.state, g.addr(0), g.addr(1), *[h.pid for h in g], *[h.state for h in g], flush=True)
        time.sleep(1000)
    """))
    p = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True)
    fields = p.stdout.readline().split()
    assert fields, "the harness did not start its group"
    state, addrs, inits, host_states = fields[0], fields[1:3], fields[3:5], fields[5:7]
    os.kill(p.pid, signal.SIGKILL)
    p.wait()
    assert rh.wait_until(lambda: not any(pathlib.Path(f"/proc/{pid}").exists() for pid in inits))
    assert rh.wait_until(lambda: not any(f"{a}:22 " in listening() for a in addrs))
    # The next start sweeps what the dead harness left in the state root.
    with qvsandbox.Group(1, prefix="qvgn"):
        assert not pathlib.Path(state).exists()
        assert not any(pathlib.Path(s).exists() for s in host_states)
