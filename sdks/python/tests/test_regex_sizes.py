"""Regular expressions over the sizes honest callers send: lists of
addresses, many short texts, 1 MiB texts, a caller's own Unicode pattern and
a context of 100,000 people checked by its schema's patterns all answer
within the evaluation and validation budgets."""

import json

import _vesnar
from conftest import write_package

Package = _vesnar._Package

EMAIL = r"^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$"
WHATWG_EMAIL = (
    r"^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?"
    r"(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$"
)
HOST = r"^([a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\\.)+[a-zA-Z]{2,63}$"
NAME = r"^[\\p{L}' -]{2,50}$"

SCHEMA = {
    "type": "object",
    "properties": {
        "emails": {"type": "array", "items": {"type": "string"}},
        "hosts": {"type": "array", "items": {"type": "string"}},
        "text": {"type": "string"},
        "pattern": {"type": "string"},
        "names": {"type": "array", "items": {"type": "string"}},
        "given": {"type": "array", "items": {"type": "string", "pattern": r"^[\p{L}' -]{2,50}$"}},
        "people": {
            "type": "array",
            "items": {
                "type": "object",
                "properties": {
                    "name": {"type": "string", "pattern": r"^\p{Lu}\p{Ll}{1,63}$"},
                    "slug": {"type": "string", "pattern": r"^[a-z0-9]+(?:-[a-z0-9]+)*$"},
                },
            },
        },
    },
}


def rule(expression):
    return f"schema_version = 1\ntype = \"bool\"\n\n[resolve]\ndefault = false\n\n[[resolve.rule]]\nwhen = '''{expression}'''\nvalue = true\n"


VARIABLES = {
    "emails": f"context.emails.all(x, matches(x, \"{EMAIL}\"))",
    "whatwg": f"size(context.emails.filter(e, matches(e, \"{WHATWG_EMAIL}\"))) == size(context.emails)",
    "hosts": f"context.hosts.all(x, matches(x, \"{HOST}\"))",
    "plain": "matches(context.text, '^[^<>]*$')",
    "agent": "matches(context.text, '(?i)(bot|crawler|spider|slurp)')",
    "name": f"matches(context.text, \"{NAME}\")",
    "prefix": "matches(context.text, '(?i)^pro')",
    "caller": "context.names.all(x, matches(x, context.pattern))",
    "people": "size(context.people) > 0",
}


async def load(tmp_path):
    files = {"model/context/checks.schema.json": json.dumps(SCHEMA)}
    files.update({f"variables/checks/{name}.toml": rule(expression) for name, expression in VARIABLES.items()})
    return await Package.load(write_package(tmp_path, files))


def value_of(package, variable, context, validate=False):
    return package.resolve_variable(f"checks/{variable}", context, validate_context=validate)["value"]


async def test_lists_of_addresses_and_host_names(tmp_path):
    package = await load(tmp_path)
    emails = [f"user{i}.name@example{i % 97}.org" for i in range(10_000)]
    hosts = [f"host-{i}.eu-west.example.com" for i in range(10_000)]
    assert value_of(package, "emails", {"emails": emails}) is True
    assert value_of(package, "whatwg", {"emails": emails}) is True
    assert value_of(package, "hosts", {"hosts": hosts}) is True
    assert value_of(package, "emails", {"emails": emails + ["nobody"]}) is False


async def test_texts_of_a_mebibyte(tmp_path):
    package = await load(tmp_path)
    mib = 1 << 20
    letters = ("Zo\u00eb O'Neil-Smith " * (mib // 16))[:mib]
    assert value_of(package, "plain", {"text": "a" * mib}) is True
    assert value_of(package, "agent", {"text": "Mozilla/5.0 " * (mib // 12)}) is False
    assert value_of(package, "name", {"text": letters}) is False
    assert value_of(package, "prefix", {"text": "Profile " * (mib // 8)}) is True


async def test_a_callers_unicode_pattern_for_one_text_and_a_thousand(tmp_path):
    package = await load(tmp_path)
    pattern = r"^[\p{L}' -]{2,50}$"
    assert value_of(package, "caller", {"pattern": pattern, "names": ["Zo\u00eb O'Neil"]}) is True
    names = [f"Fran\u00e7oise D'Arc {chr(0x41 + i % 26)}" for i in range(1000)]
    assert value_of(package, "caller", {"pattern": pattern, "names": names}) is True


async def test_a_context_of_100000_people_checked_by_its_schema(tmp_path):
    package = await load(tmp_path)
    people = [{"name": f"Name{chr(0x61 + i % 26)}", "slug": f"name-{i}"} for i in range(100_000)]
    assert value_of(package, "people", {"people": people}, validate=True) is True
    given = [f"O'Neil {chr(0x41 + i % 26)}" for i in range(100_000)]
    assert value_of(package, "people", {"people": [], "given": given}, validate=True) is False
