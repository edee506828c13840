"""Every call on a loaded package answers as recorded: the reads, resolutions
with and without context validation, value references, traces, identity and
lint result of the package tests/fixtures/package_calls, compared with
tests/fixtures/package_calls.json, keys in order. The record was written by a
build whose model kept everything the semantic index held, expression by
expression; how the model holds the package must never show in an answer.

When an answer changes on purpose, write the record anew with

    PYTHONPATH=build/python /usr/bin/python3 sdks/python/tests/test_package_calls.py --record
"""

import asyncio
import json
import pathlib
import sys

import _vesnar
from conftest import PATIENCE

Package = _vesnar._Package
VesnarError = _vesnar.VesnarError

FIXTURES = pathlib.Path(__file__).resolve().parents[3] / "tests" / "fixtures"
PACKAGE = FIXTURES / "package_calls"
RECORD = FIXTURES / "package_calls.json"

CONTEXTS = {
    "gold": {"user": {"id": "u-1", "tier": "gold", "age": 41}, "country": "de", "region": "fr", "beta": True},
    # Leaves out what some conditions read (region, beta, the user's tier).
    "sparse": {"user": {"id": "u-2", "age": 20}, "country": "us"},
    "phone": {"user": {"id": "u-3", "tier": "platinum"}, "device": {"os": "ios"}},
    "wrong": {"user": 5, "country": ["de"], "beta": "yes"},
    "empty": {},
}
LISTS = ["countries", "tiers", "nope"]
CATALOGS = ["offers", "plans", "nope"]
ADDRESSES = [
    "catalog=plans:entry=pro",
    "catalog=plans:entry=pro#",
    "catalog=plans:entry=team#/limits/seats",
    "catalog=plans:entry=team#/features/2",
    "catalog=plans:entry=team#/features/02",
    "catalog=offers:entry=summer#/plan",
    "catalog=offers:entry=autumn",
    "catalog=nope:entry=pro",
    "catalog=plans",
]
ENTRY_REFS = [
    ("pro#/name", ["nope", "plans"]),
    ("summer", ["plans", "offers"]),
    ("basic#/limits", ["plans"]),
    ("basic#limits", ["plans"]),
    ("winter#/missing", ["offers"]),
    ("pro", []),
]
UNSTABLE = {"at", "eventId", "loadedAt", "loaded_at"}


def variable_ids():
    root = PACKAGE / "variables"
    return sorted(path.relative_to(root).with_suffix("").as_posix() for path in root.rglob("*.toml"))


def stable(value):
    """The value without what differs from run to run (times, event ids)
    and with the package's own path written as <package>."""
    if isinstance(value, dict):
        return {key: stable(item) for key, item in value.items() if key not in UNSTABLE}
    if isinstance(value, list):
        return [stable(item) for item in value]
    if isinstance(value, str) and value in (str(PACKAGE), str(PACKAGE.resolve())):
        return "<package>"
    return value


def answer(call, *args, **kwargs):
    try:
        return {"value": call(*args, **kwargs)}
    except VesnarError as error:
        return {"error": str(error)}


async def drain(receiver, last_context):
    """Every trace item up to and including the first for `last_context`."""
    items = []
    while True:
        item = await asyncio.wait_for(receiver.recv(), PATIENCE)
        items.append(item)
        if item["kind"] == "trace" and item["trace"]["context"] == last_context:
            return items


async def calls():
    package = await Package.load(str(PACKAGE))
    out = {"identity": package.identity(), "lint": await package.lint()}
    out["list_ids"] = answer(package.list_ids)
    out["lists"] = {id: answer(package.read_list, id) for id in LISTS}
    out["entry_ids"] = {catalog: answer(package.entry_ids, catalog) for catalog in CATALOGS}
    out["entries"] = {
        f"{catalog}:{entry}": answer(package.read_entry, catalog, entry)
        for catalog in CATALOGS
        for entry in ["basic", "pro", "team", "spring", "summer", "winter"]
    }
    out["references"] = {address: answer(package.resolve_reference, address) for address in ADDRESSES}
    out["entry_refs"] = [answer(package.resolve_entry_ref, value, pins) for value, pins in ENTRY_REFS]

    variables = variable_ids() + ["nope"]
    out["resolutions"] = {
        f"{name} {'validated' if validate else 'unvalidated'} {id}": answer(
            package.resolve_variable, id, context, validate_context=validate
        )
        for name, context in CONTEXTS.items()
        for validate in (True, False)
        for id in variables
    }

    # Traces asked for, then the ones the trace policies ask for.
    receiver = package.subscribe_trace_events()
    out["traced"] = {}
    for name in ("gold", "sparse", "phone"):
        for trace in (True, False):
            for id in variables:
                out["traced"][f"{name} {'asked' if trace else 'by policy'} {id}"] = answer(
                    package.resolve_variable, id, CONTEXTS[name], validate_context=False, trace=trace
                )
    package.resolve_variable("plain/flag", {"end": True, "user": {"tier": "none"}}, trace=True)
    out["traces"] = await drain(receiver, {"end": True, "user": {"tier": "none"}})
    return stable(out)


def test_every_call_answers_as_recorded():
    recorded = json.loads(RECORD.read_text())
    answered = asyncio.run(calls())
    for part in recorded:
        assert json.dumps(answered[part], indent=1) == json.dumps(recorded[part], indent=1), part
    assert list(answered) == list(recorded)


if __name__ == "__main__" and sys.argv[1:] == ["--record"]:
    RECORD.write_text(json.dumps(asyncio.run(calls()), indent=1) + "\n")
