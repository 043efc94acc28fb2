"""Peers that fail, on a sandboxed group with real OpenSSH servers: each
fault ends the fetch with a clear error naming the peer in the log, within
the peer's time limit plus a second, without a crash and without leaving a
descriptor open. Host 1 fetches host 2 (address g.addr(1)) with a time
limit of 2 s."""

import dataclasses
import socket
import subprocess
from typing import Callable

import pytest
import qvsandbox

import remote_helpers as rh

LIMIT_S = 2
READ_LIMIT = 16 << 20
NO_EXPORT_USER = "qvnoexp"


@pytest.fixture(scope="module")
def group():
    with qvsandbox.Group(2, prefix="qvx", timeout_ns=LIMIT_S * 10**9) as g:
        p = g[1]
        rh.make_accounts(p, "2")
        # Enough accounts that a transfer can be cut in the middle.
        p.run(["/usr/bin/python3", str(rh.REPO / "bench" / "gen_accounts.py"), "--users", "20000", "--base",
               "/etc", "--out", "/etc", "--group", "bkusers"], check=True, timeout=300)
        cfg = g.config(1)
        cfg["groups"] = [qvsandbox.BACKUP_GROUP, "bkusers"]
        g.write_config(1, cfg)
        # A login user outside the exporter group, and the peer's scripts.
        p.sh(f"useradd -m -s /bin/sh {NO_EXPORT_USER} && usermod -p '*' {NO_EXPORT_USER}\n"
             f"cp -a /home/{qvsandbox.LOGIN_USER}/.ssh /home/{NO_EXPORT_USER}/.ssh\n"
             f"chown -R {NO_EXPORT_USER}: /home/{NO_EXPORT_USER}/.ssh\n"
             "install -d /srv/bin")
        for name, body in SCRIPTS.items():
            p.write(f"/srv/bin/{name}", "#!/bin/sh\n" + body + "\n", mode=0o755)
        # A login key the peer does not know, and a host key of a type no peer has.
        g[0].sh("ssh-keygen -q -N '' -t ed25519 -f /root/.ssh/stranger\n"
                "ssh-keygen -q -N '' -t ecdsa -f /root/.ssh/other_ecdsa")
        yield g


# The peer's command, for the SSH way.
SCRIPTS = {
    "stderr-byte": f"{rh.TOOL} export\nprintf x >&2",
    "line-first": f"echo 'Welcome to the backup host'\nexec {rh.TOOL} export",
    "killed": "kill -KILL $$",
    "both-streams": "head -c 8000000 /dev/zero | tr '\\0' e >&2 &\n"
                    "head -c 8000000 /dev/zero | tr '\\0' o\nwait",
    "endless-out": "exec cat /dev/zero",
    "endless-err": "exec cat /dev/zero >&2",
    "silent": "exec sleep 600",
}


class SilentListener:
    """Accepts TCP connections (in the kernel's queue) and never speaks."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


@dataclasses.dataclass
class Case:
    name: str
    entry: Callable  # (g, ctx) -> the peer's configuration entry
    error: str  # part of the fetch's error text; {peer} is the connection string
    logs: list = dataclasses.field(default_factory=list)  # (level, text) pairs; text may hold {peer}
    setup: Callable | None = None  # (g, ctx) before the fetch
    teardown: Callable | None = None  # (g, ctx) after it, whatever happened
    min_s: float = 0.0  # the fetch takes at least this long (it waits out the limit)


def sftp(g, ctx, **auth):
    return g.peer_entry(1, **auth)


def ssh(g, ctx, user="root", sync=None, **extra):
    e = g.peer_entry(1, user=user)
    e["ssh_only"] = True
    e["sync"] = sync or rh.TOOL
    e.update(extra)
    return e


def script(name, user="root"):
    return lambda g, ctx: ssh(g, ctx, user=user, sync=f"/srv/bin/{name}")


def keys(*pairs):
    return lambda g, ctx: sftp(g, ctx, hostkeys=[{"type": t, "key": k(g)} for t, k in pairs])


def peer_key(kind, host=1):
    return lambda g: g.host_keys[host][kind]


def relayed(mode, way):
    """The peer behind a relay that cuts or stalls the connection half-way
    through the transfer (measured first through an undisturbed relay)."""

    def setup(g, ctx):
        with rh.Relay((g.addr(1), 22)) as probe:
            ctx["entry"] = dict(base(g, ctx), addr="127.0.0.1", port=probe.port)
            rh.write_peer_config(g, 0, [ctx["entry"]])
            f = rh.fetch(g[0], 0)
            assert f.rc == 0, f.log
            total = probe.server_bytes
        assert total > 1_000_000, total
        ctx["relay"] = rh.Relay((g.addr(1), 22), mode, total // 2)
        ctx["entry"]["port"] = ctx["relay"].port

    def base(g, ctx):
        return ssh(g, ctx) if way == "ssh" else sftp(g, ctx)

    def teardown(g, ctx):
        if "relay" in ctx:
            ctx["relay"].close()

    return setup, (lambda g, ctx: ctx["entry"]), teardown


def listener_setup(g, ctx):
    ctx["listener"] = SilentListener()


def listener_teardown(g, ctx):
    ctx["listener"].close()


def known_hosts(path, line):
    def setup(g, ctx):
        g[0].write(path, line(g) + "\n")

    def teardown(g, ctx):
        g[0].run(["rm", "-f", path])

    return setup, teardown


def peer_gshadow(how):
    def setup(g, ctx):
        g[1].sh("mv /etc/gshadow /etc/gshadow.qvsave" + ("; ln -s /dev/zero /etc/gshadow" if how == "endless" else ""))

    def teardown(g, ctx):
        g[1].sh("rm -f /etc/gshadow; mv /etc/gshadow.qvsave /etc/gshadow")

    return setup, teardown


cut_ssh, cut_ssh_entry, cut_ssh_down = relayed("cut", "ssh")
cut_sftp, cut_sftp_entry, cut_sftp_down = relayed("cut", "sftp")
stall_ssh, stall_ssh_entry, stall_ssh_down = relayed("stall", "ssh")
stall_sftp, stall_sftp_entry, stall_sftp_down = relayed("stall", "sftp")
kh_user, kh_user_down = known_hosts("/root/.ssh/known_hosts", lambda g: f"{g.addr(1)} ssh-ed25519 "
                                    + g.host_keys[1]["ssh-ed25519"])
kh_system, kh_system_down = known_hosts("/etc/ssh/ssh_known_hosts", lambda g: f"{g.addr(1)} ssh-ed25519 "
                                        + g.host_keys[1]["ssh-ed25519"])
kh_other, kh_other_down = known_hosts("/root/.ssh/known_hosts", lambda g: f"{g.addr(1)} ssh-ed25519 "
                                      + g.host_keys[0]["ssh-ed25519"])
no_gshadow, no_gshadow_down = peer_gshadow("missing")
endless_gshadow, endless_gshadow_down = peer_gshadow("endless")
FAULTS = [
    # -- the connection
    Case("refused", lambda g, ctx: dict(sftp(g, ctx), port=2),
         "dial tcp {addr}:2: connect: Connection refused",
         [("ERROR", "conf.Remote.connect: Received error sshing to remote host '{addr}:2': dial tcp {addr}:2: "
                    "connect: Connection refused")]),
    Case("accepts TCP and never speaks",
         lambda g, ctx: dict(sftp(g, ctx), addr="127.0.0.1", port=ctx["listener"].port),
         f"ssh: handshake failed: no answer from the peer within {LIMIT_S}s during the SSH handshake",
         [("ERROR", "conf.Remote.GetSysAuth: Received error connecting to remote host '127.0.0.1:{port}': ssh: "
                    "handshake failed: no answer")],
         listener_setup, listener_teardown, min_s=LIMIT_S),
    Case("closes mid-transfer, SSH way", cut_ssh_entry, "the connection broke",
         [("ERROR", "Remote.getSysAuthSsh: Received error from session on '127.0.0.1:{port}': the connection broke")],
         cut_ssh, cut_ssh_down),
    Case("closes mid-transfer, SFTP way", cut_sftp_entry, " /etc/",
         [("ERROR", "conf.Remote.getSysAuthSftp: Error reading ")], cut_sftp, cut_sftp_down),
    Case("stalls mid-transfer, SSH way", stall_ssh_entry,
         f"the connection broke: no answer from the peer within {LIMIT_S}s during waiting for the command's output",
         [("ERROR", "Remote.getSysAuthSsh: Received error from session on '127.0.0.1:{port}': the connection broke")],
         stall_ssh, stall_ssh_down, min_s=LIMIT_S),
    Case("stalls mid-transfer, SFTP way", stall_sftp_entry,
         f"no answer from the peer within {LIMIT_S}s during an SFTP ",
         [("ERROR", "conf.Remote.getSysAuthSftp: Error reading ")], stall_sftp, stall_sftp_down, min_s=LIMIT_S),
    Case("command never answers", script("silent"),
         f"the connection broke: no answer from the peer within {LIMIT_S}s during waiting for the command's output",
         [], min_s=LIMIT_S),
    # -- the host key
    Case("wrong pinned key", keys(("ssh-ed25519", peer_key("ssh-ed25519", 0))),
         "ssh: handshake failed: host key matches none of the configured keys",
         [("WARNING", "conf.Remote.hostkeyCb: Could not verify any known host key for '{addr}:22' with key type "
                      "'ssh-ed25519'; INVALID.")]),
    Case("no host-key list", lambda g, ctx: {"addr": g.addr(1), "port": 22, "auth": {}},
         "ssh: handshake failed: invalid host key type",
         [("WARNING", "conf.Remote.hostkeyCb: Remote '{addr}:22' sent an unmatched host key type 'ssh-ed25519'; "
                      "INVALID.")]),
    Case("key type not pinned (the peer has none of the pinned type)", keys(("ecdsa-sha2-nistp256", lambda g: g[0].read("/root/.ssh/other_ecdsa.pub").split()[1].decode())),
         "ssh: handshake failed: ", []),
    Case("only rsa-sha2-256 pinned", keys(("rsa-sha2-256", peer_key("ssh-rsa"))),
         "ssh: handshake failed: invalid host key type",
         [("WARNING", "conf.Remote.hostkeyCb: Remote '{addr}:22' sent an unmatched host key type 'ssh-rsa'; "
                      "INVALID.")]),
    Case("empty list, key in no known-hosts file", lambda g, ctx: sftp(g, ctx, hostkeys=[]),
         "ssh: handshake failed: host key not found in the known-hosts files",
         [("WARNING", "conf.Remote.hostkeyCb: The ssh-ed25519 hostkey of '{addr}:22' is not in the known-hosts "
                      "files; INVALID.")]),
    Case("empty list, another key in the user's known-hosts file", lambda g, ctx: sftp(g, ctx, hostkeys=[]),
         "ssh: handshake failed: host key differs from the keys in the known-hosts files",
         [("WARNING", "conf.Remote.hostkeyCb: The ssh-ed25519 hostkey of '{addr}:22' differs from the keys the "
                      "known-hosts files hold for it; INVALID.")], kh_other, kh_other_down),
    Case("unknown login key", lambda g, ctx: sftp(g, ctx, auth_keys=["/root/.ssh/stranger"]),
         "ssh: unable to authenticate as 'root': the peer accepted none of the 1 offered key(s)",
         [("ERROR", "conf.Remote.connect: Received error sshing to remote host '{addr}:22': ssh: unable to "
                    "authenticate")]),
    # -- the peer's command
    Case("one byte on standard error, status 0", script("stderr-byte"), "the peer's command wrote to standard error",
         [("WARNING", "Remote.getSysAuthSsh: Received STDERR from roradere command from remote '{addr}:22': x"),
          ("ERROR", "conf.Remote.GetSysAuth: Received error getting system auth via SSH for '{addr}:22': the "
                    "peer's command wrote to standard error")]),
    Case("exits 32 (login user not in the exporter group)",
         lambda g, ctx: ssh(g, ctx, user=NO_EXPORT_USER), "command exited with status 32",
         [("ERROR", "Remote.getSysAuthSsh: Received error from session on '{addr}:22': command exited with status 32"
                    "\nSTDOUT: You are not in one of the authorized groups for this operation. Exiting.\n\n"
                    "STDERR: ERROR: permission denied\n")]),
    Case("a line before the document", script("line-first"), "",
         [("ERROR", "conf.Remote.getSysAuthSsh: Received error while unmarshaling export from '{addr}:22': ")]),
    Case("killed by a signal", script("killed"), "command was killed by signal KILL",
         [("ERROR", "Remote.getSysAuthSsh: Received error from session on '{addr}:22': command was killed by "
                    "signal KILL")]),
    Case("program missing on the peer", lambda g, ctx: ssh(g, ctx, sync="/srv/bin/not-there"),
         "command exited with status 127", []),
    Case("much on both streams at once", script("both-streams"), "the peer's command wrote to standard error",
         [("WARNING", "Remote.getSysAuthSsh: Received STDERR from roradere command from remote '{addr}:22': eee")]),
    Case("standard output never ends", script("endless-out"),
         f"standard output of the command on '{{addr}}:22' holds more than {READ_LIMIT} bytes: more data than the "
         "read bound allows", []),
    Case("standard error never ends", script("endless-err"),
         f"standard error of the command on '{{addr}}:22' holds more than {READ_LIMIT} bytes", []),
    # -- the peer's files
    Case("SFTP peer lacking /etc/gshadow", sftp, "open /etc/gshadow: no such file",
         [("ERROR", "conf.Remote.getFile: Received error opening file '/etc/gshadow' on '{addr}:22': open "
                    "/etc/gshadow: no such file"),
          ("ERROR", "conf.Remote.getSysAuthSftp: Error reading gshadow for '{addr}:22': open /etc/gshadow: no such "
                    "file")], no_gshadow, no_gshadow_down),
    Case("SFTP file that never ends", sftp,
         f"file /etc/gshadow on '{{addr}}:22' holds more than {READ_LIMIT} bytes: more data than the read bound "
         "allows",
         [("ERROR", "conf.Remote.getFile: Received error reading file '/etc/gshadow' on '{addr}:22': ")],
         endless_gshadow, endless_gshadow_down),
]


@pytest.mark.parametrize("case", FAULTS, ids=[c.name for c in FAULTS])
def test_fault(group, case):
    g = group
    ctx = {}
    try:
        if case.setup:
            case.setup(g, ctx)
        entry = case.entry(g, ctx)
        rh.write_peer_config(g, 0, [entry])
        f = rh.fetch(g[0], 0, read_limit=READ_LIMIT, timeout=60)
    finally:
        if case.teardown:
            case.teardown(g, ctx)
    fill = {"addr": g.addr(1), "port": entry.get("port", 22)}
    assert f.rc == 1, f.log  # a failed fetch, not a crash
    assert "fetch_peer: error: " in f.log, f.log[-3000:]
    err = f.log.rsplit("fetch_peer: error: ", 1)[-1]
    assert case.error.format(**fill) in err, f.log[-3000:]
    for level, text in case.logs:
        assert f"[{level}] {text.format(**fill)}" in f.log, text + "\n" + f.log[-3000:]
    # Within the time limit plus a second; a fault that waits does wait.
    assert f.elapsed < LIMIT_S + 1, f.elapsed
    assert f.elapsed >= case.min_s * 0.95, f.elapsed
    assert f.fds_after == f.fds_before


@pytest.mark.parametrize("where", ["user", "system"])
def test_empty_list_accepts_a_key_from_the_known_hosts_files(group, where):
    g = group
    setup, teardown = (kh_user, kh_user_down) if where == "user" else (kh_system, kh_system_down)
    try:
        setup(g, {})
        rh.write_peer_config(g, 0, [g.peer_entry(1, hostkeys=[])])
        f = rh.fetch(g[0], 0)
    finally:
        teardown(g, {})
    assert f.rc == 0, f.log
    assert f.has("DEBUG", f"conf.Remote.hostkeyCb: Found the ssh-ed25519 hostkey of '{g.addr(1)}:22' in the "
                          "known-hosts files; VALID."), f.log


def test_only_the_configured_keys_are_offered(group):
    # An agent holding a key the peer accepts is never asked, nor is the
    # accepted ~/.ssh/id_ed25519 tried when another key is configured.
    g = group
    h = g[0]
    sock = "/run/qv-agent.sock"
    h.popen(["ssh-agent", "-D", "-a", sock], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert rh.wait_until(lambda: h.exists(sock))
    h.run(["ssh-add", "-q", qvsandbox.CLIENT_KEY], env={"SSH_AUTH_SOCK": sock}, check=True)
    # The agent's key opens the peer for a client that asks agents.
    r = h.run(["ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
               "-o", "IdentityFile=/root/.ssh/stranger", f"root@{g.addr(1)}", "true"], env={"SSH_AUTH_SOCK": sock})
    assert r.returncode == 0, r.stderr
    rh.write_peer_config(g, 0, [g.peer_entry(1, auth_keys=["/root/.ssh/stranger"])])
    f = rh.fetch(h, 0, env={"SSH_AUTH_SOCK": sock})
    assert f.rc == 1, f.log
    assert "ssh: unable to authenticate as 'root': the peer accepted none of the 1 offered key(s)" in f.log


def test_a_failed_peer_leaves_the_next_fetch_unharmed(group):
    # The peer stays usable after every fault above: a clean fetch works.
    g = group
    rh.write_peer_config(g, 0, [g.peer_entry(1)])
    f = rh.fetch(g[0], 0)
    assert f.rc == 0, f.log
