"""Reads, resolutions, value references and traces of a loaded package,
end to end over the quick-start package."""

import asyncio
import collections.abc
import gc
import pathlib
import sys

import pytest

import _vesnar
from conftest import PATIENCE, eventually, write_package

Package = _vesnar._Package
VesnarError = _vesnar.VesnarError

QUICKSTART = str(pathlib.Path(__file__).resolve().parents[3] / "examples" / "quickstart")

GOLD = {"user": "u-1001", "country": "de", "tier": "gold", "age": 41, "beta": False}
VISITOR = {"user": "u-2002", "country": "fr", "tier": "free", "age": 23, "beta": True}


@pytest.fixture
async def package():
    return await Package.load(QUICKSTART)


async def recv_soon(receiver, timeout=PATIENCE):
    return await asyncio.wait_for(receiver.recv(), timeout)


async def assert_nothing_pending(receiver):
    pending = asyncio.ensure_future(receiver.recv())
    await asyncio.sleep(0.02)
    assert not pending.done()
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending


# ---------------------------------------------------------------------------
# Resolution


async def test_resolution_record(package):
    cases = [
        ("checkout/theme", GOLD, "dark", {"kind": "literal"}),
        ("checkout/theme", VISITOR, "eu-light", {"kind": "literal"}),
        ("checkout/theme", {**VISITOR, "country": "us"}, "light", {"kind": "literal"}),
        (
            "checkout/plan",
            GOLD,
            {"id": "plus", "name": "Plus", "price": 9, "tier": "gold"},
            {"catalog": "plans", "kind": "catalog", "value": "plus"},
        ),
        (
            "checkout/plan",
            VISITOR,
            {"id": "basic", "name": "Basic", "price": 0, "tier": "free"},
            {"catalog": "plans", "kind": "catalog", "value": "basic"},
        ),
    ]
    for variable, context, value, source in cases:
        record = package.resolve_variable(variable, context)
        assert record == {"id": variable, "value": value, "source": source}
        # Unlike every other record, the keys keep this order.
        assert list(record) == ["id", "value", "source"]
        assert list(record["source"]) == sorted(record["source"])


async def test_validation_refuses_a_context_unless_told_not_to(package):
    context = {**GOLD, "age": "old"}
    with pytest.raises(VesnarError) as raised:
        package.resolve_variable("checkout/theme", context)
    assert str(raised.value).startswith("evaluation context does not match any compatible evaluation context: checkout: ")
    record = package.resolve_variable("checkout/theme", context, validate_context=False)
    assert record["value"] == "dark"


async def test_unknown_variable(package):
    for validate in (True, False):
        with pytest.raises(VesnarError) as raised:
            package.resolve_variable("checkout/nope", GOLD, validate_context=validate)
        assert str(raised.value) == "variable not found: variable://checkout/nope"


async def test_evaluation_failure_without_validation(package):
    context = {"user": "u", "country": "de"}  # no tier
    with pytest.raises(VesnarError) as raised:
        package.resolve_variable("checkout/theme", context, validate_context=False)
    assert "context.tier" in str(raised.value)


async def test_each_resolution_sees_its_own_context(package):
    # Contexts with the same keys one after the other, and a resolution made
    # by Python code while the context of another is being converted.
    for context, value in [(GOLD, "dark"), (VISITOR, "eu-light"), ({**GOLD, "tier": "free"}, "eu-light")]:
        assert package.resolve_variable("checkout/theme", context)["value"] == value
    inner = []

    class Nested(collections.abc.Sequence):
        def __len__(self):
            inner.append(package.resolve_variable("checkout/theme", VISITOR)["value"])
            return 0

        def __getitem__(self, index):
            raise IndexError(index)

    context = {**GOLD, "tags": Nested()}
    assert package.resolve_variable("checkout/theme", context, validate_context=False)["value"] == "dark"
    assert inner == ["eu-light"]
    assert package.resolve_variable("checkout/theme", {**VISITOR, "country": "us"})["value"] == "light"


async def test_mappings_are_contexts_too(package):
    class Ctx(dict):
        pass

    assert package.resolve_variable("checkout/theme", Ctx(GOLD))["value"] == "dark"


async def test_calls_keep_no_reference_to_what_they_are_given_or_make(package):
    # A reference taken and never dropped shows as a count that grows with
    # every call, on success and on failure alike.
    tags = ["a", ("b", 1.5), {"c"}]
    nested = {"k": [None, True, 2**63]}
    context = {**GOLD, "tags": tags, "nested": nested}
    refused = {**GOLD, "tags": tags, "bad": b"bytes"}
    pins = ["missing", "plans"]
    calls = [
        lambda: package.resolve_variable("checkout/plan", context, validate_context=False, trace=True),
        lambda: package.resolve_variable("checkout/theme", refused),
        lambda: package.resolve_variable("checkout/nope", context, validate_context=False),
        lambda: package.resolve_variable("checkout/theme", tags),
        lambda: package.resolve_variable(context, context),
        lambda: package.resolve_entry_ref("plus#/name", pins),
        lambda: package.resolve_entry_ref("gold", pins),
        lambda: package.read_entry("plans", "pro"),
        lambda: package.identity(),
    ]
    watched = [context, refused, tags, nested, pins, *tags, *pins]

    def counts():
        gc.collect()
        return [sys.getrefcount(item) for item in watched], len(gc.get_objects())

    for index, call in enumerate(calls):
        def run():
            try:
                call()
            except (VesnarError, TypeError):
                pass

        run()
        refs, objects = counts()
        for _ in range(1000):
            run()
        after_refs, after_objects = counts()
        assert after_refs == refs, index
        assert after_objects - objects < 100, index


# ---------------------------------------------------------------------------
# Reads


async def test_lists(package, tmp_path):
    assert package.list_ids() == ["eu_countries"]
    listed = package.read_list("eu_countries")
    assert listed == {
        "description": "Countries served from the EU region",
        "id": "eu_countries",
        "memberType": "string",
        "members": ["de", "fr", "it", "nl"],
    }
    assert list(listed) == ["description", "id", "memberType", "members"]
    with pytest.raises(VesnarError) as raised:
        package.read_list("EU_countries")
    assert str(raised.value) == "list not found: list=EU_countries"

    bare = write_package(
        tmp_path / "bare", {"lists/tags.toml": 'schema_version = 1\ntype = "string"\nmembers = ["a"]\n'}
    )
    other = await Package.load(bare)
    assert other.read_list("tags") == {"description": None, "id": "tags", "memberType": "string", "members": ["a"]}


async def test_entries(package):
    assert package.entry_ids("plans") == ["basic", "plus", "pro"]
    # Stored values as written: no "id" member added.
    assert package.read_entry("plans", "pro") == {"name": "Pro", "price": 29, "tier": "gold"}
    with pytest.raises(VesnarError) as raised:
        package.entry_ids("plan")
    assert str(raised.value) == "catalog not found: catalog=plan"
    for catalog, entry in (("plans", "gold"), ("plan", "pro")):
        with pytest.raises(VesnarError) as raised:
            package.read_entry(catalog, entry)
        assert str(raised.value) == f"catalog entry not found: catalog={catalog}:entry={entry}"
    # A copy: changing it changes nothing.
    entry = package.read_entry("plans", "pro")
    entry["price"] = 0
    assert package.read_entry("plans", "pro")["price"] == 29


async def test_query_results_are_the_entries_with_their_keys(tmp_path):
    # Members of differing names and nesting from entry to entry, and an
    # "id" of an entry's own, which gives way to its key.
    root = write_package(
        tmp_path / "q",
        {
            "model/catalogs/c.schema.json": '{"type": "object"}',
            "data/catalogs/c/a.toml": 'aa = 1\nid = "own"\n[z]\nx = 1.0\ny = [1, {k = "v"}]\n',
            "data/catalogs/c/b.toml": "",
            "data/catalogs/c/c.toml": "i = 2\nz = 3\nzz = true\n",
            "data/catalogs/c/d.toml": 'b = 1\n[z]\ny = "t"\n',
            "data/catalogs/c/e.toml": "j = -1\n",
            "variables/all.toml": 'schema_version = 1\ntype = "array<catalog=c>"\n'
            '[resolve]\nmethod = "query"\nfrom = "c"\n',
            "variables/one.toml": 'schema_version = 1\ntype = "catalog=c"\n'
            "[resolve]\nmethod = \"query\"\nfrom = \"c\"\nfilter = \"has(entry.aa)\"\n",
        },
    )
    package = await Package.load(root)
    expected = [
        {"aa": 1, "id": "a", "z": {"x": 1.0, "y": [1, {"k": "v"}]}},
        {"id": "b"},
        {"i": 2, "id": "c", "z": 3, "zz": True},
        {"b": 1, "id": "d", "z": {"y": "t"}},
        {"id": "e", "j": -1},
    ]
    for _ in range(2):
        resolved = package.resolve_variable("all", {})
        assert resolved["value"] == expected
        assert [list(entry) for entry in resolved["value"]] == [sorted(entry) for entry in expected]
        assert type(resolved["value"][0]["z"]["x"]) is float and type(resolved["value"][0]["aa"]) is int
        assert resolved["source"] == {"catalog": "c", "kind": "catalog_array", "values": ["a", "b", "c", "d", "e"]}
        # Each call's dicts are its own.
        resolved["value"][0]["aa"] = 0
        resolved["value"][0]["z"]["y"].append(2)
    assert package.resolve_variable("one", {})["value"] == expected[0]
    assert package.read_entry("c", "a")["id"] == "own"


async def test_value_references(package):
    assert package.resolve_reference("catalog=plans:entry=pro") == {"name": "Pro", "price": 29, "tier": "gold"}
    assert package.resolve_reference("catalog=plans:entry=pro#/price") == 29
    assert package.resolve_reference("catalog=plans:entry=pro#") == {"name": "Pro", "price": 29, "tier": "gold"}
    assert package.resolve_entry_ref("plus#/name", ["missing", "plans"]) == "Plus"
    assert package.resolve_entry_ref("plus#", ["plans"]) == {"name": "Plus", "price": 9, "tier": "gold"}
    refused = [
        (
            lambda: package.resolve_reference("catalog=plans:entry=gold"),
            "reference does not resolve: catalog=plans:entry=gold (no pinned catalog has the entry)",
        ),
        (
            lambda: package.resolve_entry_ref("gold", ["other", "plans"]),
            "reference does not resolve: catalog=other:entry=gold (no pinned catalog has the entry)",
        ),
        (
            lambda: package.resolve_reference("catalog=plans:entry=pro#/cost"),
            "reference points at a missing path: catalog=plans:entry=pro#/cost",
        ),
        (
            lambda: package.resolve_entry_ref("pro#/name/0", ["plans"]),
            "reference points at a missing path: catalog=plans:entry=pro#/name/0",
        ),
    ]
    for call, message in refused:
        with pytest.raises(VesnarError) as raised:
            call()
        assert str(raised.value) == message


async def test_lint_after_deny_sees_what_the_load_saw(package):
    report = await package.lint()
    assert report["diagnostics"] == []


# ---------------------------------------------------------------------------
# Traces


def trace_of(item):
    assert item["kind"] == "trace"
    return item["trace"]


async def test_trace_event_record(package):
    receiver = package.subscribe_trace_events()
    record = package.resolve_variable("checkout/theme", VISITOR, trace=True)
    # The caller only ever gets the resolution.
    assert list(record) == ["id", "value", "source"]
    item = await recv_soon(receiver)
    assert list(item) == ["kind", "trace"]
    event = trace_of(item)
    assert list(event) == sorted(event)
    assert event["schemaVersion"] == 1
    assert event["targetKind"] == "variable"
    assert event["targetId"] == "checkout/theme"
    assert event["context"] == VISITOR
    assert event["provenance"] == {"appRequested": True, "policies": []}
    assert event["sdk"] == {"language": "c++", "name": "vesnar", "version": _vesnar.version()}
    assert event["identity"] == {
        "fingerprint": None,
        "immutable": False,
        "layers": [{"fingerprint": None, "immutable": False, "releaseId": None, "source": QUICKSTART}],
        "loadedAt": package.identity()["loaded_at"],
        "releaseId": None,
        "source": QUICKSTART,
    }
    assert isinstance(event["at"], float) and event["at"] >= event["identity"]["loadedAt"]
    assert len(event["eventId"]) == 36 and event["eventId"][14] == "4"
    detail = event["detail"]
    assert detail["resolution"] == {"id": "checkout/theme", "source": {"kind": "literal"}, "value": "eu-light"}
    assert detail["default_value"] == "light"
    assert [rule["matched"] for rule in detail["rules"]] == [False, True]


async def test_what_is_traced(package):
    receiver = package.subscribe_trace_events()
    # No trace asked and no policy for the theme: nothing.
    package.resolve_variable("checkout/theme", GOLD)
    # The package's policy matches every plan resolution.
    package.resolve_variable("checkout/plan", GOLD)
    event = trace_of(await recv_soon(receiver))
    assert event["targetId"] == "checkout/plan"
    assert event["provenance"] == {"appRequested": False, "policies": [0]}
    package.resolve_variable("checkout/plan", GOLD, trace=True)
    assert trace_of(await recv_soon(receiver))["provenance"] == {"appRequested": True, "policies": [0]}
    # A refused context fails before resolving and emits nothing.
    with pytest.raises(VesnarError):
        package.resolve_variable("checkout/plan", {**GOLD, "tier": 1}, trace=True)
    await assert_nothing_pending(receiver)


async def test_nothing_is_built_without_a_subscriber(package):
    package.resolve_variable("checkout/theme", GOLD, trace=True)
    late = package.subscribe_trace_events()
    await assert_nothing_pending(late)
    package.resolve_variable("checkout/theme", VISITOR, trace=True)
    assert trace_of(await recv_soon(late))["context"] == VISITOR


async def test_two_receivers_each_get_every_trace(package):
    first = package.subscribe_trace_events()
    second = package.subscribe_trace_events()
    for context in (GOLD, VISITOR):
        package.resolve_variable("checkout/theme", context, trace=True)
    for receiver in (first, second):
        assert [trace_of(await recv_soon(receiver))["context"] for _ in range(2)] == [GOLD, VISITOR]


async def test_a_lagging_receiver_is_told_how_many_it_lost(package):
    receiver = package.subscribe_trace_events()
    for age in range(300):
        package.resolve_variable("checkout/theme", {**GOLD, "age": age}, trace=True)
    assert await recv_soon(receiver) == {"count": 44, "kind": "dropped"}
    ages = [trace_of(await recv_soon(receiver))["context"]["age"] for _ in range(256)]
    assert ages == list(range(44, 300))
    await assert_nothing_pending(receiver)


@pytest.mark.parametrize("wait_first", [True, False], ids=["bodies waiting", "traces waiting"])
async def test_concurrent_receives_are_served_in_call_order(package, wait_first):
    # Each takes a different item, in the order of the calls, whatever order
    # the runtime starts their bodies in; a call cancelled at once (before
    # its body runs, most likely) gives up its turn without holding up the
    # calls after it.
    receiver = package.subscribe_trace_events()
    for _ in range(3):
        waiting = [receiver.recv() for _ in range(16)]
        cancelled = {0, 5, 6, 11}
        for index in cancelled:
            waiting[index].cancel()
        kept = [w for index, w in enumerate(waiting) if index not in cancelled]
        if wait_first:
            await asyncio.sleep(0.02)
        for age in range(len(kept)):
            package.resolve_variable("checkout/theme", {**GOLD, "age": age}, trace=True)
        got = [trace_of(await asyncio.wait_for(w, PATIENCE))["context"]["age"] for w in kept]
        assert got == list(range(len(kept)))


async def test_cancelled_receive_loses_nothing(package):
    receiver = package.subscribe_trace_events()
    pending = asyncio.ensure_future(receiver.recv())
    await asyncio.sleep(0.02)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    package.resolve_variable("checkout/theme", GOLD, trace=True)
    assert trace_of(await recv_soon(receiver))["context"] == GOLD


async def test_the_receive_behind_a_cancelled_one_gets_its_item(package):
    receiver = package.subscribe_trace_events()
    first = asyncio.ensure_future(receiver.recv())
    second = asyncio.ensure_future(receiver.recv())
    await asyncio.sleep(0.02)
    # Cancelled here, while the engine may still hand it the next trace.
    first.cancel()
    for age in range(2):
        package.resolve_variable("checkout/theme", {**GOLD, "age": age}, trace=True)
    assert trace_of(await asyncio.wait_for(second, PATIENCE))["context"]["age"] == 0
    assert trace_of(await recv_soon(receiver))["context"]["age"] == 1


async def test_stream_ends_after_the_package_is_gone_and_drained():
    package = await Package.load(QUICKSTART)
    receiver = package.subscribe_trace_events()
    package.resolve_variable("checkout/theme", GOLD, trace=True)
    del package
    assert trace_of(await recv_soon(receiver))["context"] == GOLD
    assert await recv_soon(receiver) is None
    assert await recv_soon(receiver) is None


async def test_trace_policies_run_only_while_someone_listens(tmp_path):
    root = write_package(
        tmp_path / "policy",
        {
            "vesnar-package.toml": 'schema_version = 1\n\n[[trace]]\nwhen = "context.flag == 1"\n',
            "variables/v.toml": 'schema_version = 1\ntype = "int"\n\n[resolve]\ndefault = 7\n',
        },
    )
    package = await Package.load(root)
    # The policy reads a member the context lacks; nobody listens, so it
    # is never evaluated.
    assert package.resolve_variable("v", {})["value"] == 7
    receiver = package.subscribe_trace_events()
    with pytest.raises(VesnarError) as raised:
        package.resolve_variable("v", {})
    assert "context.flag" in str(raised.value)
    await assert_nothing_pending(receiver)
    assert package.resolve_variable("v", {"flag": 1})["value"] == 7
    assert trace_of(await recv_soon(receiver))["provenance"] == {"appRequested": False, "policies": [0]}
    del receiver

    # The receives let go of the receiver's state on the runtime, after
    # their awaitables are done (the cancelled one, too): the last listener
    # is gone once they have.
    def untraced():
        try:
            return package.resolve_variable("v", {})["value"] == 7
        except VesnarError as error:
            assert "context.flag" in str(error)
            return False

    await eventually(untraced)
