"""The job end to end on a group of three hosts: an administrator creates a
backup user with a generated password on one host, the other hosts sync,
and the user logs in with a real `sftp` client into the chroot on every
host; a password change made on one host works everywhere after the sync."""

import re
import shlex
import time

import qvsandbox

CHROOT = "/srv/sftp"
USER = "bk_dave"

# sshd of each host: backup users log in with their password, locked into
# the chroot root, SFTP only.
SSHD_EXTRA = f"""\
Match Group {qvsandbox.BACKUP_GROUP}
  PasswordAuthentication yes
  ChrootDirectory {CHROOT}
  ForceCommand internal-sftp
  AllowTcpForwarding no
"""

GENERATED = re.compile(r"Generated password for '([^']+)' \(save this, it will not be retrievable later!\):\n(.+)\n")


def write_configs(g):
    for i in range(len(g)):
        g.write_config(i, g.config(i, chroot=CHROOT, user_shell="/usr/sbin/nologin",
                                   modes={"files": 0o660, "dirs": 0o770}))


def sftp(g, src: int, dst: int, password: str, batch: str):
    """Runs a batch of sftp commands on host `src` as USER against host `dst`,
    the password handed over through SSH_ASKPASS (never a terminal)."""
    h = g[src]
    h.write("/run/qv-askpass", f"#!/bin/sh\nprintf '%s\\n' {shlex.quote(password)}\n", mode=0o700)
    # Commands on standard input: "-b" would force batch mode, which never
    # asks for a password.
    return h.run(["sftp", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                  "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password",
                  "-o", "NumberOfPasswordPrompts=1", f"{USER}@{g.addr(dst)}"],
                 input=batch,
                 env={"SSH_ASKPASS": "/run/qv-askpass", "SSH_ASKPASS_REQUIRE": "force", "DISPLAY": ":0"},
                 timeout=60)


def test_created_user_logs_in_over_sftp_into_the_chroot_on_every_host():
    with qvsandbox.Group(3, prefix="qvj") as g:
        write_configs(g)
        for i in range(3):
            # What an administrator prepares once per host: the chroot root
            # and its home directory (sshd wants them root's and not
            # writable by others).
            g[i].sh(f"install -d -m 0755 {CHROOT} {CHROOT}/home")
            g.restart_sshd(i, SSHD_EXTRA)
        # Sync compares file times in whole seconds (SFTP gives no more):
        # each change below is made in a later second than the changes
        # before it.
        time.sleep(1.1)

        r = g[0].qv(["create", "-u", USER, "--passwd="])
        assert r.returncode == 0, r.stdout + r.stderr
        out = r.stdout.decode()
        m = GENERATED.search(out)
        assert m and m.group(1) == USER, out
        password = m.group(2)
        assert f"User '{USER}' created successfully." in out
        for i in (1, 2):
            r = g[i].qv(["sync"])
            assert r.returncode == 0, r.stdout + r.stderr

        # The same account, hash included, on every host.
        shadow = [g[i].sh(f"getent shadow {USER}").stdout.decode().split(":")[1] for i in range(3)]
        assert shadow[0].startswith("$") and shadow.count(shadow[0]) == 3
        ids = {g[i].sh(f"id -u {USER}; id -g {USER}").stdout for i in range(3)}
        assert len(ids) == 1

        for i in range(3):
            r = sftp(g, 0, i, password, f"put /etc/hostname upload-{i}\nls -l\npwd\n")
            assert r.returncode == 0, r.stderr.decode() + g.sshd_log(i)
            text = r.stdout.decode()
            assert f"upload-{i}" in text and f"/home/{USER}" in text
            # Written inside the chroot home, as the user.
            st = g[i].sh(f"stat -c '%U %a' {CHROOT}/home/{USER}/upload-{i}").stdout.decode().split()
            assert st[0] == USER

        # A wrong password is refused.
        r = sftp(g, 0, 1, password + "x", "pwd\n")
        assert r.returncode != 0

        # A password change on host 2 reaches the others with their next sync.
        time.sleep(1.1)
        r = g[2].qv(["chpass", "-u", USER, "--passwd=", "--local"])
        assert r.returncode == 0, r.stdout + r.stderr
        new = GENERATED.search(r.stdout.decode()).group(2)
        for i in (0, 1):
            r = g[i].qv(["sync"])
            assert r.returncode == 0, r.stdout + r.stderr
        for i in range(3):
            assert sftp(g, 1, i, new, "pwd\n").returncode == 0, g.sshd_log(i)
            assert sftp(g, 1, i, password, "pwd\n").returncode != 0
