"""The list command on a sandboxed host with accounts made by the shadow
tools: every option combination against text computed from the host's
files, and who may list."""

import itertools

import pytest
import qvsandbox

import listexport_helpers as lx


@pytest.fixture(scope="module")
def accounts_host():
    with qvsandbox.Host("qvlist") as h:
        lx.make_accounts(h)
        yield h


@pytest.mark.parametrize("all_, sort_id, simple", list(itertools.product([False, True], repeat=3)))
def test_list_layouts(accounts_host, all_, sort_id, simple):
    h = accounts_host
    args = ["list"] + ["--all"] * all_ + ["--sort-id"] * sort_id + ["--simple"] * simple
    r = h.qv(args)
    assert r.returncode == 0, r.stderr
    if all_:
        users, groups = lx.read_set(h)
        user_names = [p[0] for p, _ in users]
        group_names = [g[0] for g, _ in groups]
        assert "root" in user_names and "dave" in user_names
    else:
        user_names, group_names = lx.BACKUP_USERS, lx.BACKUP_GROUPS
    want = lx.expected_list(h, user_names, group_names, sort_id, simple)
    assert r.stdout.decode() == want
    assert not h.exists("/run/qv_roradere.lck")


def test_list_backup_accounts_exactly(accounts_host):
    """The filtered listing spelled out, so the oracle above cannot share a
    mistake with the tool."""
    r = accounts_host.qv(["list", "--sort-id"])
    assert r.returncode == 0, r.stderr
    body = r.stdout.decode().split("\n\n", 1)[1]
    assert body == (
        "USERS:\n"
        "\tbob:\n\t\tUID:\t   2001\n\t\tGID:\t   3000\n\t\tGroup:\t   bkusers\n\n"
        "\tcarl:\n\t\tUID:\t   2002\n\t\tGID:\t   2002\n\t\tGroup:\t   carl\n"
        "\t\tGroups:    1\n\t\t  * bkadmin\n\n"
        "\talice:\n\t\tUID:\t   2003\n\t\tGID:\t   2003\n\t\tGroup:\t   alice\n"
        "\t\tGroups:    2\n\t\t  * bkexport\n\t\t  * bkusers\n\n"
        "GROUPS:\n"
        "\tbkusers:\n\t\tGID:\t 3000\n\t\tMembers: 1\n\t\t  * alice\n\n"
        "\tbkadmin:\n\t\tGID:\t 3001\n\t\tMembers: 1\n\t\t  * carl\n\n")
    header = r.stdout.decode().split("\n\n", 1)[0]
    assert header == (f"Users Last Updated: {lx.default_time(lx.mtime(accounts_host, '/etc/passwd'))}\n"
                      f"Groups Last Updated: {lx.default_time(lx.mtime(accounts_host, '/etc/group'))}")


@pytest.mark.parametrize("user", ["carl", "exp1"])
def test_admins_and_exporters_may_list(accounts_host, user):
    r = accounts_host.qv(["list", "--simple"], user=user)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"USERS:\n\talice\n\tbob\n\tcarl\n\nGROUPS:\n\tbkadmin\n\tbkusers\n"


def test_others_are_refused(accounts_host):
    r = accounts_host.qv(["list", "--all"], user="dave")
    assert r.returncode == 32
    assert r.stdout == lx.REFUSAL
    assert r.stderr == b"ERROR: permission denied\n"
    assert not accounts_host.exists("/run/qv_roradere.lck")
