#!/usr/bin/env python3
"""The tool's main job on three sandboxed hosts that reach each other over
SSH (each runs its own sshd on a loopback address, the peers' host keys are
pinned in every configuration).

1. Backup users made on backup1 with the shadow tools (one with a personal
   group, one with the shared backup group as primary group) reach backup2
   and backup3 with `sync`.
2. An administrator creates a user with a generated password on backup1;
   the create syncs backup1, `sync` brings the user to the others; `list`
   shows the same users and hashes everywhere.
3. A password change on backup2 reaches the others with their next sync.
4. A delete: syncing never deletes, so a user is deleted on every host.
"""

import pathlib
import re
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import qvsandbox  # noqa: E402

ADMIN = "admin1"
GENERATED = re.compile(r"Generated password for '[^']+' \(save this, it will not be retrievable later!\):\n(.+)\n")


def say(text: str) -> None:
    # Sync compares the account files' times in whole seconds: each step
    # starts in a later second than the one before.
    time.sleep(1.1)
    print(f"\n== {text}")


def show(host, args, user=None, quiet_log=True, **kw):
    who = user or "root"
    print(f"[{who}@{host.name}]$ qv_roradere {' '.join(args)}")
    r = host.qv(args, user=user, **kw)
    sys.stdout.write(r.stdout.decode(errors="replace"))
    err = r.stderr.decode(errors="replace")
    if err and (r.returncode != 0 or not quiet_log):
        sys.stdout.write(err)
    print(f"(exit status {r.returncode})")
    return r


def shadow_hash(host, user: str) -> str:
    line = host.sh(f"getent shadow {user} || true").stdout.decode().strip()
    return line.split(":")[1] if line else "-"


def table(g, users) -> None:
    print(f"{'user':10} " + " ".join(f"{h.name:>26}" for h in g))
    for u in users:
        cells = []
        for h in g:
            ids = h.sh(f"id -u {u} 2>/dev/null && id -g {u} || true").stdout.decode().split()
            hs = shadow_hash(h, u)
            cells.append(f"{'/'.join(ids) or 'absent':>11} {hs[:14]:>14}" if ids else f"{'absent':>26}")
        print(f"{u:10} " + " ".join(cells))


def main() -> int:
    t0 = time.monotonic()
    say("Starting three sandboxed hosts, each with its own sshd")
    with qvsandbox.Group(3, prefix="backup") as g:
        for i, h in enumerate(g):
            g.write_config(i, g.config(i, chroot="/srv/sftp", user_shell="/usr/sbin/nologin",
                                       modes={"files": 0o660, "dirs": 0o770}))
            # What an administrator prepares once per host: an admin account
            # and the chroot root.
            h.sh(f"useradd -m -G {qvsandbox.ADMIN_GROUP} {ADMIN}; install -d -m 0755 /srv/sftp")
            print(f"{h.name}: {g.addr(i)}, peers {', '.join(p.name for p in g if p is not h)}")
        print("Configuration of backup1 (/etc/qv_roradere/config.ini):")
        sys.stdout.write(g[0].read(qvsandbox.CONFIG_PATH).decode())

        say("1. Backup users made with the shadow tools on backup1")
        b = qvsandbox.BACKUP_GROUP
        script = (f"useradd -m -G {b} -s /usr/sbin/nologin alice\n"
                  f"useradd -m -g {b} -s /usr/sbin/nologin bob\n"
                  "printf 'alice:alice-secret\\nbob:bob-secret\\n' | chpasswd\n")
        print(script, end="")
        g[0].sh(script)
        for h in g[1:]:
            show(h, ["sync"])
        table(g, ["alice", "bob"])

        say("2. admin1 creates bk_dave on backup1 with a generated password (the create syncs backup1)")
        r = show(g[0], ["create", "-u", "bk_dave", "--passwd="], user=ADMIN)
        if r.returncode != 0:
            return 1
        for h in g[1:]:
            show(h, ["sync"])
        for h in g:
            show(h, ["list", "--simple"], user=ADMIN)
        table(g, ["alice", "bob", "bk_dave"])

        say("3. A new password for bob on backup2; the others pick it up with their next sync")
        show(g[1], ["chpass", "-u", "bob", "--passwd=", "--local"], user=ADMIN)
        for h in (g[0], g[2]):
            show(h, ["sync"])
        table(g, ["bob"])

        say("4. Deleting bk_dave: a sync only adds and changes, so delete it on every host")
        for h in g:
            show(h, ["delete", "-u", "bk_dave", "--local"], user=ADMIN)
        table(g, ["bk_dave"])

        say("Log of backup1 (/var/log/qv_roradere/qv_roradere.log), last lines")
        log = g[0].read("/var/log/qv_roradere/qv_roradere.log").decode(errors="replace").splitlines()
        print("\n".join(log[-12:]))
    print(f"\nDemo done in {time.monotonic() - t0:.0f} s; the sandboxed hosts are gone.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
