#!/usr/bin/env python3
"""Times the fetch of one peer's account set against OpenSSH's own clients
on the same peer, in the same run.

    sudo bench/bench_fetch.py [--users 100000] [--rounds 5] [--binary PATH] [--driver PATH]

A sandboxed group of two hosts (scripts/qvsandbox.py) with real sshd: the
peer's account files hold N backup users (bench/gen_accounts.py). From the
other host, each round runs, in turn:
  - sftp: the fetch over SFTP (tests/tools/fetch_peer: connect, the four
    files, parse and join) against OpenSSH's `sftp` getting the four files;
  - ssh: the fetch over SSH (the peer's installed tool runs `export`, the
    document is decoded) against `ssh peer cat` of the four files, and,
    to show where its time goes, OpenSSH's `ssh` running the same export.
Printed: medians, the ratios (targets: sftp <= 1.3x and ssh <= 2.0x at
100 000 users, both <= 1.2x at 1 000) and the peak resident memory of each
process. Nothing is asserted; the exit status is 0 unless the run breaks.
"""

import argparse
import json
import os
import pathlib
import statistics
import sys

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "scripts"))

import qvsandbox  # noqa: E402

# Runs inside the client host: every command of a round, timed, with the
# peak memory of each process from wait4().
RUNNER = r"""
import json, os, subprocess, sys, time
rounds, cmds = int(sys.argv[1]), json.loads(sys.argv[2])
out = {k: {"secs": [], "rss_kb": []} for k in cmds}
devnull = os.open("/dev/null", os.O_WRONLY)
for _ in range(rounds):
    for name, argv in cmds.items():
        subprocess.run(["rm", "-rf", "/tmp/got"])
        os.mkdir("/tmp/got")
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, stdout=devnull, stderr=subprocess.PIPE)
        err = p.stderr.read()
        _, status, ru = os.wait4(p.pid, 0)
        dt = time.perf_counter() - t0
        rc = os.waitstatus_to_exitcode(status)
        if rc != 0:
            sys.exit(f"{name} failed with {rc}: {err.decode(errors='replace')[-2000:]}")
        out[name]["secs"].append(dt)
        out[name]["rss_kb"].append(ru.ru_maxrss)
print(json.dumps(out))
"""

FILES = ["/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"]


def default_driver() -> pathlib.Path:
    if os.environ.get("QV_BINARY"):
        return pathlib.Path(os.environ["QV_BINARY"]).resolve().parents[2] / "tests" / "tools" / "fetch_peer"
    return REPO / "build" / "tests" / "tools" / "fetch_peer"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--users", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--binary", default=None, help="the tool to install (default: $QV_BINARY or build/)")
    ap.add_argument("--driver", default=None, help="the fetch_peer driver (default: beside the tool's build)")
    a = ap.parse_args()
    driver = pathlib.Path(a.driver) if a.driver else default_driver()
    if not driver.is_file():
        sys.exit(f"no fetch_peer driver at {driver}; build the tests first")

    with qvsandbox.Group(2, prefix="qvbf", binary=a.binary, timeout_ns=60 * 10**9) as g:
        client, peer = g[0], g[1]
        peer.run(["/usr/bin/python3", str(REPO / "bench" / "gen_accounts.py"), "--users", str(a.users),
                  "--base", "/etc", "--out", "/etc", "--group", "bkusers"], check=True, timeout=600)
        pcfg = g.config(1)
        pcfg["groups"] = ["bkusers"]
        g.write_config(1, pcfg)
        size = sum(len(peer.read(p)) for p in FILES)
        addr = g.addr(1)

        sftp_entry = g.peer_entry(1)
        ssh_entry = dict(g.peer_entry(1), ssh_only=True, sync=qvsandbox.TOOL_PATH)
        g.write_config(0, g.config(0, hosts=[sftp_entry, ssh_entry]), path="/etc/qv_roradere/bench.json")
        client.write("/root/.ssh/known_hosts",
                     "".join(f"{addr} {t} {k}\n" for t, k in g.host_keys[1].items()))
        client.write("/tmp/batch", "".join(f"get {f} /tmp/got/\n" for f in FILES))
        opts = ["-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-i", qvsandbox.CLIENT_KEY]
        fetch = [str(driver), "--config", "/etc/qv_roradere/bench.json", "--summary", "--peer"]
        cmds = {
            "fetch over SFTP": fetch + ["0"],
            "sftp (4 files)": ["sftp", "-q", "-b", "/tmp/batch"] + opts + [f"root@{addr}"],
            "fetch over SSH": fetch + ["1"],
            "ssh cat (4 files)": ["ssh"] + opts + [f"root@{addr}", "cat"] + FILES,
            # Where the SSH way's time goes: OpenSSH's client running the
            # same export on the peer (no decoding).
            "ssh export": ["ssh"] + opts + [f"root@{addr}", qvsandbox.TOOL_PATH, "export"],
        }
        r = client.run(["/usr/bin/python3", "-c", RUNNER, str(a.rounds), json.dumps(cmds)], timeout=3600)
        if r.returncode != 0:
            sys.exit(r.stderr.decode(errors="replace"))
        res = json.loads(r.stdout)
        doc = client.run([str(driver), "--config", "/etc/qv_roradere/bench.json", "--peer", "1"], timeout=600)
        export_size = len(doc.stdout)

    med = {k: statistics.median(v["secs"]) for k, v in res.items()}
    peak = {k: max(v["rss_kb"]) * 1024 for k, v in res.items()}
    print(f"{a.users} backup users; four files {size / 1e6:.1f} MB, export document {export_size / 1e6:.1f} MB; "
          f"{a.rounds} rounds (medians)")
    print(f"{'command':<20}{'median':>10}{'peak RSS':>12}")
    for k in cmds:
        print(f"{k:<20}{med[k] * 1000:>8.1f}ms{peak[k] / 1e6:>10.1f}MB")
    print()
    small = a.users <= 10000
    for ours, theirs, limit in (("fetch over SFTP", "sftp (4 files)", 1.2 if small else 1.3),
                                ("fetch over SSH", "ssh cat (4 files)", 1.2 if small else 2.0)):
        ratio = med[ours] / med[theirs]
        print(f"{ours}: {ratio:.2f}x {theirs} (target <= {limit}x) {'met' if ratio <= limit else 'MISSED'}; "
              f"peak RSS {peak[ours] / 1e6:.1f} MB = {peak[ours] / size:.2f}x the files")
    print(f"fetch over SSH: {med['fetch over SSH'] / med['ssh export']:.2f}x ssh export (the same export "
          "through OpenSSH's client, not decoded)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
