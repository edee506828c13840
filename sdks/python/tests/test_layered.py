"""`_Package.load` of a layered package: local bases, one of them extending a
git+file:// base, composed under the git base's governance contract, with an
overlay that updates one of its variables."""

import pytest

import _vesnar
from conftest import git_commit_all, git_init, temp_entries, write_package

Package = _vesnar._Package
VesnarError = _vesnar.VesnarError


def variable(default, description="a limit"):
    return f'schema_version = 1\ndescription = "{description}"\ntype = "int"\n\n[resolve]\ndefault = {default}\n'


@pytest.fixture
def layered(tmp_path, private_env):
    """app extends ../b1 and ../b2; b1 extends a git repository whose
    contract lets extending packages update checkout/limit."""
    origin = tmp_path / "origin"
    write_package(
        origin,
        {
            "variables/checkout/limit.toml": variable(10),
            "governance.toml": '[variable."checkout/limit"]\nallowed_operations = ["update"]\n',
        },
    )
    git_init(origin)
    commit = git_commit_all(origin, "base")
    git_base = f"git+file://{origin}#{commit}"
    write_package(
        tmp_path / "b1",
        {
            "vesnar-package.toml": f'schema_version = 1\nextends = ["{git_base}"]\n',
            "variables/checkout/retries.toml": variable(3, "retries"),
        },
    )
    write_package(tmp_path / "b2", {"variables/checkout/timeout.toml": variable(30, "timeout")})
    app = write_package(
        tmp_path / "app",
        {
            "vesnar-package.toml": 'schema_version = 1\nextends = ["../b1", "../b2"]\n',
            "variables/checkout/limit.update.toml": "[resolve]\ndefault = 25\n",
        },
    )
    return tmp_path, app, git_base, commit


async def test_layered_package_loads_and_resolves(layered):
    tmp_path, app, git_base, commit = layered
    package = await Package.load(app)
    assert package.resolve_variable("checkout/limit", {})["value"] == 25
    assert package.resolve_variable("checkout/retries", {})["value"] == 3
    assert package.resolve_variable("checkout/timeout", {})["value"] == 30

    identity = package.identity()
    assert [layer["source"] for layer in identity["layers"]] == [
        git_base,
        str(tmp_path / "app" / ".." / "b1"),
        str(tmp_path / "app" / ".." / "b2"),
        app,
    ]
    assert identity["layers"][0]["fingerprint"] == {"kind": "git_commit", "value": commit}
    assert identity["layers"][0]["immutable"] is True
    # Local layers carry no fingerprint, so neither does the package.
    assert identity["fingerprint"] is None
    assert identity["immutable"] is False
    # Only the composition is left on disk; it goes with the package.
    assert len(temp_entries(tmp_path)) == 1
    assert package.root() != app
    del package


async def test_update_outside_the_contract_fails(layered):
    tmp_path, app, _, _ = layered
    (tmp_path / "app" / "variables" / "checkout" / "timeout.update.toml").write_text("[resolve]\ndefault = 1\n")
    with pytest.raises(VesnarError) as raised:
        await Package.load(app)
    assert str(raised.value) == "governance denies update on variable.checkout/timeout: the base grants no such operation"
    assert temp_entries(tmp_path) == []
