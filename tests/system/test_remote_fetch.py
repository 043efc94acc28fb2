"""GetSysAuth on a sandboxed group of three hosts with real OpenSSH servers:
from host 1, each peer's account set over SFTP (the four files) and over SSH
(the peer's installed tool, run as root and as a non-root login user in the
exporter group), and the program path the peer is asked to run."""

import json

import pytest
import qvsandbox

import remote_helpers as rh

PEERS = [1, 2]  # indices of the peers of host 0 in the group


@pytest.fixture(scope="module")
def group():
    with qvsandbox.Group(3, prefix="qvf") as g:
        for i, h in enumerate(g):
            rh.make_accounts(h, str(i + 1))
        # The peers also keep the tool where a bare command name finds it
        # on host 1 (see test_bare_command_name_runs_the_same_path_on_the_peer)
        # and under a path that needs quoting.
        for i in PEERS:
            g[i].sh(f"install -d /srv/bin '/srv/my tools'\n"
                    f"install -m 4755 {rh.TOOL} /srv/bin/qv_roradere\n"
                    f"install -m 4755 {rh.TOOL} '/srv/my tools/qv_roradere'")
        yield g


def use(g, path, entries):
    g.write_config(0, g.config(0, hosts=entries), path=path)
    return path


@pytest.mark.parametrize("peer", range(len(PEERS)))
def test_sftp_returns_the_peers_whole_set_with_its_file_times(group, peer):
    g = group
    p = g[PEERS[peer]]
    f = rh.fetch(g[0], peer)
    doc = f.doc()
    users, groups = rh.file_set(p)
    assert [u["Public"]["Username"] for u in doc["Users"]] == users
    assert [gr["Public"]["Groupname"] for gr in doc["Groups"]] == groups
    tag = str(PEERS[peer] + 1)
    bk = next(u for u in doc["Users"] if u["Public"]["Username"] == f"bk{tag}a")
    assert bk["Private"]["SaltedHash"] == f"$6$salt{tag}$0123456789abcdefABCDEF./"
    assert bk["Public"]["GECOS"] == f"Backup {tag}"
    for key, path in (("PasswdUpdated", "/etc/passwd"), ("ShadowUpdated", "/etc/shadow"),
                      ("GroupUpdated", "/etc/group"), ("GshadowUpdated", "/etc/gshadow")):
        assert rh.rfc3339_seconds(doc[key]) == rh.mtime(p, path), key
    addr = f"{g.addr(PEERS[peer])}:22"
    for level, text in [
        ("DEBUG", f"conf.Remote.GetSysAuth: Fetching system auth information for '{addr}'."),
        ("DEBUG", f"conf.Remote.connect: Connected to '{addr}'."),
        ("DEBUG", f"conf.Remote.getFile: Fetched file '/etc/gshadow' on '{addr}'."),
        ("DEBUG", f"conf.Remote.hostkeyCb: Found matched hostkey for '{addr}' with type 'ssh-ed25519'; VALID."),
        ("DEBUG", f"conf.Remote.GetSysAuth: Finished fetching system auth information for '{addr}'."),
    ]:
        assert f.has(level, text), text + "\n" + f.log
    assert "[ERROR]" not in f.log and "[WARNING]" not in f.log
    assert f.fds_after == f.fds_before


@pytest.mark.parametrize("login", ["root", qvsandbox.LOGIN_USER])
@pytest.mark.parametrize("peer", range(len(PEERS)))
def test_ssh_returns_what_the_peers_tool_exports(group, peer, login):
    g = group
    p = g[PEERS[peer]]
    entries = []
    for j in PEERS:
        e = g.peer_entry(j, user=login)
        e["ssh_only"] = True
        e["sync"] = rh.TOOL
        entries.append(e)
    path = use(g, f"/etc/qv_roradere/ssh-{login}.json", entries)
    f = rh.fetch(g[0], peer, config=path)
    want = json.loads(p.qv(["export"]).stdout)
    assert f.doc() == want
    tag = str(PEERS[peer] + 1)
    # Its backup accounts: the members of the backup and admin groups.
    assert [u["Public"]["Username"] for u in want["Users"]] == [f"bk{tag}a", f"bk{tag}b", f"adm{tag}"]
    addr = f"{g.addr(PEERS[peer])}:22"
    assert f.has("DEBUG", f"conf.Remote.getSysAuthSsh: Executing command '{rh.TOOL} export' on '{addr}'."), f.log
    assert f.has("DEBUG", f"conf.Remote.getSysAuthSsh: Fetched system auth information for '{addr}'."), f.log
    assert "[ERROR]" not in f.log and "[WARNING]" not in f.log
    assert f.fds_after == f.fds_before


def test_rsa_host_key_pinned_as_ssh_rsa(group):
    g = group
    e = g.peer_entry(1)
    e["auth"]["hostkeys"] = [{"type": "ssh-rsa", "key": g.host_keys[1]["ssh-rsa"]}]
    path = use(g, "/etc/qv_roradere/rsa.json", [e])
    f = rh.fetch(g[0], 0, config=path)
    assert f.rc == 0, f.log
    assert f.has("DEBUG", f"conf.Remote.hostkeyCb: Found matched hostkey for '{g.addr(1)}:22' with type 'ssh-rsa'; "
                          "VALID."), f.log


def test_non_root_login_user_is_always_fetched_over_ssh(group):
    # ssh_only is false in the file; the login user makes the peer SSH-only.
    g = group
    e = g.peer_entry(1, user=qvsandbox.LOGIN_USER)
    e["sync"] = rh.TOOL
    path = use(g, "/etc/qv_roradere/login.json", [e])
    f = rh.fetch(g[0], 0, config=path)
    assert f.doc() == json.loads(g[1].qv(["export"]).stdout)
    assert "conf.Remote.getSysAuthSsh: Executing command" in f.log
    assert "conf.Remote.getFile" not in f.log


def ssh_entry(g, j, **extra):
    e = g.peer_entry(j)
    e["ssh_only"] = True
    e.update(extra)
    return e


def test_bare_command_name_runs_the_same_path_on_the_peer(group):
    # Started as "qv_roradere" through the search path, the tool asks the
    # peer to run the path of its own executable, not the current directory
    # joined with the name.
    g = group
    g[0].sh(f"install -d /srv/bin && install -m 755 {rh.DRIVER} /srv/bin/qv_roradere")
    path = use(g, "/etc/qv_roradere/bare.json", [ssh_entry(g, 1)])
    f = rh.fetch(g[0], 0, config=path, program="qv_roradere", run_cwd="/home",
                 env={"PATH": "/srv/bin:" + qvsandbox.CLEAN_PATH})
    assert f.has("DEBUG", f"conf.Remote.getSysAuthSsh: Executing command '/srv/bin/qv_roradere export' on "
                          f"'{g.addr(1)}:22'."), f.log
    assert f.doc() == json.loads(g[1].qv(["export"]).stdout)


@pytest.mark.parametrize("how", ["relative path from the start directory", "start directory given apart"])
def test_relative_command_path_is_taken_from_the_start_directory(group, how):
    g = group
    g[0].sh(f"install -d /srv/bin && install -m 755 {rh.DRIVER} /srv/bin/qv_roradere")
    path = use(g, "/etc/qv_roradere/relative.json", [ssh_entry(g, 1)])
    if how == "relative path from the start directory":
        f = rh.fetch(g[0], 0, config=path, program="bin/qv_roradere", run_cwd="/srv")
    else:
        # A setuid run has moved to "/" before it fetches; the directory it
        # started in is handed over apart.
        f = rh.fetch(g[0], 0, config=path, argv0="bin/../bin/qv_roradere", cwd="/srv", run_cwd="/")
    assert f.has("DEBUG", f"conf.Remote.getSysAuthSsh: Executing command '/srv/bin/qv_roradere export' on "
                          f"'{g.addr(1)}:22'."), f.log
    assert f.rc == 0, f.log


def test_program_path_with_a_space_is_quoted(group):
    g = group
    path = use(g, "/etc/qv_roradere/quoted.json", [ssh_entry(g, 1, sync="/srv/my tools/qv_roradere")])
    f = rh.fetch(g[0], 0, config=path)
    assert f.has("DEBUG", "conf.Remote.getSysAuthSsh: Executing command ''/srv/my tools/qv_roradere' export' on "
                          f"'{g.addr(1)}:22'."), f.log
    assert f.doc() == json.loads(g[1].qv(["export"]).stdout)


def test_peers_banner_is_logged(group):
    g = group
    g[1].write("/etc/ssh/banner.txt", "Authorised use only.\n")
    g.restart_sshd(1, "Banner /etc/ssh/banner.txt")
    try:
        f = rh.fetch(g[0], 0)
        assert f.rc == 0, f.log
        assert f.has("DEBUG", f"conf.Remote.bannerCb: Remote '{g.addr(1)}:22' returned banner:\n"
                              "Authorised use only.\n"), f.log
    finally:
        g.restart_sshd(1)


def test_ssh_client_configuration_files_are_not_consulted(group):
    # Settings in root's ~/.ssh/config and in /etc/ssh/ssh_config that would
    # redirect or break a connection change nothing.
    g = group
    h = g[0]
    bad = ("Host *\n  Port 2\n  User nobody\n  HostKeyAlgorithms ecdsa-sha2-nistp256\n  Ciphers aes128-cbc\n"
           "  IdentityFile /nonexistent\n  IdentitiesOnly yes\n")
    h.sh("cp /etc/ssh/ssh_config /etc/ssh/ssh_config.qvsave")
    try:
        h.write("/root/.ssh/config", bad, mode=0o600)
        h.write("/etc/ssh/ssh_config", bad)
        # They do bite a client that reads them.
        assert h.run(["ssh", "-o", "BatchMode=yes", f"root@{g.addr(1)}", "true"]).returncode != 0
        rh.write_peer_config(g, 0, [g.peer_entry(1)])
        f = rh.fetch(g[0], 0)
        assert f.rc == 0, f.log
    finally:
        h.sh("rm -f /root/.ssh/config; mv /etc/ssh/ssh_config.qvsave /etc/ssh/ssh_config")
