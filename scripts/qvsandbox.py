#!/usr/bin/env python3
"""Throwaway sandboxed hosts for tests and the demo.

A host is a process tree in its own mount, UTS and PID namespaces:
  - /etc is an overlay (lower: the machine's /etc, upper: the host's state
    directory), so useradd and friends change only the overlay;
  - /home, /tmp, /srv, /root, /run, /var/log and /dev are fresh tmpfs (with
    the usual device nodes and a private devpts in /dev);
  - the tool under test is installed setuid root at /run/qv/qv_roradere, the
    way a real install runs it.
Commands enter a host with nsenter. A host shares the machine's network
namespace; a group of hosts gives host N the loopback address 127.0.0.(10+N)
(see Group below), where its sshd listens.

Clean-up: stop() kills the host's init (PID 1 of its namespace, which takes
every process of the host with it) and removes the state directory. Mounts
live only in the host's namespace and vanish with it. If the harness itself
dies, the kernel kills the host (PR_SET_PDEATHSIG on unshare and
--kill-child), and the next start sweeps state directories whose owner is
gone.

Run `scripts/qvsandbox.py --help` for the command-line use.
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import os
import pathlib
import shlex
import shutil
import signal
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
for d in /home /srv /root /run /var/log; do
  mkdir -p "$d" 2>/dev/null || true
  mount -t tmpfs -o mode=0755 tmpfs "$d"
done
mount -t tmpfs -o mode=1777 tmpfs /tmp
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
        shutil.rmtree(d, ignore_errors=True)


class SandboxError(RuntimeError):
    pass


class Host:
    """One sandboxed host. Use as a context manager, or start()/stop()."""

    def __init__(self, name: str = "qvhost", binary: str | os.PathLike | None = None,
                 start_timeout: float = 30.0, addr: str | None = None):
        self.name = name
        self._binary_given = bool(binary or os.environ.get("QV_BINARY"))
        self.binary = pathlib.Path(binary or os.environ.get("QV_BINARY") or DEFAULT_BINARY)
        self.start_timeout = start_timeout
        self.addr = addr  # loopback address of this host in a group, if any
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
        env = {"PATH": CLEAN_PATH}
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
        for p in self._children:
            if p.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    p.kill()
                with contextlib.suppress(Exception):
                    p.wait(timeout=10)
        self._children.clear()
        if self.pid is not None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGKILL)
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


class Group:
    """Several hosts; host N (from 1) gets the loopback address 127.0.0.(10+N)."""

    def __init__(self, count: int, prefix: str = "qvh", binary: str | os.PathLike | None = None):
        self.hosts = [Host(f"{prefix}{i}", binary=binary, addr=f"127.0.0.{10 + i}") for i in range(1, count + 1)]

    def __enter__(self) -> "Group":
        try:
            for h in self.hosts:
                h.start()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        for h in self.hosts:
            h.stop()

    def __exit__(self, *exc) -> None:
        self.stop()

    def __iter__(self) -> Iterable[Host]:
        return iter(self.hosts)

    def __getitem__(self, i: int) -> Host:
        return self.hosts[i]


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
