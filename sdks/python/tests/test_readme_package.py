"""The README's "Package format" section is a whole example package with
the Python that loads it and the output it prints; "Why did my load fail?"
changes that package and shows what its lint says. Both are built from the
README and run here, so a change to the engine or to the README that makes
them disagree fails.

What the README keeps to, and this test reads:
- a file of the package is a fenced block whose previous non-blank line is
  its package-relative path in backticks, optionally a few words after a
  comma, and a colon: `lists/eu_countries.toml`: or
  `variables/checkout/theme.toml`, chosen by rules:
- a section's ```python block runs in a directory that holds the package as
  shop/, and the ```text block after it is its whole standard output;
- "Why did my load fail?" starts from the files of "Package format" and
  adds or replaces the files it shows.
"""

import os
import pathlib
import re
import subprocess
import sys

import _vesnar
from conftest import PATIENCE

REPO_ROOT = pathlib.Path(__file__).resolve().parents[3]
FILE_LABEL = re.compile(r"^`([^`\s]+)`(?:, [^`]*)?:$")

# Every kind of file a package may hold: the example shows one of each.
KINDS = [
    r"vesnar-package\.toml",
    r"governance\.toml",
    r"variables/.+\.toml",
    r"lists/.+\.toml",
    r"layers/.+\.toml",
    r"model/catalogs/.+\.schema\.json",
    r"data/catalogs/.+\.toml",
    r"model/context/[^/]+\.schema\.json",
    r"model/context/.+-samples/.+\.json",
    r"lint/.+\.lua",
]


def section(title):
    readme = (REPO_ROOT / "README.md").read_text()
    return readme.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


def fenced_blocks(text):
    """(label, language, body) of every top-level fenced block, in order;
    label is the path of a file block, else None."""
    blocks = []
    lines = text.split("\n")
    previous = ""
    index = 0
    while index < len(lines):
        line = lines[index]
        if line.startswith("```"):
            language = line[3:].strip()
            end = lines.index("```", index + 1)
            label = FILE_LABEL.match(previous)
            blocks.append((label and label.group(1), language, "\n".join(lines[index + 1 : end]) + "\n"))
            index, previous = end + 1, ""
            continue
        if line.strip():
            previous = line
        index += 1
    return blocks


def files_of(blocks):
    files = {label: body for label, _, body in blocks if label}
    assert len(files) == len([label for label, _, _ in blocks if label]), "a file is shown twice"
    return files


def program_and_output(blocks):
    """The section's one Python block and the text block right after it."""
    languages = [language for _, language, _ in blocks]
    at = languages.index("python")
    assert languages.count("python") == 1 and languages[at + 1] == "text", languages
    return blocks[at][2], blocks[at + 1][2]


def run_in_package(tmp_path, files, program):
    for relative, text in files.items():
        path = tmp_path / "shop" / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    # The child runs elsewhere, so it is pointed at this very module.
    module_dir = os.path.dirname(os.path.abspath(_vesnar.__file__))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([module_dir, os.environ.get("PYTHONPATH", "")])}
    out = subprocess.run(
        [sys.executable, "-c", program], cwd=tmp_path, capture_output=True, text=True, env=env, timeout=PATIENCE
    )
    return out.stdout, out.stderr


def test_the_package_format_example_loads_and_prints_what_the_readme_shows(tmp_path):
    blocks = fenced_blocks(section("Package format"))
    files = files_of(blocks)
    for kind in KINDS:
        assert any(re.fullmatch(kind, path) for path in files), f"no example of {kind}"
    program, output = program_and_output(blocks)
    assert run_in_package(tmp_path, files, program) == (output, "")


def test_the_failed_load_example_prints_the_diagnostics_the_readme_shows(tmp_path):
    package = files_of(fenced_blocks(section("Package format")))
    blocks = fenced_blocks(section("Why did my load fail?"))
    changes = files_of(blocks)
    assert changes, "the section changes no file"
    program, output = program_and_output(blocks)
    assert run_in_package(tmp_path, {**package, **changes}, program) == (output, "")
