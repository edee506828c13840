"""Shared fixtures: small packages written into a test's own directory."""

import pathlib
import subprocess

import pytest

MANIFEST = "schema_version = 1\n"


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
