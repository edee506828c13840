"""Custom Lua lint rules at the lint gate of `_Package.load` and in
`_Package.lint`."""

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
