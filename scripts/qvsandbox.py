#!/usr/bin/env python3
"""Throwaway sandboxed hosts for tests and the demo.

A host is a process tree in its own mount, UTS and PID namespaces:
  - /etc is an overlay (lower: the machine's /etc, upper: the host's state
    directory), so useradd and friends change only the overlay;
  - /home, /tmp, /srv, /root, /run, /var/log and /dev are fresh tmpfs (with
    the usual device nodes and a private devpts in /dev);
  - further directories given as Host(overlays=...) (say /usr and /var/lib,
    for a package installed with dpkg) are overlays like /etc;
  - the tool under test is installed setuid root at /run/qv/qv_roradere, the
    way a real install runs it.
Commands enter a host with nsenter. A host shares the machine's network
namespace; a group of hosts (Group below) gives host N the loopback address
127.0.0.(10+N), where its own sshd listens, and names every host in each
host's /etc/hosts.

Clean-up: stop() kills the host's init (PID 1 of its namespace, which takes
every process of the host with it, sshd included) and removes the state
directory. Mounts live only in the host's namespace and vanish with it. If
the harness itself dies, the kernel kills the host (PR_SET_PDEATHSIG on
unshare and --kill-child), and the next start sweeps state directories
whose owner is gone.

Run `scripts/qvsandbox.py --help` for the command-line use.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import ctypes
import json
import os
import pathlib
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from typing import Iterable, Mapping, Sequence

REPO = pathlib.Path(__file__).resolve().parent.parent
STATE_ROOT = pathlib.Path(os.environ.get("QV_SANDBOX_ROOT", "/var/tmp/qv_roradere-sandbox"))
DEFAULT_BINARY = REPO / "build" / "cmd" / "qv_roradere" / "qv_roradere"
TOOL_PATH = "/run/qv/qv_roradere"
CLEAN_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
_PR_SET_PDEATHSIG = 1

# The host's init: mounts the fresh file systems, reports ready, then waits.
_INIT = r"""
set -eu
S="$1"; NAME="$2"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$S/upper,workdir=$S/work" /etc
# Further overlays (Host overlays=): each with its own upper and work directory.
n=0
for d in ${QV_OVERLAYS:-}; do
  n=$((n + 1)); mkdir -p "$S/overlay$n/upper" "$S/overlay$n/work"
  mount -t overlay overlay -o "lowerdir=$d,upperdir=$S/overlay$n/upper,workdir=$S/overlay$n/work" "$d"
done
# The checkout and the build (QV_KEEP, one path a line) stay visible where
# they are, read-only, when they lie in a tree that the host replaces
# (a clone in /tmp or /root): tests run the build's drivers and scripts
# inside the host.
k=0
old_ifs=$IFS; IFS='
'
for p in ${QV_KEEP:-}; do
  k=$((k + 1)); mkdir -p "$S/keep$k"; mount --rbind "$p" "$S/keep$k"
done
IFS=$old_ifs
for d in /home /srv /root /run /var/log; do
  mkdir -p "$d" 2>/dev/null || true
  mount -t tmpfs -o mode=0755 tmpfs "$d"
done
mount -t tmpfs -o mode=1777 tmpfs /tmp
k=0
IFS='
'
for p in ${QV_KEEP:-}; do
  k=$((k + 1))
  if [ ! -d "$p" ]; then
    mkdir -p "$p"; mount --rbind "$S/keep$k" "$p"; mount -o remount,bind,ro "$p"
  fi
  umount -l "$S/keep$k"
done
IFS=$old_ifs
chmod 0700 /root
mount -t tmpfs -o mode=0755 tmpfs /dev
for n in "null 1 3" "zero 1 5" "full 1 7" "random 1 8" "urandom 1 9" "tty 5 0"; do
  set -- $n; mknod -m 666 "/dev/$1" c "$2" "$3"
done
mkdir -p /dev/pts /dev/shm
mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts /dev/pts
ln -s pts/ptmx /dev/ptmx
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
mkdir -p /run/qv /run/sshd /var/log/journal
chmod 0755 /run/qv
hostname "$NAME"
if [ -f "$S/qv_roradere" ]; then
  cp "$S/qv_roradere" /run/qv/qv_roradere
  chown root:root /run/qv/qv_roradere
  chmod 4755 /run/qv/qv_roradere
fi
echo ready > "$S/ready"
exec sleep infinity
"""


def _set_pdeathsig() -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    os.setsid()


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def sweep_stale() -> None:
    """Removes state directories left by hosts whose owner process is gone."""
    if not STATE_ROOT.is_dir():
        return
    for d in STATE_ROOT.iterdir():
        owner = d / "owner"
        try:
            pid = int(owner.read_text().strip())
        except (OSError, ValueError):
            pid = 0
        if pid and _pid_alive(pid):
            continue
        if not pid:
            # Another process may have just made it and not yet written its
            # owner: only one without an owner for a minute is left over.
            try:
                if time.time() - d.stat().st_mtime < 60:
                    continue
            except OSError:
                continue
        shutil.rmtree(d, ignore_errors=True)


class SandboxError(RuntimeError):
    pass


# Trees the init already gives the host, or that must stay as they are.
_NO_OVERLAY = ("/etc", "/home", "/tmp", "/srv", "/root", "/run", "/var/log", "/dev", "/proc", "/sys")


def _check_overlays(dirs: Sequence[str]) -> tuple[str, ...]:
    """Extra directories to overlay in a host: absolute, existing, one word
    each, none that the host already makes private or needs as it is (the
    state directory lives below /var/tmp)."""
    out = []
    for d in dirs:
        p = os.path.normpath(d)
        if (not p.startswith("/") or p == "/" or any(c.isspace() for c in p)
                or any(p == t or p.startswith(t + "/") for t in _NO_OVERLAY)
                or STATE_ROOT.as_posix().startswith(p + "/") or not os.path.isdir(p)):
            raise SandboxError(f"cannot overlay {d!r} in a host")
        out.append(p)
    return tuple(out)


class Host:
    """One sandboxed host. Use as a context manager, or start()/stop()."""

    def __init__(self, name: str = "qvhost", binary: str | os.PathLike | None = None,
                 start_timeout: float = 30.0, addr: str | None = None, overlays: Sequence[str] = ()):
        self.name = name
        self._binary_given = bool(binary or os.environ.get("QV_BINARY"))
        self.binary = pathlib.Path(binary or os.environ.get("QV_BINARY") or DEFAULT_BINARY)
        self.start_timeout = start_timeout
        self.addr = addr  # loopback address of this host in a group, if any
        self.overlays = _check_overlays(overlays)
        self.state: pathlib.Path | None = None
        self._unshare: subprocess.Popen | None = None
        self.pid: int | None = None  # the host's init, as seen from outside
        self._children: list[subprocess.Popen] = []

    # -- life cycle ---------------------------------------------------------

    def start(self) -> "Host":
        if os.geteuid() != 0:
            raise SandboxError("the host sandbox needs root")
        sweep_stale()
        STATE_ROOT.mkdir(parents=True, exist_ok=True)
        self.state = pathlib.Path(tempfile.mkdtemp(prefix=f"{self.name}.", dir=STATE_ROOT))
        (self.state / "owner").write_text(str(os.getpid()))
        for sub in ("upper", "work"):
            (self.state / sub).mkdir()
        # The binary may live anywhere, /tmp included, which the host hides:
        # the init installs it from a copy in the state directory.
        if self.binary.is_file():
            shutil.copy2(self.binary, self.state / "qv_roradere")
        elif self._binary_given:
            self.stop()
            raise SandboxError(f"tool binary {self.binary} does not exist")
        env = {"PATH": CLEAN_PATH, "QV_OVERLAYS": " ".join(self.overlays), "QV_KEEP": "\n".join(self._kept())}
        self._unshare = subprocess.Popen(
            ["unshare", "--mount", "--uts", "--pid", "--fork", "--mount-proc", "--propagation", "private",
             "--kill-child=SIGKILL", "/bin/sh", "-c", _INIT, "qvinit", str(self.state), self.name],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env=env, preexec_fn=_set_pdeathsig)
        deadline = time.monotonic() + self.start_timeout
        ready = self.state / "ready"
        while not ready.exists():
            if self._unshare.poll() is not None:
                err = self._unshare.stderr.read().decode(errors="replace") if self._unshare.stderr else ""
                self.stop()
                raise SandboxError(f"host {self.name} failed to start: {err.strip()}")
            if time.monotonic() > deadline:
                self.stop()
                raise SandboxError(f"host {self.name} did not start within {self.start_timeout} s")
            time.sleep(0.01)
        self.pid = self._find_init()
        return self

    def _kept(self) -> list[str]:
        """The checkout and the binary's build tree, when a tree the host
        replaces holds them."""
        masked = ("/tmp", "/home", "/srv", "/root", "/run", "/var/log")
        paths = {str(REPO)}
        if len(self.binary.resolve().parents) > 2:
            paths.add(str(self.binary.resolve().parents[2]))  # <build>/cmd/qv_roradere/qv_roradere
        keep = []
        for p in sorted(paths):
            if any(p == m or p.startswith(m + "/") for m in masked) and "\n" not in p:
                if not any(p.startswith(k + "/") for k in keep):
                    keep.append(p)
        return keep

    def _find_init(self) -> int:
        assert self._unshare is not None
        children = pathlib.Path(f"/proc/{self._unshare.pid}/task/{self._unshare.pid}/children")
        for _ in range(500):
            ids = children.read_text().split()
            if ids:
                return int(ids[0])
            time.sleep(0.01)
        raise SandboxError("host init process not found")

    def stop(self) -> None:
        # The init goes first: the kernel then kills every process of the
        # host, and the nsenter of each started process, still alive outside,
        # reaps its own child at once. Killed first, an nsenter would leave
        # its child to the machine's init, which may take a second or two to
        # reap it, and the host's end waits for that.
        if self.pid is not None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGKILL)
        for p in self._children:
            with contextlib.suppress(subprocess.TimeoutExpired):
                p.wait(timeout=5)
            if p.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    p.kill()
                with contextlib.suppress(Exception):
                    p.wait(timeout=10)
        self._children.clear()
        if self._unshare is not None:
            # unshare reaps the init and exits once it is gone.
            try:
                self._unshare.wait(timeout=10)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    self._unshare.kill()
                with contextlib.suppress(Exception):
                    self._unshare.wait(timeout=10)
            if self._unshare.stderr:
                self._unshare.stderr.close()
        if self.state is not None:
            shutil.rmtree(self.state, ignore_errors=True)
        self.pid = None
        self._unshare = None
        self.state = None

    def __enter__(self) -> "Host":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- running things -----------------------------------------------------

    def _enter(self, argv: Sequence[str], user: str | None, cwd: str | None) -> list[str]:
        if self.pid is None:
            raise SandboxError(f"host {self.name} is not running")
        cmd = ["nsenter", "-t", str(self.pid), "-m", "-u", "-p", "-w/"]
        if cwd is not None and cwd != "/":
            # nsenter opens -w's directory before it enters the host, so a
            # directory that exists only inside the host is entered by a shell.
            cmd += ["/bin/sh", "-c", 'cd "$0" && exec "$@"', cwd]
        if user is not None:
            # Real uid/gid of the user, its groups from the host's /etc/group.
            # A setuid-root binary then runs with effective uid 0.
            cmd += ["setpriv", "--reuid", user, "--regid", self._gid_of(user), "--init-groups", "--"]
        return cmd + list(argv)

    def _gid_of(self, user: str) -> str:
        for line in self.read("/etc/passwd").decode().splitlines():
            f = line.split(":")
            if f and f[0] == user and len(f) > 3:
                return f[3]
        raise SandboxError(f"no user {user!r} in host {self.name}")

    def _env(self, env: Mapping[str, str] | None, clean: bool) -> dict[str, str]:
        base = {"PATH": CLEAN_PATH, "LANG": "C", "HOME": "/root", "TERM": "dumb"} if clean else dict(os.environ)
        if env:
            base.update(env)
        return base

    def run(self, argv: Sequence[str] | str, *, user: str | None = None, input: bytes | str | None = None,
            env: Mapping[str, str] | None = None, timeout: float = 120, check: bool = False,
            cwd: str | None = None) -> subprocess.CompletedProcess:
        """Runs argv (or a shell line) inside the host and waits for it."""
        if isinstance(argv, str):
            argv = ["/bin/sh", "-c", argv]
        if isinstance(input, str):
            input = input.encode()
        r = subprocess.run(self._enter(argv, user, cwd), input=input,
                           stdin=None if input is not None else subprocess.DEVNULL,
                           capture_output=True, env=self._env(env, True), timeout=timeout)
        if check and r.returncode != 0:
            raise SandboxError(
                f"[{self.name}] {shlex.join(argv)} exited {r.returncode}:\n"
                f"{r.stdout.decode(errors='replace')}{r.stderr.decode(errors='replace')}")
        return r

    def sh(self, script: str, **kw) -> subprocess.CompletedProcess:
        """A shell line as root inside the host; fails loudly by default."""
        kw.setdefault("check", True)
        return self.run(["/bin/sh", "-ec", script], **kw)

    def qv(self, args: Sequence[str], *, user: str | None = None, input: bytes | str | None = None,
           env: Mapping[str, str] | None = None, timeout: float = 120) -> subprocess.CompletedProcess:
        """Runs the installed tool; user= runs it as that user (setuid root)."""
        return self.run([TOOL_PATH, *args], user=user, input=input, env=env, timeout=timeout)

    def popen(self, argv: Sequence[str], *, user: str | None = None, env: Mapping[str, str] | None = None,
              **kw) -> subprocess.Popen:
        """Starts argv inside the host; stopped with the host if still running."""
        kw.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(self._enter(argv, user, None), env=self._env(env, True), **kw)
        self._children.append(p)
        return p

    # -- files (through the host's root, as root) ---------------------------

    def hostpath(self, path: str) -> pathlib.Path:
        if self.pid is None:
            raise SandboxError(f"host {self.name} is not running")
        return pathlib.Path(f"/proc/{self.pid}/root") / path.lstrip("/")

    def read(self, path: str) -> bytes:
        return self.hostpath(path).read_bytes()

    def exists(self, path: str) -> bool:
        return os.path.lexists(self.hostpath(path))

    def write(self, path: str, data: bytes | str, mode: int = 0o644, owner: str | None = None) -> None:
        if isinstance(data, str):
            data = data.encode()
        q = shlex.quote(path)
        self.run(["/bin/sh", "-ec", f"mkdir -p \"$(dirname {q})\"; cat > {q}; chmod {mode:o} {q}"
                  + (f"; chown {shlex.quote(owner)} {q}" if owner else "")], input=data, check=True)


SSHD = "/usr/sbin/sshd"
SFTP_SERVER = "/usr/lib/openssh/sftp-server"
# Made on every host of a group: a non-root login user for the SSH way, in
# the exporter group of the tool's configuration.
LOGIN_USER = "qvsync"
EXPORT_GROUP = "qvexport"
BACKUP_GROUP = "qvbackup"
ADMIN_GROUP = "qvadmin"
CLIENT_KEY = "/root/.ssh/id_ed25519"
CONFIG_PATH = "/etc/qv_roradere/config.ini"

_SSHD_CONFIG = """\
# Written by qvsandbox for host {name}.
ListenAddress {addr}:22
HostKey /etc/ssh/ssh_host_ed25519_key
HostKey /etc/ssh/ssh_host_rsa_key
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
AuthorizedKeysFile .ssh/authorized_keys
StrictModes yes
PidFile /run/sshd.pid
PrintMotd no
UseDNS no
MaxStartups 100:30:200
LogLevel VERBOSE
Subsystem sftp {sftp}
{extra}
"""


def _net_lock(octet: int) -> socket.socket | None:
    """Claims the address block 127.0.<octet>.0/24 for this process: a name in
    the abstract socket namespace, gone with the process whatever happens."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.bind(f"\0qvsandbox-net-{octet}")
    except OSError:
        s.close()
        return None
    return s


def _port_free(addr: str, port: int = 22) -> bool:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((addr, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def _keygen(kind: str, path: pathlib.Path, comment: str) -> subprocess.Popen:
    argv = ["ssh-keygen", "-q", "-N", "", "-t", kind, "-C", comment, "-f", str(path)]
    if kind == "rsa":
        argv += ["-b", "2048"]
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            env={"PATH": CLEAN_PATH})


class Group:
    """A group of sandboxed hosts that reach each other over SSH.

    Host N (from 1) has the loopback address 127.0.<b>.(10+N), where the
    block b is 0 unless another group of this machine holds it (then the
    next free one). Each host runs a real `sshd -D` bound only to its
    address, port 22, with its own ed25519 and RSA host keys; root logs in
    with one group-wide ed25519 key (the private half at /root/.ssh/id_ed25519
    on every host); the non-root login user LOGIN_USER, in the exporter
    group EXPORT_GROUP, logs in with the same key; /etc/hosts names every
    host of the group; and the tool's configuration on each host lists the
    others as peers with their host keys pinned.

    Use as a context manager, or start()/stop(). Nothing outlives the
    group: the hosts and their sshd go with their namespaces, the address
    block is a socket of this process, and the group's state directory is
    swept like a host's once its owner is gone.
    """

    def __init__(self, count: int, prefix: str = "qvh", binary: str | os.PathLike | None = None, *,
                 timeout_ns: int = 5_000_000_000, start_timeout: float = 30.0):
        if count < 1:
            raise ValueError("a group needs at least one host")
        self.count = count
        self.prefix = prefix
        self.binary = binary
        self.timeout_ns = timeout_ns  # the peers' Timeout in the written configurations
        self.start_timeout = start_timeout
        self.hosts: list[Host] = []
        self.state: pathlib.Path | None = None
        self.block: int | None = None
        self.host_keys: list[dict[str, str]] = []  # per host: key type -> Base64 wire encoding
        self.client_pub = ""  # the group-wide public key line
        self._lock: socket.socket | None = None

    # -- addresses and keys -------------------------------------------------

    def addr(self, i: int) -> str:
        """The address of host i (0-based index into hosts)."""
        assert self.block is not None
        return f"127.0.{self.block}.{11 + i}"

    def _claim_block(self) -> None:
        for b in range(256):
            lock = _net_lock(b)
            if lock is None:
                continue
            if all(_port_free(f"127.0.{b}.{11 + i}") for i in range(self.count)):
                self._lock, self.block = lock, b
                return
            lock.close()
        raise SandboxError("no free loopback address block for a group")

    def _make_keys(self) -> None:
        assert self.state is not None
        procs = [_keygen("ed25519", self.state / "id_ed25519", "qvsandbox-group")]
        for i in range(self.count):
            d = self.state / f"host{i + 1}"
            d.mkdir()
            procs.append(_keygen("ed25519", d / "ssh_host_ed25519_key", f"{self.prefix}{i + 1}"))
            procs.append(_keygen("rsa", d / "ssh_host_rsa_key", f"{self.prefix}{i + 1}"))
        for p in procs:
            _, err = p.communicate(timeout=120)
            if p.returncode != 0:
                raise SandboxError(f"ssh-keygen failed: {err.decode(errors='replace')}")
        self.client_pub = (self.state / "id_ed25519.pub").read_text().strip()
        for i in range(self.count):
            keys = {}
            for f in ("ssh_host_ed25519_key.pub", "ssh_host_rsa_key.pub"):
                kind, b64 = (self.state / f"host{i + 1}" / f).read_text().split()[:2]
                keys[kind] = b64
            self.host_keys.append(keys)

    # -- life cycle ---------------------------------------------------------

    def start(self) -> "Group":
        if os.geteuid() != 0:
            raise SandboxError("the host sandbox needs root")
        try:
            sweep_stale()
            STATE_ROOT.mkdir(parents=True, exist_ok=True)
            self.state = pathlib.Path(tempfile.mkdtemp(prefix=f"{self.prefix}-group.", dir=STATE_ROOT))
            (self.state / "owner").write_text(str(os.getpid()))
            self._claim_block()
            self.hosts = [Host(f"{self.prefix}{i + 1}", binary=self.binary, addr=self.addr(i),
                               start_timeout=self.start_timeout) for i in range(self.count)]
            # Keys are made while the hosts start. The hosts start from this
            # thread: the kernel ends a host when the thread that started it
            # ends (PR_SET_PDEATHSIG).
            with concurrent.futures.ThreadPoolExecutor(max_workers=1) as ex:
                keys = ex.submit(self._make_keys)
                for h in self.hosts:
                    h.start()
                keys.result()
            for i, h in enumerate(self.hosts):
                self._provision(i, h)
            for i in range(self.count):
                self.start_sshd(i, wait=False)
            for i in range(self.count):
                self._wait_sshd(i)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        for h in self.hosts:
            h.stop()
        if self._lock is not None:
            self._lock.close()
            self._lock = None
        if self.state is not None:
            shutil.rmtree(self.state, ignore_errors=True)
            self.state = None

    def __enter__(self) -> "Group":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def __iter__(self) -> Iterable[Host]:
        return iter(self.hosts)

    def __getitem__(self, i: int) -> Host:
        return self.hosts[i]

    def __len__(self) -> int:
        return len(self.hosts)

    # -- one host's set-up --------------------------------------------------

    def _put(self, h: Host, path: str, data: str | bytes, mode: int, uid: int = 0, gid: int = 0) -> None:
        p = h.hostpath(path)
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(data, str):
            data = data.encode()
        p.write_bytes(data)
        os.chown(p, uid, gid)
        os.chmod(p, mode)

    def _provision(self, i: int, h: Host) -> None:
        assert self.state is not None
        d = self.state / f"host{i + 1}"
        for f in ("ssh_host_ed25519_key", "ssh_host_rsa_key"):
            self._put(h, f"/etc/ssh/{f}", (d / f).read_bytes(), 0o600)
            self._put(h, f"/etc/ssh/{f}.pub", (d / f"{f}.pub").read_bytes(), 0o644)
        hosts = "127.0.0.1\tlocalhost\n" + "".join(
            f"{self.addr(j)}\t{self.prefix}{j + 1}\n" for j in range(self.count))
        self._put(h, "/etc/hosts", hosts, 0o644)
        (h.hostpath("/root/.ssh")).mkdir(mode=0o700, exist_ok=True)
        self._put(h, CLIENT_KEY, (self.state / "id_ed25519").read_bytes(), 0o600)
        self._put(h, CLIENT_KEY + ".pub", self.client_pub + "\n", 0o644)
        self._put(h, "/root/.ssh/authorized_keys", self.client_pub + "\n", 0o600)
        pub = shlex.quote(self.client_pub)
        h.sh(f"groupadd -f {EXPORT_GROUP}; groupadd -f {BACKUP_GROUP}; groupadd -f {ADMIN_GROUP}\n"
             f"useradd -m -s /bin/sh -G {EXPORT_GROUP} {LOGIN_USER}\n"
             f"usermod -p '*' {LOGIN_USER}\n"  # not locked: sshd refuses a locked account's key login
             f"install -d -m 700 -o {LOGIN_USER} -g {LOGIN_USER} /home/{LOGIN_USER}/.ssh\n"
             f"printf '%s\\n' {pub} > /home/{LOGIN_USER}/.ssh/authorized_keys\n"
             f"chown {LOGIN_USER}: /home/{LOGIN_USER}/.ssh/authorized_keys\n"
             f"chmod 600 /home/{LOGIN_USER}/.ssh/authorized_keys\n")
        self.write_config(i)

    # -- sshd ---------------------------------------------------------------

    def sshd_log(self, i: int) -> str:
        """What host i's sshd wrote so far (all its starts)."""
        assert self.state is not None
        p = self.state / f"host{i + 1}" / "sshd.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def start_sshd(self, i: int, extra: str = "", wait: bool = True) -> None:
        """Writes host i's sshd configuration (plus `extra` lines) and starts
        sshd -D on it; with `wait`, returns once it answers."""
        assert self.state is not None
        h = self.hosts[i]
        self._put(h, "/etc/ssh/sshd_config",
                  _SSHD_CONFIG.format(name=h.name, addr=self.addr(i), sftp=SFTP_SERVER, extra=extra), 0o644)
        log = open(self.state / f"host{i + 1}" / "sshd.log", "ab")
        try:
            h.popen([SSHD, "-D", "-e", "-f", "/etc/ssh/sshd_config"], stdout=log, stderr=log)
        finally:
            log.close()
        if wait:
            self._wait_sshd(i)

    def stop_sshd(self, i: int) -> None:
        """Stops host i's sshd (its running sessions go on) and waits until
        its address is free."""
        self.hosts[i].sh("kill $(cat /run/sshd.pid) && rm -f /run/sshd.pid")
        deadline = time.monotonic() + 10
        while not _port_free(self.addr(i)):
            if time.monotonic() > deadline:
                raise SandboxError(f"sshd of {self.hosts[i].name} did not stop")
            time.sleep(0.01)

    def restart_sshd(self, i: int, extra: str = "") -> None:
        self.stop_sshd(i)
        self.start_sshd(i, extra)

    def _wait_sshd(self, i: int) -> None:
        deadline = time.monotonic() + self.start_timeout
        while True:
            with contextlib.suppress(OSError):
                with socket.create_connection((self.addr(i), 22), timeout=1) as s:
                    if s.recv(4).startswith(b"SSH-"):
                        return
            if time.monotonic() > deadline:
                raise SandboxError(f"sshd of {self.hosts[i].name} did not answer:\n{self.sshd_log(i)}")
            time.sleep(0.02)

    # -- the tool's configuration -------------------------------------------

    def peer_entry(self, j: int, **auth) -> dict:
        """The configuration entry of host j as a peer: its address, port 22
        and both host keys pinned; `auth` adds or replaces auth fields."""
        a = {"hostkeys": [{"type": t, "key": k} for t, k in self.host_keys[j].items()]}
        a.update(auth)
        return {"addr": self.addr(j), "port": 22, "auth": a}

    def config(self, i: int, **top) -> dict:
        """The tool's configuration for host i: every other host as a peer;
        `top` adds or replaces top-level keys."""
        cfg = {
            "groups": [BACKUP_GROUP],
            "admin_groups": [ADMIN_GROUP],
            "export_groups": [EXPORT_GROUP],
            "default_auth": {"user": "root", "auth_keys": [CLIENT_KEY], "timeout": self.timeout_ns},
            "hosts": [self.peer_entry(j) for j in range(self.count) if j != i],
        }
        cfg.update(top)
        return cfg

    def write_config(self, i: int, cfg: dict | None = None, path: str = CONFIG_PATH) -> None:
        """Writes a configuration (config()'s form) on host i: JSON for a
        path ending in ".json", else TOML (the tool reads config.ini as TOML)."""
        cfg = cfg if cfg is not None else self.config(i)
        text = json.dumps(cfg, indent=1) if path.endswith(".json") else config_toml(cfg)
        self._put(self.hosts[i], path, text, 0o644)


def config_toml(cfg: dict) -> str:
    """A configuration in Group.config()'s form (the JSON syntax's keys) as
    the TOML syntax writes it."""
    q = json.dumps  # a JSON string is a TOML basic string

    def scalars(d: dict, names: dict) -> str:
        out = ""
        for k, tk in names.items():
            if k in d:
                v = d[k]
                out += f"{tk} = {q(v) if not isinstance(v, bool) else str(v).lower()}\n"
        return out

    def auth(a: dict, prefix: str) -> str:
        out = f"[{prefix}]\n" + scalars(a, {"user": "RemoteUser", "auth_keys": "AuthKeys", "timeout": "Timeout"})
        if "hostkeys" in a:
            if not a["hostkeys"]:
                out += "Hostkey = []\n"
            for k in a["hostkeys"]:
                out += f"[[{prefix}.Hostkey]]\nKeyType = {q(k['type'])}\nKey = {q(k['key'])}\n"
        return out

    text = scalars(cfg, {"groups": "Groups", "admin_groups": "AdminGroups", "export_groups": "ExporterGroups",
                         "chroot": "ChrootRoot", "user_shell": "UserShell", "gecos": "GECOS",
                         "valid_uname": "ValidUname"})
    for key, table in (("modes", "HomePermissions"), ("chroot_modes", "ChrootPerms")):
        if key in cfg:  # {"files": 0o660, "dirs": 0o770}, either may be left out
            text += f"[{table}]\n" + "".join(f"{tk} = 0o{cfg[key][k]:o}\n" for k, tk in (("files", "Files"), ("dirs", "Dirs"))
                                           if k in cfg[key])
    if "default_auth" in cfg:
        text += auth(cfg["default_auth"], "DefaultAuth")
    for h in cfg.get("hosts", []):
        text += "[[RemoteHost]]\n" + scalars(h, {"addr": "Address", "port": "Port", "sync": "RemoteSyncBin",
                                                 "ssh_only": "SshOnly", "use_sudo": "UseSudo"})
        if "auth" in h:
            text += auth(h["auth"], "RemoteHost.Authentication")
    return text


def main(argv: Sequence[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description="Run a command in a throwaway sandboxed host.")
    ap.add_argument("--name", default="qvhost", help="host name inside the sandbox")
    ap.add_argument("--binary", help="tool binary to install setuid root at " + TOOL_PATH)
    ap.add_argument("--timeout", type=float, default=600, help="seconds before the command is killed")
    ap.add_argument("--script", help="a shell script file to run instead of a command")
    ap.add_argument("command", nargs=argparse.REMAINDER, help="command (after --) to run as root in the host")
    a = ap.parse_args(argv)
    cmd = list(a.command)
    if cmd and cmd[0] == "--":
        cmd = cmd[1:]
    if a.script:
        cmd = ["/bin/sh", "-e", "-c", pathlib.Path(a.script).read_text(), "sandbox-script", *cmd]
    if not cmd:
        ap.error("nothing to run")
    with Host(a.name, binary=a.binary) as h:
        p = subprocess.Popen(h._enter(cmd, None, None), env=h._env(None, True))
        try:
            return p.wait(timeout=a.timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            print(f"qvsandbox: command timed out after {a.timeout} s", file=sys.stderr)
            return 124
        except KeyboardInterrupt:
            p.kill()
            p.wait()
            return 130


if __name__ == "__main__":
    sys.exit(main())
