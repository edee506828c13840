"""Regular expressions over the sizes honest callers send: lists of
addresses, many short texts, 1 MiB texts, a caller's own Unicode pattern and
a context of 100,000 people checked by its schema's patterns all answer
within the evaluation and validation budgets."""

import json

import pytest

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
# On automata larger than most (their positions would cost several steps a byte).
BOUNDED_EMAIL = r"^[a-zA-Z0-9._%+-]{1,64}@[a-zA-Z0-9.-]{1,253}\\.[a-zA-Z]{2,63}$"
URL = r"^https?://(?:www\\.)?[-a-zA-Z0-9@:%._\\+~#=]{1,256}\\.[a-zA-Z0-9()]{1,6}\\b(?:[-a-zA-Z0-9()@:%_\\+.~#?&/=]*)$"

SCHEMA = {
    "type": "object",
    "properties": {
        "emails": {"type": "array", "items": {"type": "string"}},
        "hosts": {"type": "array", "items": {"type": "string"}},
        "text": {"type": "string"},
        "pattern": {"type": "string"},
        "names": {"type": "array", "items": {"type": "string"}},
        "given": {"type": "array", "items": {"type": "string", "pattern": r"^[\p{L}' -]{2,50}$"}},
        "urls": {"type": "array", "items": {"type": "string"}},
        "checked_emails": {"type": "array", "items": {"type": "string", "pattern": BOUNDED_EMAIL.replace("\\\\", "\\")}},
        "checked_urls": {"type": "array", "items": {"type": "string", "pattern": URL.replace("\\\\", "\\")}},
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
    "bounded": f"context.emails.all(x, matches(x, \"{BOUNDED_EMAIL}\"))",
    "urls": f"context.urls.all(x, matches(x, \"{URL}\"))",
    "bounded_text": f"matches(context.text, \"{BOUNDED_EMAIL}\")",
    "url_text": f"matches(context.text, \"{URL}\")",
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


def url_of(i):
    return f"https://www.shop-{i}.example.com/products/{i}?ref=list&page={i % 40}"


async def test_length_bounded_addresses_and_urls(tmp_path):
    # Their automata pass the bound; 10,000 through `all`, a text of 1 MiB
    # and 10,000 values of a context schema each answer within the budgets.
    package = await load(tmp_path)
    emails = [f"user{i}.name@example{i % 97}.org" for i in range(10_000)]
    urls = [url_of(i) for i in range(10_000)]
    assert value_of(package, "bounded", {"emails": emails}) is True
    assert value_of(package, "bounded", {"emails": emails + ["a" * 65 + "@example.org"]}) is False
    assert value_of(package, "urls", {"urls": urls}) is True
    assert value_of(package, "urls", {"urls": urls + ["https://example.abcdefg"]}) is False
    mib = 1 << 20
    address = "a" * 64 + "@" + "b" * 253 + "." + "c" * 63
    assert value_of(package, "bounded_text", {"text": address}) is True
    assert value_of(package, "bounded_text", {"text": address + "c" * (mib - len(address))}) is False
    url = ("https://www.example.com/" + "caf/na-ve.x?y=1&z=%20#" * (mib // 22))[:mib]
    assert value_of(package, "url_text", {"text": url}) is True
    assert value_of(package, "url_text", {"text": url[:-1] + " "}) is False
    checked = {"people": [], "checked_emails": emails, "checked_urls": urls}
    assert value_of(package, "people", checked, validate=True) is False
    with pytest.raises(_vesnar.VesnarError, match="does not match any compatible evaluation context"):
        value_of(package, "people", {**checked, "checked_urls": urls + ["ftp://example.com"]}, validate=True)


async def test_a_catalog_filtered_by_bounded_address_and_url(tmp_path):
    # Each entry searched by both patterns; past 290 entries the bounded
    # address was refused when it ran on RE2.
    both = f'matches(entry.url, "{URL}") && matches(entry.email, "{BOUNDED_EMAIL}")'
    files = {
        "model/catalogs/sites.schema.json": '{"type": "object"}',
        "variables/sites.toml": 'schema_version = 1\ntype = "array<catalog=sites>"\n[resolve]\nmethod = "query"\n'
        f'from = "sites"\nfilter = \'\'\'{both}\'\'\'\n',
    }
    for i in range(2000):
        url = url_of(i) if i % 7 else f"ftp://shop-{i}.example.com/"
        email = f"shop{i}@example.com" if i % 11 else "a" * 65 + "@example.com"
        files[f"data/catalogs/sites/s{i:05d}.toml"] = f'url = "{url}"\nemail = "{email}"\n'
    package = await Package.load(write_package(tmp_path, files))
    resolved = package.resolve_variable("sites", {})
    assert resolved["source"]["values"] == [f"s{i:05d}" for i in range(2000) if i % 7 and i % 11]
