"""`_Package.load` of packages in git repositories over git+file://: by
branch, lightweight tag, annotated tag and pinned commit, with the identity
and release id of the commit that was checked out. The repositories are made
here with the git CLI under a private HOME."""

import os
import pathlib

import pytest

import _vesnar
from conftest import eventually, git, git_commit_all, git_init, temp_entries, write_package

Package = _vesnar._Package
VesnarError = _vesnar.VesnarError


@pytest.fixture
def repo(tmp_path, private_env):
    """main: c1 then c2; the lightweight tag light and the annotated tag
    annotated on c1; the branch release on c1 with its own commit. Every
    commit holds a clean package; each commit adds a marker file."""
    origin = tmp_path / "origin"
    git_init(origin)
    commits = {}

    def commit(name):
        write_package(origin, {name + ".txt": name + "\n", "app/vesnar-package.toml": "schema_version = 1\n"})
        commits[name] = git_commit_all(origin, name)

    commit("c1")
    git(origin, "tag", "light")
    git(origin, "tag", "-a", "annotated", "-m", "annotated")
    git(origin, "checkout", "--quiet", "-b", "release")
    commit("r1")
    git(origin, "checkout", "--quiet", "main")
    commit("c2")
    return origin, commits


@pytest.mark.parametrize(
    "fragment, commit, marker, pinned",
    [
        ("main", "c2", "c2.txt", False),
        ("release", "r1", "r1.txt", False),
        ("light", "c1", "c1.txt", False),
        ("annotated", "c1", "c1.txt", False),
        ("<c1>", "c1", "c1.txt", True),
        ("<c1>:app", "c1", None, True),
    ],
)
async def test_load_by_ref(repo, tmp_path, fragment, commit, marker, pinned):
    origin, commits = repo
    fragment = fragment.replace("<c1>", commits["c1"])
    source = "git+file://" + str(origin) + "#" + fragment
    package = await Package.load(source)

    root = pathlib.Path(package.root())
    assert root.is_relative_to(tmp_path / "tmp")
    assert (root / "vesnar-package.toml").is_file()
    if marker is None:
        assert root.name == "app"
    else:
        assert (root / marker).is_file()

    sha = commits[commit]
    fingerprint = {"kind": "git_commit", "value": sha}
    identity = package.identity()
    assert identity["source"] == source
    assert identity["fingerprint"] == fingerprint
    assert identity["release_id"] == "git:" + sha
    assert identity["immutable"] is pinned
    assert identity["layers"] == [
        {"fingerprint": fingerprint, "immutable": pinned, "release_id": "git:" + sha, "source": source}
    ]
    assert package.served_fallback() is False

    # The checkout lives as long as the package. The finished future and the
    # thread that delivered it let go of it shortly after the await.
    assert temp_entries(tmp_path) != []
    del package
    await eventually(lambda: temp_entries(tmp_path) == [])


async def test_load_of_the_default_branch(repo):
    origin, commits = repo
    package = await Package.load("git+file://" + str(origin))
    assert package.identity()["release_id"] == "git:" + commits["c2"]
    assert package.identity()["immutable"] is False


async def test_failed_git_loads_leave_nothing_behind(repo, tmp_path):
    origin, _ = repo
    missing = "git+file://" + str(origin) + "#nope"
    with pytest.raises(VesnarError) as raised:
        await Package.load(missing)
    assert str(raised.value) == "git fetch failed for package source: fatal: Remote branch nope not found in upstream origin"
    subdir = "git+file://" + str(origin) + "#main:nowhere"
    with pytest.raises(VesnarError) as raised:
        await Package.load(subdir)
    assert str(raised.value) == "package source subdir `nowhere` was not found in `" + subdir + "`"
    with pytest.raises(VesnarError) as raised:
        await Package.load("git+ftp://host/repo#main")
    assert str(raised.value) == "git package source scheme is not supported: git+ftp"
    assert temp_entries(tmp_path) == []


async def test_git_source_falls_back(repo, clean_package):
    origin, _ = repo
    package = await Package.load("git+file://" + str(origin) + "#nope", fallback_source=clean_package)
    assert package.served_fallback() is True
    assert package.root() == clean_package


async def test_root_of_a_staged_tree_replaces_invalid_text(repo, tmp_path, monkeypatch):
    # A staged tree lives below TMPDIR; a TMPDIR whose name is not UTF-8
    # shows up in root() with U+FFFD in place of the bad byte.
    origin, _ = repo
    odd = os.fsencode(tmp_path) + b"/tmp-\xff"
    os.mkdir(odd)
    monkeypatch.setenv("TMPDIR", os.fsdecode(odd))
    package = await Package.load(f"git+file://{origin}#main", lint="skip")
    root = package.root()
    assert root.startswith(str(tmp_path) + "/tmp-\ufffd/")
    root.encode("utf-8")
