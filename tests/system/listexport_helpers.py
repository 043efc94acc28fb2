"""Shared pieces of the list and export system tests: a host with backup
accounts made by the real shadow tools, and an independent reading of the
host's account files to compare the tool's output with."""

import os
import time

CONFIG = 'Groups = ["bkusers"]\nAdminGroups = ["bkadmin"]\nExporterGroups = ["bkexport"]\n'

# alice: own group, member of bkusers and bkexport; bob: bkusers as primary
# group; carl: member of the admin group; exp1: exporter only; dave: nothing.
# UIDs and GIDs are chosen so that id order and name order differ.
ACCOUNTS = """
groupadd -g 3000 bkusers
groupadd -g 3001 bkadmin
groupadd -g 3002 bkexport
groupadd -g 2003 alice
groupadd -g 2002 carl
useradd -u 2003 -g alice -G bkusers,bkexport -m -c 'Alice & Co' alice
useradd -u 2001 -g bkusers -s /usr/sbin/nologin bob
useradd -u 2002 -g carl -G bkadmin carl
useradd -u 2004 -G bkexport exp1
useradd -u 2005 dave
echo 'alice:$6$saltsalt$0123456789abcdefABCDEF./' | chpasswd -e
chage -m 1 -M 99999 -W 7 -I 30 -E 2030-01-01 alice
"""

BACKUP_USERS = ["alice", "bob", "carl"]
BACKUP_GROUPS = ["bkusers", "bkadmin"]


def make_accounts(h):
    h.sh(ACCOUNTS)
    h.write("/etc/qv_roradere/config.ini", CONFIG)


def lines(data):
    return data.decode().strip().split("\n")


def read_set(h):
    """The host's account set: users and groups that have both halves, in
    file order, as dictionaries of their fields."""
    passwd = [ln.strip().split(":") for ln in lines(h.read("/etc/passwd"))]
    shadow = {f[0]: f for f in (ln.strip().split(":") for ln in lines(h.read("/etc/shadow")))}
    group = [ln.strip().split(":") for ln in lines(h.read("/etc/group"))]
    gshadow = {f[0]: f for f in (ln.split(":") for ln in lines(h.read("/etc/gshadow")))}
    users = [(p, shadow[p[0]]) for p in passwd if p[0] in shadow]
    groups = [(g, gshadow[g[0]]) for g in group if g[0] in gshadow]
    return users, groups


def names(field):
    return field.split(",") if field else None


def mtime(h, path):
    st = os.stat(h.hostpath(path))
    return st.st_mtime_ns


def default_time(ns):
    """A point in time as the tool prints it in the list header."""
    sec, frac = divmod(ns, 10**9)
    tm = time.localtime(sec)
    text = time.strftime("%Y-%m-%d %H:%M:%S", tm)
    if frac:
        text += "." + f"{frac:09d}".rstrip("0")
    off = tm.tm_gmtoff
    sign = "-" if off < 0 else "+"
    off = abs(off)
    return f"{text} {sign}{off // 3600:02d}{off // 60 % 60:02d} {tm.tm_zone}"


def rfc3339(ns):
    """An instant in the local zone as the export document writes it."""
    sec, frac = divmod(ns, 10**9)
    tm = time.localtime(sec)
    text = time.strftime("%Y-%m-%dT%H:%M:%S", tm)
    if frac:
        text += "." + f"{frac:09d}".rstrip("0")
    off = tm.tm_gmtoff
    if off == 0:
        return text + "Z"
    sign = "-" if off < 0 else "+"
    off = abs(off)
    return f"{text}{sign}{off // 3600:02d}:{off // 60 % 60:02d}"


def expected_list(h, users, groups, sort_id, simple):
    """The list text for the given users and groups (names), computed from
    the host's files."""
    set_users, set_groups = read_set(h)
    by_name = {p[0]: p for p, _ in set_users}
    group_by_name = {g[0]: g for g, _ in set_groups}
    gid_name = {}
    for g, _ in set_groups:
        gid_name[int(g[2])] = g[0]  # a later group with the same id wins
    shown_users = [by_name[n] for n in users]
    shown_groups = [group_by_name[n] for n in groups]
    if sort_id:
        shown_users.sort(key=lambda p: int(p[2]))
        shown_groups.sort(key=lambda g: int(g[2]))
    else:
        shown_users.sort(key=lambda p: p[0].encode())
        shown_groups.sort(key=lambda g: g[0].encode())
    out = ""
    if not simple:
        out += (f"Users Last Updated: {default_time(mtime(h, '/etc/passwd'))}\n"
                f"Groups Last Updated: {default_time(mtime(h, '/etc/group'))}\n\n")
    out += "USERS:\n"
    for p in shown_users:
        if simple:
            out += f"\t{p[0]}\n"
            continue
        out += (f"\t{p[0]}:\n\t\tUID:\t   {p[2]}\n\t\tGID:\t   {p[3]}\n"
                f"\t\tGroup:\t   {gid_name.get(int(p[3]), '')}\n")
        secondary = sorted((g[0] for g, _ in set_groups if p[0] in (names(g[3]) or [])), key=str.encode)
        if secondary:
            out += f"\t\tGroups:    {len(secondary)}\n\t\t  * " + "\n\t\t  * ".join(secondary) + "\n"
        out += "\n"
    if simple:
        out += "\n"
    out += "GROUPS:\n"
    for g in shown_groups:
        if simple:
            out += f"\t{g[0]}\n"
            continue
        out += f"\t{g[0]}:\n\t\tGID:\t {g[2]}\n"
        members = sorted(names(g[3]) or [], key=str.encode)
        if members:
            out += f"\t\tMembers: {len(members)}\n\t\t  * " + "\n\t\t  * ".join(members) + "\n"
        out += "\n"
    return out


def day_instant(field):
    if field == "":
        return None
    return rfc3339(int(field) * 86400 * 10**9)


def days(field):
    if field == "":
        return None
    return int(field) * 86400 * 10**9


def expected_records(h, user_names, group_names):
    """The export's user and group objects for the named accounts."""
    set_users, set_groups = read_set(h)
    users = []
    for p, s in set_users:
        if p[0] not in user_names:
            continue
        users.append({
            "Public": {"Username": p[0], "SaltedHash": p[1], "UID": int(p[2]), "GID": int(p[3]),
                       "GECOS": p[4], "HomeDir": p[5], "Shell": p[6]},
            "Private": {"Username": s[0], "SaltedHash": s[1], "LastChange": day_instant(s[2]),
                        "Minimum": days(s[3]), "Maximum": days(s[4]), "Warning": days(s[5]),
                        "GracePeriod": days(s[6]), "Expiration": day_instant(s[7])},
        })
    groups = []
    for g, gs in set_groups:
        if g[0] not in group_names:
            continue
        groups.append({
            "Public": {"Groupname": g[0], "SaltedHash": g[1], "GID": int(g[2]), "Members": names(g[3])},
            "Private": {"Groupname": gs[0], "SaltedHash": gs[1], "Admins": names(gs[2]), "Members": names(gs[3])},
        })
    return users, groups


def file_times(h):
    return {key: rfc3339(mtime(h, path)) for key, path in (
        ("PasswdUpdated", "/etc/passwd"), ("ShadowUpdated", "/etc/shadow"),
        ("GroupUpdated", "/etc/group"), ("GshadowUpdated", "/etc/gshadow"))}


REFUSAL = b"You are not in one of the authorized groups for this operation. Exiting.\n"
