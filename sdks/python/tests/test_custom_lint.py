"""Custom Lua lint rules at the lint gate of `_Package.load` and in
`_Package.lint`."""

import os
import subprocess
import sys
import textwrap

import pytest

import _vesnar
from conftest import write_package

Package = _vesnar._Package
VesnarError = _vesnar.VesnarError

VARIABLE = 'schema_version = 1\ntype = "string"\n\n[resolve]\ndefault = "off"\n'

LINT_FILE = """
function require_description(package, variable)
  if type(variable.description) ~= "string" then
    return {{message = "variable " .. variable.id .. " needs a description", path = "/description"}}
  end
end

function register(lint)
  lint:rule({target = "variable=", id = "acme/description-required", title = "Description required",
             help = "Give every variable a description.", severity = "%s", handler = "require_description"})
end
"""


def custom_lint_package(root, severity):
    return write_package(root, {
        "variables/checkout.toml": VARIABLE,
        "lint/descriptions.lua": LINT_FILE % severity,
    })


async def test_error_finding_of_a_custom_rule_fails_the_load(tmp_path):
    root = custom_lint_package(tmp_path / "error", "error")
    with pytest.raises(VesnarError) as raised:
        await Package.load(root)
    assert str(raised.value) == "package lint failed with 1 diagnostic(s)"


async def test_warning_finding_loads_and_is_listed_by_lint(tmp_path):
    root = custom_lint_package(tmp_path / "warning", "warning")
    package = await Package.load(root)
    report = await package.lint()
    assert report["diagnostics"] == [{
        "help": "Give every variable a description.",
        "location": {"path": "variables/checkout.toml"},
        "message": "variable checkout needs a description",
        "related": [],
        "rule": "acme/description-required",
        "severity": "warning",
        "stage": "policy",
        "target": {"entity": {"id": "checkout", "kind": "variable"}, "field": {"kind": "description"}},
    }]


DEPTH_LINT_FILE = """
function levels(package, catalog)
  local count, schema = 0, package.catalogs[catalog.id].json
  while schema.properties do schema, count = schema.properties.a, count + 1 end
  return {{message = catalog.id .. " describes " .. count .. " levels"}}
end

function register(lint)
  lint:rule({target = "catalog=", id = "acme/levels", title = "Levels", help = "Counts levels.",
             severity = "warning", handler = "levels"})
end
"""


async def test_catalog_schema_nested_128_levels_loads_with_a_custom_rule(tmp_path):
    # Each described level takes two JSON levels ("properties" and the member).
    schema = '{"type": "integer"}'
    for _ in range(128):
        schema = '{"type": "object", "properties": {"a": %s}}' % schema
    root = write_package(tmp_path, {
        "model/catalogs/deep.schema.json": schema,
        "data/catalogs/deep/e.toml": "[a.a]\nb = 1\n",
        "lint/levels.lua": DEPTH_LINT_FILE,
    })
    package = await Package.load(root)
    report = await package.lint()
    assert [d["message"] for d in report["diagnostics"]] == ["deep describes 128 levels"]


NOISY_LINT_FILE = """
function noisy(package, variable)
  for i = 1, 2000 do print(string.rep("x", 99)) end
  return {{message = "checked " .. variable.id}}
end

function register(lint)
  lint:rule({target = "variable=", id = "acme/noisy", title = "Noisy", help = "Prints a lot.",
             severity = "warning", handler = "noisy"})
end
"""


def test_lint_completes_while_standard_output_is_a_full_pipe_nobody_reads(tmp_path):
    # What handlers print is dropped when standard output cannot take it: the
    # runs neither wait nor fail, the lint completes and the process exits.
    root = write_package(tmp_path / "package", {
        "variables/a.toml": VARIABLE,
        "variables/b.toml": VARIABLE,
        "lint/noisy.lua": NOISY_LINT_FILE,
    })
    script = textwrap.dedent(
        """
        import asyncio, os, sys
        import _vesnar

        os.set_blocking(1, False)
        try:
            while True:
                os.write(1, b"h" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(1, True)

        async def main():
            package = await _vesnar._Package.load(sys.argv[1])
            report = await package.lint()
            sys.stderr.write(",".join(d["message"] for d in report["diagnostics"]))

        asyncio.run(main())
        """
    )
    with open(tmp_path / "stderr", "w") as stderr:
        child = subprocess.Popen(
            [sys.executable, "-c", script, root], stdout=subprocess.PIPE, stderr=stderr, env=os.environ
        )
        try:
            returncode = child.wait(timeout=60)
        finally:
            child.kill()
            child.wait()
            child.stdout.close()
    written = (tmp_path / "stderr").read_text()
    assert returncode == 0, written
    assert written == "checked a,checked b"


MARKS = r"\27[31m\r\n\0\u{200E}\u{200F}\u{61C}\u{2028}\u{2029}\u{FEFF}\u{202E}\u{2066}\u{7F}\u{9B}"
MARKS_ESCAPED = (
    r"\x1b[31m\x0d\x0a\x00\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf"
    r"\xe2\x80\xae\xe2\x81\xa6\x7f\xc2\x9b"
)

MARKS_LINT_FILE = """
local marks = "%s"

function findings(package, variable)
  return {{message = "finding " .. marks}}
end

function fails(package, variable)
  error("failure " .. marks, 0)
end

function register(lint)
  lint:rule({target = "variable=", id = "acme/findings", title = "Findings", help = "Help " .. marks,
             severity = "warning", handler = "findings"})
  lint:rule({target = "variable=", id = "acme/fails", title = "Fails", help = "Fails.", severity = "warning",
             handler = "fails"})
  lint:rule({target = "variable=" .. marks, id = "acme/bad", title = "Bad", help = "Bad.", handler = "fails"})
end
""" % MARKS


def raw_marks(text):
    return [c for c in text if (ord(c) < 0x20 and c != "\t") or 0x7F <= ord(c) <= 0x9F
            or c in "\u061c\u200e\u200f\u2028\u2029\ufeff" or 0x202A <= ord(c) <= 0x202E
            or 0x2066 <= ord(c) <= 0x2069]


async def test_text_a_script_writes_reaches_the_diagnostics_escaped(tmp_path):
    root = write_package(tmp_path, {"variables/checkout.toml": VARIABLE, "lint/marks.lua": MARKS_LINT_FILE})
    package = await Package.load(root, lint="skip")
    diagnostics = (await package.lint())["diagnostics"]
    for diagnostic in diagnostics:
        assert raw_marks(diagnostic["message"] + diagnostic["help"]) == [], diagnostic
    by_rule = {d["rule"]: d for d in diagnostics}
    assert by_rule["acme/findings"]["message"] == "finding " + MARKS_ESCAPED
    assert by_rule["acme/findings"]["help"] == "Help " + MARKS_ESCAPED
    assert by_rule["vesnar/custom-lint-failed"]["message"] == (
        "custom lint handler failed in lint/marks.lua: custom lint failed: runtime error: failure " + MARKS_ESCAPED)
    assert by_rule["vesnar/custom-lint-registration-invalid"]["message"].startswith(
        "custom lint registration has unsupported target: variable=" + MARKS_ESCAPED + "; ")


RESIZE_CHAIN_LINT_FILE = """
function chain(package, variable)
  -- Keys that all collide once the table's hash part reaches 2^18 slots:
  -- one resize re-inserts them along a single chain, in one instruction.
  local m = 262143
  local t = {}
  for i = 1, 131073 do t[i * m] = true end
end

function register(lint)
  lint:rule({target = "variable=", id = "acme/chain", title = "Chain", help = "Chains.", handler = "chain"})
end
"""


def live_lua_workers():
    """Children of this process that are Lua workers and still run."""
    workers = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as comm:
                name = comm.read()
        except OSError:
            continue
        if fields[0] not in ("Z", "X") and int(fields[1]) == os.getpid() and name.startswith("vesnar-lua-work"):
            workers.append(int(entry))
    return workers


async def test_a_step_no_check_sees_ends_its_run_and_nothing_of_it_is_left(tmp_path):
    # The run ends at its limit (the worker's CPU timer, or on a very busy
    # machine the timeout), and by the time lint() returns its worker is
    # gone.
    root = write_package(tmp_path, {
        "variables/a.toml": VARIABLE,
        "variables/b.toml": VARIABLE,
        "lint/chain.lua": RESIZE_CHAIN_LINT_FILE,
    })
    package = await Package.load(root, lint="skip")
    report = await package.lint()
    messages = [d["message"] for d in report["diagnostics"]]
    assert len(messages) == 2, messages
    for message in messages:
        assert message.startswith("custom lint handler failed in lint/chain.lua: custom lint "), message
        assert ("custom lint exceeded Lua execution limits" in message
                or message.endswith("custom lint exceeded execution timeout")), message
    assert live_lua_workers() == []
