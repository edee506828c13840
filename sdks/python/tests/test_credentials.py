"""Credentials in source addresses never reach what the engine shows. A
primary, a fallback, a base of each and a base of a base all carry user
information; loads, refreshes and failures are searched for it in every
message, status, snapshot, event and identity. Archives come from the
loopback HTTPS servers of test_https_sources (its CA and fixtures); the
fallback is a git repository made here under a private HOME."""

import json
import os

import pytest

import _vesnar
from conftest import git_commit_all, git_init, write_package
from test_https_sources import files, package_members, pki, serve, servers, trusting, within  # noqa: F401

Package = _vesnar._Package
RefreshingPackage = _vesnar._RefreshingPackage
VesnarError = _vesnar.VesnarError

# Every user name here begins "Uzer" and every password ends "S3cret"; no
# other text holds either, in any case.
SECRETS = ("uzer", "s3cret")


def with_user(url, user):
    """`url` with the user information <user>:<user>-S3cret."""
    scheme, rest = url.split("://", 1)
    return f"{scheme}://{user}:{user}-S3cret@{rest}"


def redacted(source):
    scheme, rest = source.split("://", 1)
    return f"{scheme}://<redacted>@{rest.rsplit('@', 1)[1]}"


def assert_clean(*shown):
    for item in shown:
        text = repr(item).lower()
        for secret in SECRETS:
            assert secret not in text, text


def manifest(*extends):
    return "schema_version = 1\nextends = [%s]\n" % ", ".join('"%s"' % source for source in extends)


NOT_A_PACKAGE = {"README": "no manifest here\n"}


class Graph:
    """primary (archive) extends b1 (archive, the other origin), which
    extends c1 (archive): c1 holds the greeting "primary". The fallback (git)
    extends b2 (archive), which extends c2 (archive): c2 holds "fallback".
    Every one of them carries user information."""

    def __init__(self, servers, files, root, tag):
        first, second = servers
        self.files = files
        self.tag = tag
        self.c1 = with_user(first.url(f"/files/{tag}-c1.tgz"), "UzerCOne")
        self.b1 = with_user(second.url(f"/files/{tag}-b1.tgz"), "UzerBOne")
        self.primary = with_user(first.url(f"/files/{tag}-p.tgz"), "UzerP")
        self.c2 = with_user(second.url(f"/files/{tag}-c2.tgz"), "UzerCTwo")
        self.b2 = with_user(first.url(f"/files/{tag}-b2.tgz"), "UzerBTwo")
        # Found where only a later version of b1 or b2 asks for it.
        self.d1 = with_user(second.url(f"/files/{tag}-d1.tgz"), "UzerDOne")
        self.escaping = f"git+file://UzerG:UzerG-S3cret@localhost{root}/elsewhere#main"
        self.serve("c1", package_members("primary", top=""))
        self.serve("b1", {"vesnar-package.toml": manifest(self.c1)})
        self.serve("p", {"vesnar-package.toml": manifest(self.b1)})
        self.serve("c2", package_members("fallback", top=""))
        self.serve("b2", {"vesnar-package.toml": manifest(self.c2)})
        self.serve("d1", NOT_A_PACKAGE)
        repo = root / "fallback-repo"
        write_package(repo, {"vesnar-package.toml": manifest(self.b2)})
        git_init(repo)
        git_commit_all(repo, "fallback")
        self.fallback = f"git+file://UzerF:UzerF-S3cret@localhost{repo}#main"

    def serve(self, name, members):
        serve(self.files, f"{self.tag}-{name}.tgz", members)


@pytest.fixture
def graph(servers, files, tmp_path, request):
    return Graph(servers, files, tmp_path, request.node.name)


def greeting(package):
    return package.resolve_variable("greeting", {})["value"]


async def test_loads_and_refreshes_show_no_credentials(graph):
    package = await Package.load(graph.primary, fallback_source=graph.fallback)
    assert greeting(package) == "primary"
    identity = package.identity()
    assert identity["source"] == redacted(graph.primary)
    assert [layer["source"] for layer in identity["layers"]] == [
        redacted(graph.c1),
        redacted(graph.b1),
        redacted(graph.primary),
    ]
    assert_clean(identity)
    # The layer provenance written into the composed tree names c1, which
    # provided the greeting, as b1's manifest wrote it, redacted.
    with open(os.path.join(package.root(), ".vesnar-provenance.json")) as f:
        assert json.load(f) == {"greeting": redacted(graph.c1)}
    fallback = await Package.load(graph.fallback)
    assert greeting(fallback) == "fallback"
    assert_clean(fallback.identity())

    refreshing = await RefreshingPackage.load(graph.primary, fallback_source=graph.fallback)
    events = refreshing.subscribe_events()
    assert await within(refreshing.refresh_now()) == "refreshed"
    refreshed = await within(events.recv())
    assert refreshed["event_type"] == "refreshed"

    # b1 now also extends d1, a base the installed package never had, and
    # d1 holds no package: the error quotes d1 as the manifest gave it.
    graph.serve("b1", {"vesnar-package.toml": manifest(graph.c1, graph.d1)})
    with pytest.raises(VesnarError) as raised:
        await within(refreshing.refresh_now())
    failed = await within(events.recv())
    assert failed["event_type"] == "failed"
    assert failed["error"] == (
        "package archive from `%s` does not contain a clear package root; use #:subdir" % redacted(graph.d1)
    )
    assert str(raised.value) == failed["error"]
    status = await within(refreshing.status())
    assert status["last_error"] == failed["error"]
    snapshot = await within(refreshing.snapshot())
    await within(refreshing.shutdown())
    shutdown = await within(events.recv())
    assert_clean(refreshed, failed, status, snapshot, shutdown)


async def test_failures_show_no_credentials(graph):
    # The primary's base of a base holds no package.
    graph.serve("c1", NOT_A_PACKAGE)
    primary_error = "package archive from `%s` does not contain a clear package root; use #:subdir" % redacted(graph.c1)
    refreshing = await RefreshingPackage.load(graph.primary, fallback_source=graph.fallback)
    assert greeting(refreshing) == "fallback"
    status = await within(refreshing.status())
    assert status["last_error"] == primary_error
    snapshot = await within(refreshing.snapshot())
    assert snapshot["last_event"]["event_type"] == "fallback_loaded"
    events = refreshing.subscribe_events()
    with pytest.raises(VesnarError):
        await within(refreshing.refresh_now())
    failed = await within(events.recv())
    assert failed["error"] == primary_error
    assert_clean(status, snapshot, failed, await within(refreshing.status()), await within(refreshing.identity()))
    await within(refreshing.shutdown())

    # The fallback's base now extends a git address, which an archive may
    # not: the error quotes it, "git+" prefix and fragment included.
    graph.serve("b2", {"vesnar-package.toml": manifest(graph.c2, graph.escaping)})
    fallback_error = "package extends source escapes a staged package: " + redacted(graph.escaping)
    expected = "failed to load package from primary `%s`: %s; fallback `%s` also failed: %s" % (
        redacted(graph.primary),
        primary_error,
        redacted(graph.fallback),
        fallback_error,
    )
    for load in (Package.load, RefreshingPackage.load):
        with pytest.raises(VesnarError) as raised:
            await load(graph.primary, fallback_source=graph.fallback)
        assert str(raised.value) == expected


async def test_origins_in_messages_carry_no_user_information(servers, files):
    first, second = servers
    broken = {"vesnar-package.toml": "schema_version = 1\n", "variables/greeting.toml": "x =\n"}
    serve(files, "origins-broken.tgz", broken)
    serve(files, "origins-fine.tgz", package_members("fine", top=""))
    primary = with_user(first.url("/files/origins-broken.tgz"), "UzerAlice")
    fallback = second.url("/files/origins-fine.tgz")
    # The bare token is bound to the primary's origin; the fallback is
    # another. Each origin is named by scheme, host and port alone.
    with pytest.raises(VesnarError) as raised:
        await Package.load(primary, package_token="bare", fallback_source=fallback)
    assert str(raised.value) == (
        "failed to load package from primary `{p}`: package lint failed with 1 diagnostic(s); fallback `{f}` also "
        "failed: a bare package token is bound to a single archive origin, but this load fetches both {0} and {1}; "
        "scope the tokens as {0}=TOKEN {1}=TOKEN".format(first.origin, second.origin, p=redacted(primary), f=fallback)
    )
    # User information is no part of an origin: a bare token reaches the
    # same server with and without it in one load.
    serve(files, "origins-top.tgz", {"vesnar-package.toml": manifest(first.url("/files/origins-fine.tgz"))})
    top = await Package.load(with_user(first.url("/files/origins-top.tgz"), "UzerAlice"), package_token="bare")
    assert greeting(top) == "fine"

    with pytest.raises(VesnarError) as raised:
        await Package.load(with_user(first.url("/status/401?body="), "UzerAlice"))
    assert str(raised.value) == (
        "failed to fetch package archive: HTTP 401 Unauthorized (no package token configured; pass --package-token "
        "%s/...=TOKEN or set VESNAR_PACKAGE_TOKEN)" % first.origin
    )


async def test_one_source_failing_shows_no_credentials(private_env):
    repo = private_env / "repo"
    write_package(repo, dict(package_members("git", top="")))
    git_init(repo)
    git_commit_all(repo, "git")
    base = f"git+file://UzerG:UzerG-S3cret@localhost{repo}#main"
    # The clone the package is served from keeps no user information either.
    package = await Package.load(base)
    assert greeting(package) == "git"
    with open(os.path.join(package.root(), ".git", "config")) as f:
        assert_clean(f.read())

    missing = base + ":nosuch"
    message = "package source subdir `nosuch` was not found in `%s`" % redacted(missing)
    for load in (Package.load, Package.inspect, RefreshingPackage.load):
        with pytest.raises(VesnarError) as raised:
            await load(missing)
        assert str(raised.value) == message


async def test_a_transport_failure_names_the_url_redacted(servers):
    first, _ = servers
    source = with_user(first.url("/chain/10"), "UzerAlice")
    with pytest.raises(VesnarError) as raised:
        await Package.load(source)
    assert str(raised.value) == "failed to fetch package archive: too many redirects (%s)" % redacted(source)


AMBIGUOUS = (
    'git package source address is ambiguous: percent-encode "/", "#", "?" and "@" in its credentials as '
    '%2F, %23, %3F and %40, and every "@" after its host as %40'
)
SSH_PASSWORD = "git+ssh package source addresses cannot carry a password; use an ssh key"


@pytest.fixture
def logging_git(tmp_path, monkeypatch):
    """A stand-in for git first on PATH that appends each command line to a
    log and fails; returns the log's path, which exists once git has run."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "git.log"
    script = bin_dir / "git"
    script.write_text('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\nexit 128\n' % log)
    script.chmod(0o700)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    return log


@pytest.mark.parametrize(
    "source, message",
    [
        # A token holding "/" then "#", a password holding "@", "/" and "#",
        # an ssh password behind %3A, a user name holding "/" with a password
        # holding "#", an ssh user name holding "@" with a password holding
        # "#" and "/".
        ("git+https://TOKN/a#b@host/repo.git", AMBIGUOUS),
        ("git+https://alice:p@ss/wo#rd@example.com/team/config.git", AMBIGUOUS),
        ("git+ssh://alice%3ASSHPW@host/repo.git", SSH_PASSWORD),
        ("git+https://al/ice:s3cr#t@example.com/team/config.git", AMBIGUOUS),
        ("git+ssh://al@x:PWd1#/#@host/repo.git", AMBIGUOUS),
    ],
    ids=["token", "password", "ssh-encoded-password", "user-and-password", "ssh-user-and-password"],
)
async def test_addresses_hiding_a_secret_are_refused_before_git_runs(source, message, tmp_path, logging_git):
    # As the source, and as the base of a local package's manifest.
    top = write_package(tmp_path / "top", {"vesnar-package.toml": manifest(source)})
    for root in (source, top):
        for load in (Package.load, Package.inspect, RefreshingPackage.load):
            with pytest.raises(VesnarError) as raised:
                await load(root)
            assert str(raised.value) == message
    # A refreshing package serving its fallback tries the source again.
    refreshing = await RefreshingPackage.load(source, fallback_source=write_package(tmp_path / "fallback", {}))
    assert (await within(refreshing.status()))["last_error"] == message
    with pytest.raises(VesnarError) as raised:
        await within(refreshing.refresh_now())
    assert str(raised.value) == message
    await within(refreshing.shutdown())
    assert not logging_git.exists()


async def test_secrets_of_git_addresses_reach_no_message(tmp_path, private_env):
    # Every piece of each secret, between its blanks, marks and delimiters,
    # holds "S3cret" or "Uzer".
    repo = tmp_path / "repo"
    write_package(repo, {})
    git_init(repo)
    git_commit_all(repo, "one")
    blank = f"git+file://UzerA:S3cret S3cret\tS3cret\u200eS3cret@localhost{repo}#main:nosuch"
    refused = {
        "git+https://UzerS3cret/S3cret@localhost/repo.git#main": AMBIGUOUS,
        "git+ssh://UzerB:S3cret@localhost/repo.git#main": SSH_PASSWORD,
    }
    with pytest.raises(VesnarError) as raised:
        await Package.load(blank)
    assert str(raised.value) == f"package source subdir `nosuch` was not found in `{redacted(blank)}`"
    for source, message in refused.items():
        with pytest.raises(VesnarError) as raised:
            await Package.load(source)
        assert str(raised.value) == message
        for load in (Package.load, RefreshingPackage.load):
            with pytest.raises(VesnarError) as raised:
                await load(source, fallback_source=blank)
            assert_clean(str(raised.value))
