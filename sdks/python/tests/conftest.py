"""Shared fixtures: small packages written into a test's own directory, and
git repositories made with the git CLI under a private HOME."""

import asyncio
import inspect
import os
import pathlib
import subprocess

import pytest

MANIFEST = "schema_version = 1\n"

# Seconds a test waits for something that must happen (an awaited result,
# a child interpreter, a state it polls for) before it calls it lost. Waits
# end as soon as their event comes, so only a hang sits this out: no load
# and no sanitizer slows a passing run that far. The C++ suites wait as
# long (tests/support/patience.h).
PATIENCE = 120.0


def write_package(root, files):
    """Writes `files` (package-relative path -> text) under `root` and
    returns the root as text. A manifest is added unless given."""
    root = pathlib.Path(root)
    files = {"vesnar-package.toml": MANIFEST, **files}
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return str(root)


def git(cwd, *args):
    """Runs the git CLI in `cwd` with a fixed committer; its output, stripped."""
    done = subprocess.run(
        ["git", "-c", "user.name=Vesnar Test", "-c", "user.email=test@example.invalid", *args],
        cwd=cwd,
        check=True,
        capture_output=True,
        text=True,
    )
    return done.stdout.strip()


def git_init(root):
    """Makes `root` (created when missing) a repository on branch main."""
    pathlib.Path(root).mkdir(parents=True, exist_ok=True)
    git(root, "init", "--quiet", "-b", "main")


def git_commit_all(root, message):
    """Commits every file under `root`; returns the new commit's id."""
    git(root, "add", "--all")
    git(root, "commit", "--quiet", "-m", message)
    return git(root, "rev-parse", "HEAD")


@pytest.fixture
def private_env(tmp_path, monkeypatch):
    """A private HOME for git, and TMPDIR where the engine's temporary
    directories can be counted (temp_entries); returns tmp_path."""
    for name in ("home", "tmp"):
        (tmp_path / name).mkdir()
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.delenv("XDG_CONFIG_HOME", raising=False)
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    return tmp_path


def temp_entries(tmp_path):
    """What the engine left in the private TMPDIR, sorted."""
    return sorted(os.listdir(tmp_path / "tmp"))


def assert_method_table(cls, methods, static):
    """`cls` defines exactly `methods` ((name, signature) pairs), in that
    order, without docstrings; the names in `static` are static methods."""
    own = [name for name in vars(cls) if not name.startswith("__")]
    assert own == [name for name, _ in methods]
    for name, signature in methods:
        method = getattr(cls, name)
        assert str(inspect.signature(method)) == signature, name
        assert method.__doc__ is None, name
    for name in static:
        assert isinstance(vars(cls)[name], staticmethod), name


# Two "unrecognized file" warnings and nothing else.
WARNINGS_ONLY = {
    "variables/readme.md": "notes",
    "model/catalogs/notes.txt": "notes",
}

# The same with one error: a variable file that is not TOML.
ONE_ERROR = {**WARNINGS_ONLY, "variables/bad.toml": "x = "}


@pytest.fixture
def clean_package(tmp_path):
    return write_package(tmp_path / "clean", {})


@pytest.fixture
def warnings_package(tmp_path):
    return write_package(tmp_path / "warnings", WARNINGS_ONLY)


@pytest.fixture
def broken_package(tmp_path):
    return write_package(tmp_path / "broken", ONE_ERROR)


async def eventually(condition, timeout=PATIENCE):
    """Waits until `condition()` holds, polling, for states no event
    announces (files the engine deletes, processes it ends); fails after
    `timeout` seconds."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not condition():
        assert loop.time() < deadline, "condition not reached"
        await asyncio.sleep(0.005)
