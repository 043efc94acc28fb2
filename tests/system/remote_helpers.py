"""Shared pieces of the peer-fetch system tests: the test driver that runs
GetSysAuth on one peer inside a sandboxed host, the peers' backup accounts,
an independent reading of a peer's files, and a TCP relay that can cut or
stall a connection in the middle."""

import dataclasses
import json
import os
import pathlib
import re
import select
import socket
import threading
import time

import qvsandbox

REPO = pathlib.Path(__file__).resolve().parents[2]
CONFIG = qvsandbox.CONFIG_PATH
TOOL = qvsandbox.TOOL_PATH


def driver_path() -> pathlib.Path:
    """The fetch_peer test driver of the build whose tool is under test."""
    if os.environ.get("QV_FETCH_PEER"):
        return pathlib.Path(os.environ["QV_FETCH_PEER"])
    if os.environ.get("QV_BINARY"):
        # <build>/cmd/qv_roradere/qv_roradere -> <build>/tests/tools/fetch_peer
        return pathlib.Path(os.environ["QV_BINARY"]).resolve().parents[2] / "tests" / "tools" / "fetch_peer"
    return REPO / "build" / "tests" / "tools" / "fetch_peer"


DRIVER = driver_path()
STATS = re.compile(rb"fetch_peer: elapsed_ms=([0-9.]+) maxrss_kb=(\d+) fds_before=(-?\d+) fds_after=(-?\d+)\n$")


@dataclasses.dataclass
class Fetch:
    rc: int
    stdout: bytes
    stderr: bytes
    elapsed: float  # seconds, GetSysAuth alone
    maxrss_kb: int
    fds_before: int
    fds_after: int

    @property
    def log(self) -> str:
        return self.stderr.decode(errors="replace")

    def has(self, level: str, text: str) -> bool:
        """A log line "[LEVEL] text" (text may span lines)."""
        return f"[{level}] {text}\n" in self.log

    def doc(self) -> dict:
        assert self.rc == 0, self.log
        return json.loads(self.stdout)


def fetch(h, peer: int = 0, *, config: str = CONFIG, argv0: str | None = None, cwd: str | None = None,
          read_limit: int | None = None, program: str | None = None, run_cwd: str | None = None,
          env: dict | None = None, timeout: float = 120) -> Fetch:
    """Runs the driver as root inside host h on the peer of that index in
    the host's configuration, with debug logging."""
    argv = [program or str(DRIVER), "--config", config, "--peer", str(peer), "--debug"]
    if argv0 is not None:
        argv += ["--argv0", argv0]
    if cwd is not None:
        argv += ["--cwd", cwd]
    if read_limit is not None:
        argv += ["--read-limit", str(read_limit)]
    r = h.run(argv, timeout=timeout, cwd=run_cwd, env=env)
    m = STATS.search(r.stderr)
    assert m, f"driver did not finish (status {r.returncode}):\n{r.stderr.decode(errors='replace')[-3000:]}"
    return Fetch(r.returncode, r.stdout, r.stderr, float(m.group(1)) / 1000, int(m.group(2)), int(m.group(3)),
                 int(m.group(4)))


def write_peer_config(g, i: int, hosts: list[dict], **top) -> None:
    """Host i's configuration with exactly these peer entries."""
    g.write_config(i, g.config(i, hosts=hosts, **top))


# Backup accounts on peer N: two users in the backup group (one of them with
# the group as primary group), an admin, a user outside the backup groups.
def make_accounts(h, tag: str) -> None:
    h.sh(f"""
useradd -m -G {qvsandbox.BACKUP_GROUP} -c 'Backup {tag}' bk{tag}a
useradd -g {qvsandbox.BACKUP_GROUP} -s /usr/sbin/nologin bk{tag}b
useradd -G {qvsandbox.ADMIN_GROUP} adm{tag}
useradd other{tag}
echo 'bk{tag}a:$6$salt{tag}$0123456789abcdefABCDEF./' | chpasswd -e
chage -m 1 -M 90 -W 7 -I 30 -E 2031-05-06 bk{tag}a
""")


def lines(data: bytes) -> list[str]:
    return [ln for ln in data.decode().split("\n") if ln.strip()]


def file_set(h):
    """Users and groups of h's files that have both halves, in file order:
    (names of users, names of groups)."""
    shadow = {ln.split(":")[0] for ln in lines(h.read("/etc/shadow"))}
    gshadow = {ln.split(":")[0] for ln in lines(h.read("/etc/gshadow"))}
    users = [ln.strip().split(":")[0] for ln in lines(h.read("/etc/passwd"))]
    groups = [ln.strip().split(":")[0] for ln in lines(h.read("/etc/group"))]
    return [u for u in users if u in shadow], [g for g in groups if g in gshadow]


def mtime(h, path: str) -> int:
    return int(os.stat(h.hostpath(path)).st_mtime)


def rfc3339_seconds(text: str) -> int:
    """Seconds since the epoch of an RFC 3339 time as the export writes it."""
    from datetime import datetime
    return int(datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp())


class Relay:
    """A TCP relay on 127.0.0.1 to `target` (address, port). Counts the bytes
    from the server; after `after` of them it cuts both connections
    (mode "cut") or stops passing anything on while keeping them open
    (mode "stall"). Mode "pass" passes everything."""

    def __init__(self, target: tuple[str, int], mode: str = "pass", after: int = 0):
        self.target, self.mode, self.after = target, mode, after
        self.server_bytes = 0
        self._lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._lsock.bind(("127.0.0.1", 0))
        self._lsock.listen(8)
        self.port = self._lsock.getsockname()[1]
        self._stop = threading.Event()
        self._socks: list[socket.socket] = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._stop.is_set():
            r, _, _ = select.select([self._lsock], [], [], 0.1)
            if not r:
                continue
            c, _ = self._lsock.accept()
            s = socket.create_connection(self.target, timeout=5)
            self._socks += [c, s]
            threading.Thread(target=self._pump, args=(c, s), daemon=True).start()

    def _pump(self, c: socket.socket, s: socket.socket) -> None:
        try:
            while not self._stop.is_set():
                r, _, _ = select.select([c, s], [], [], 0.1)
                for src in r:
                    data = src.recv(65536)
                    if not data:
                        return
                    if src is c:
                        s.sendall(data)
                        continue
                    if self.mode != "pass" and self.server_bytes + len(data) >= self.after:
                        room = max(self.after - self.server_bytes, 0)
                        c.sendall(data[:room])
                        self.server_bytes += room
                        if self.mode == "stall":
                            # Both ends stay open; nothing moves any more.
                            self._stop.wait()
                        return
                    self.server_bytes += len(data)
                    c.sendall(data)
        except OSError:
            return
        finally:
            for x in (c, s):
                try:
                    x.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                x.close()

    def close(self) -> None:
        self._stop.set()
        self._thread.join(timeout=5)
        self._lsock.close()
        for x in self._socks:
            try:
                x.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def wait_until(pred, timeout: float = 10.0) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.02)
    return pred()
