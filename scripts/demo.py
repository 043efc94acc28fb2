#!/usr/bin/env python3
"""Runs the tool on a sandboxed host and shows what it does.

The host gets a configuration from packaging/examples/config.toml (its peers
are left out until syncing exists), a few backup users made with the shadow
tools, and an administrator and an exporter account; then the tool runs as
each of them, the way a setuid-root install runs it.
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import qvsandbox  # noqa: E402

CONFIG = """\
Groups = ["sftpbackup"]
AdminGroups = ["bkadmins"]
ExporterGroups = ["bkexport"]

[HomePermissions]
Files = 0o660
Dirs = 0o770
"""

SETUP = """
groupadd sftpbackup; groupadd bkadmins; groupadd bkexport
for u in alice bob carol; do useradd -m -G sftpbackup -s /usr/sbin/nologin "$u"; done
echo 'alice:alice-pw' | chpasswd; echo 'bob:bob-pw' | chpasswd; echo 'carol:carol-pw' | chpasswd
useradd -m -G bkadmins admin1
useradd -m -G bkexport syncer
useradd -m outsider
"""


def show(host, args, user=None, **kw):
    who = user or "root"
    print(f"\n[{who}@{host.name}]$ qv_roradere {' '.join(args)}")
    r = host.qv(args, user=user, **kw)
    sys.stdout.write(r.stdout.decode(errors="replace"))
    sys.stdout.write(r.stderr.decode(errors="replace"))
    print(f"(exit status {r.returncode})")
    return r


def main() -> int:
    with qvsandbox.Host("backup1") as h:
        show(h, ["-V"])
        show(h, ["--help"])
        h.write("/etc/qv_roradere/config.ini", CONFIG)
        h.sh(SETUP)
        show(h, ["list"], user="admin1")
        show(h, ["list", "--simple", "--sort-id"], user="syncer")
        show(h, ["export"], user="syncer")
        show(h, ["export"], user="admin1")
        show(h, ["list"], user="outsider")
        show(h, ["create", "-u", "dave"], user="admin1")
        print("\nLog file of the host (/var/log/qv_roradere/qv_roradere.log):")
        sys.stdout.write(h.read("/var/log/qv_roradere/qv_roradere.log").decode(errors="replace"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
