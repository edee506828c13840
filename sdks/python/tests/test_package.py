"""`_Package`: its method table, loading and inspection with their argument
handling, the lint gate, the fallback source, the package record and lint."""

import asyncio
import inspect

import pytest

import _vesnar
from conftest import PATIENCE, assert_method_table, write_package

Package = _vesnar._Package
VesnarError = _vesnar.VesnarError

NO_MODEL = "package was loaded without a runtime model; use Package::load with lint enabled"

METHODS = [
    ("load", "(source, *, package_token=None, package_tokens=None, lint='deny', fallback_source=None)"),
    ("inspect", "(source, *, package_token=None)"),
    ("root", "(self, /)"),
    ("served_fallback", "(self, /)"),
    ("identity", "(self, /)"),
    ("lint", "(self, /)"),
    ("resolve_variable", "(self, /, id, context, *, validate_context=True, trace=False)"),
    ("list_ids", "(self, /)"),
    ("read_list", "(self, /, id)"),
    ("entry_ids", "(self, /, catalog)"),
    ("read_entry", "(self, /, catalog, entry)"),
    ("resolve_reference", "(self, /, address)"),
    ("resolve_entry_ref", "(self, /, value, pins)"),
    ("subscribe_trace_events", "(self, /)"),
]


def test_method_table_order_and_signatures():
    assert_method_table(Package, METHODS, static=("load", "inspect"))


# ---------------------------------------------------------------------------
# Loading


async def test_load_returns_a_package(clean_package):
    package = await Package.load(clean_package)
    assert type(package) is Package
    assert package.root() == clean_package
    assert package.served_fallback() is False
    other = await Package.load(clean_package)
    assert other is not package


async def test_lint_mode_deny_refuses_error_diagnostics(broken_package, warnings_package):
    with pytest.raises(VesnarError) as raised:
        await Package.load(broken_package)
    assert str(raised.value) == "package lint failed with 3 diagnostic(s)"
    await Package.load(warnings_package, lint="deny")


async def test_lint_mode_skip_loads_without_runtime_model(broken_package):
    package = await Package.load(broken_package, lint="skip")
    assert package.root() == broken_package
    assert package.identity()["source"] == broken_package
    report = await package.lint()
    assert len(report["diagnostics"]) == 3
    calls = [
        lambda: package.list_ids(),
        lambda: package.read_list("l"),
        lambda: package.entry_ids("c"),
        lambda: package.read_entry("c", "e"),
        lambda: package.resolve_variable("v", {}),
        lambda: package.resolve_reference("catalog=c:entry=e"),
        lambda: package.resolve_entry_ref("e", ["c"]),
    ]
    for call in calls:
        with pytest.raises(VesnarError) as raised:
            call()
        assert str(raised.value) == NO_MODEL


@pytest.mark.parametrize(
    "mode, shown",
    [
        ("Deny", '"Deny"'),
        ("warn", '"warn"'),
        ("", '""'),
        ('a"b\\c', '"a\\"b\\\\c"'),
        ("x\ny\t\x1b", '"x\\ny\\t\\u{1b}"'),
    ],
)
def test_lint_mode_is_checked_at_the_call(mode, shown):
    # Raised before any loop is looked up: no awaitable exists.
    with pytest.raises(ValueError) as raised:
        Package.load(".", lint=mode)
    assert str(raised.value) == "lint must be 'deny' or 'skip', got " + shown


def test_argument_kinds_are_checked_before_the_loop():
    bad_calls = [
        lambda: Package.load(1),
        lambda: Package.load(".", lint=None),
        lambda: Package.load(".", fallback_source=b"x"),
        lambda: Package.load(".", package_token=1),
        lambda: Package.load(".", package_tokens="https://host"),
        lambda: Package.load(".", package_tokens=[["https://host", "t"]]),
        lambda: Package.load(".", package_tokens=[("https://host", "t", "x")]),
        lambda: Package.load(".", package_tokens=[("https://host", 1)]),
        lambda: Package.load(".", "deny"),
        lambda: Package.load(),
        lambda: Package.load(".", lints="deny"),
        lambda: Package.load(".", source="."),
        lambda: Package.inspect(".", lint="deny"),
        lambda: Package.inspect(".", package_tokens=[]),
    ]
    for call in bad_calls:
        with pytest.raises(TypeError):
            call()


def test_awaitable_methods_need_a_running_loop(clean_package):
    with pytest.raises(RuntimeError):
        Package.load(clean_package)
    with pytest.raises(RuntimeError):
        Package.inspect(clean_package)


def test_both_token_arguments_are_refused():
    for tokens in ([], [("https://host", "t")]):
        with pytest.raises(ValueError) as raised:
            Package.load(".", package_token="t", package_tokens=tokens)
        assert str(raised.value) == "package_token and package_tokens cannot both be set; scope every token"


# Tokens travel as header values: CR or LF would add a header or a whole
# second request, NUL would cut the token short.
UNSENDABLE_TOKENS = [
    "abc\r\nX-Injected: yes",
    "abc\r\n\r\nGET /other HTTP/1.1\r\nHost: x\r\n",
    "abc\x00def",
    "abc\tdef",
    "abc\x7f",
    "t\u00f6ken",
]
UNSENDABLE = "holds a control or non-ASCII character; an HTTP header cannot carry it"


@pytest.mark.parametrize("token", UNSENDABLE_TOKENS)
def test_tokens_a_header_cannot_carry_are_refused_at_the_call(token):
    calls = [
        (lambda: Package.load(".", package_token=token), "package_token " + UNSENDABLE),
        (lambda: Package.inspect(".", package_token=token), "package_token " + UNSENDABLE),
        (
            lambda: _vesnar._RefreshingPackage.load(".", package_token=token),
            "package_token " + UNSENDABLE,
        ),
        # Every token is checked before any pair is added, so a bad prefix
        # that sorts first does not hide it.
        (
            lambda: Package.load(".", package_tokens=[("https://z/", "fine"), ("https://b/x", token), ("ftp://y", "t")]),
            "package_tokens: the token for prefix https://b/x " + UNSENDABLE,
        ),
    ]
    for call, message in calls:
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == message
        assert token not in str(raised.value)


def test_an_empty_package_token_is_refused_at_the_call(clean_package):
    # It would go out as "Authorization: Bearer " with no credential.
    calls = [
        lambda: Package.load(clean_package, package_token=""),
        lambda: Package.inspect(clean_package, package_token=""),
        lambda: _vesnar._RefreshingPackage.load(clean_package, package_token=""),
    ]
    for call in calls:
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == "package_token is empty"


async def test_scoped_tokens(clean_package):
    # An empty sequence is scoped authentication with no pairs.
    await Package.load(clean_package, package_tokens=[])
    await Package.load(clean_package, package_tokens=(("https://b.example", "t2"), ("https://a.example/org/", "t1")))
    await Package.load(clean_package, package_token="bare")
    refused = [
        ([("HTTPS://Host:443/org/", "a"), ("https://host/org", "b")], "duplicate package token prefix: https://host/org"),
        # Pairs are added in byte order, so the first refusal in that order is reported.
        ([("https://b.example", ""), ("https://a.example", "")], "package token for prefix https://a.example is empty"),
        ([("http://host", "t")], "package token prefix must start with https://: http://host"),
        ([("https://host?x", "t")], "package token prefix must not carry a query or fragment: https://host?x"),
    ]
    for pairs, message in refused:
        with pytest.raises(VesnarError) as raised:
            Package.load(clean_package, package_tokens=pairs)
        assert str(raised.value) == message


@pytest.mark.parametrize(
    "source, message",
    [
        ("://x", "package source URI is invalid: ://x"),
        ("https://#main", "package source URI is invalid: https://#main"),
        ("http://host/pkg.tgz", "http:// package sources are not supported; use https://"),
        ("FTP://host/pkg", "package source scheme is not supported: ftp"),
        ("file:///srv/pkg#main", "file:// package sources do not support fragments"),
        ("https://host/pkg.tgz#v1", "https package sources only support #:subdir fragments"),
    ],
)
async def test_source_addresses_refused(source, message):
    with pytest.raises(VesnarError) as raised:
        await Package.load(source)
    assert str(raised.value) == message


async def test_file_address_loads_in_place(clean_package):
    package = await Package.load("file://" + clean_package)
    assert package.root() == clean_package
    assert package.identity()["source"] == "file://" + clean_package


async def test_missing_directory(tmp_path):
    missing = str(tmp_path / "missing")
    with pytest.raises(VesnarError) as raised:
        await Package.load(missing)
    assert str(raised.value) == f"failed to canonicalize package source {missing}: No such file or directory (os error 2)"


@pytest.mark.parametrize("suffix", ["\0", "/\0/x"])
async def test_path_with_a_nul_byte_is_refused(clean_package, suffix):
    # The system would read the path only up to the NUL: "\0" alone named
    # the working directory and loaded it.
    source = "\0" if suffix == "\0" else clean_package + suffix
    with pytest.raises(VesnarError) as raised:
        await Package.load(source)
    # The message shows the NUL escaped, as it shows every control character.
    shown = source.replace("\0", "\\u{0}")
    assert str(raised.value) == f"failed to canonicalize package source {shown}: Invalid argument (os error 22)"


async def test_manifest_is_read_before_lint_even_when_skipped(tmp_path):
    root = write_package(tmp_path / "v2", {"vesnar-package.toml": "schema_version = 2\n"})
    with pytest.raises(VesnarError) as raised:
        await Package.load(root, lint="skip")
    assert str(raised.value) == "unsupported package schema_version: 2"


# ---------------------------------------------------------------------------
# Fallback


async def test_fallback_serves_when_the_primary_fails(broken_package, warnings_package):
    package = await Package.load(broken_package, fallback_source=warnings_package)
    assert package.served_fallback() is True
    assert package.root() == warnings_package


async def test_both_failing_show_both_sources_redacted(broken_package):
    fallback = "://deploy:s3cret@host/pkg"
    with pytest.raises(VesnarError) as raised:
        await Package.load(broken_package, fallback_source=fallback)
    message = str(raised.value)
    assert message == (
        f"failed to load package from primary `{broken_package}`: package lint failed with 3 diagnostic(s); "
        "fallback `://<redacted>@host/pkg` also failed: package source URI is invalid: ://<redacted>@host/pkg"
    )
    assert "s3cret" not in message


# ---------------------------------------------------------------------------
# Inspection


async def test_inspect_never_lints(broken_package):
    package = await Package.inspect(broken_package)
    assert package.root() == broken_package
    assert package.served_fallback() is False
    with pytest.raises(VesnarError) as raised:
        package.list_ids()
    assert str(raised.value) == NO_MODEL
    assert len((await package.lint())["diagnostics"]) == 3
    await Package.inspect(broken_package, package_token="t")


# ---------------------------------------------------------------------------
# The package record


async def test_identity_record(clean_package):
    package = await Package.load(clean_package)
    identity = package.identity()
    assert list(identity) == ["fingerprint", "immutable", "layers", "loaded_at", "release_id", "source"]
    assert identity["fingerprint"] is None
    assert identity["release_id"] is None
    assert identity["immutable"] is False
    assert identity["source"] == clean_package
    assert isinstance(identity["loaded_at"], float)
    assert identity["layers"] == [
        {"fingerprint": None, "immutable": False, "release_id": None, "source": clean_package}
    ]
    assert list(identity["layers"][0]) == ["fingerprint", "immutable", "release_id", "source"]
    # A fresh record each call; changing it changes nothing.
    identity["source"] = "x"
    assert package.identity()["source"] == clean_package


def test_source_that_is_not_utf8_text_is_refused():
    # A str holding lone surrogates (os.fsdecode of undecodable bytes) has no
    # UTF-8 form: the host's UnicodeEncodeError, before anything starts.
    with pytest.raises(UnicodeEncodeError):
        Package.load("/srv/pkg-\udcff")


async def test_lint_returns_the_sorted_diagnostics(warnings_package, tmp_path):
    package = await Package.load(warnings_package)
    report = await package.lint()
    assert list(report) == ["diagnostics", "root"]
    assert report["root"] == warnings_package
    messages = [d["message"] for d in report["diagnostics"]]
    assert messages == [
        "no vesnar entity claims this file: model/catalogs/notes.txt",
        "no vesnar entity claims this file: variables/readme.md",
    ]
    first = report["diagnostics"][0]
    assert list(first) == sorted(first)
    assert first["rule"] == "vesnar/unrecognized-file"
    assert first["severity"] == "warning"
    # A fresh run over the documents as they are now.
    (tmp_path / "warnings" / "variables" / "bad.toml").write_text("x = ")
    assert len((await package.lint())["diagnostics"]) == 3


async def test_lint_holds_the_package_while_it_runs(clean_package):
    package = await Package.load(clean_package)
    pending = package.lint()
    del package
    assert (await pending)["diagnostics"] == []


# ---------------------------------------------------------------------------
# Argument checks of the plain methods


async def test_plain_method_argument_kinds(clean_package):
    package = await Package.load(clean_package, lint="skip")
    type_errors = [
        lambda: package.resolve_variable(1, {}),
        lambda: package.resolve_variable("v", {}, validate_context=1),
        lambda: package.resolve_variable("v", {}, trace="yes"),
        lambda: package.resolve_variable("v", {}, True),
        lambda: package.resolve_variable("v"),
        lambda: package.resolve_variable("v", {}, unknown=True),
        lambda: package.resolve_variable("v", {}, id="w"),
        lambda: package.read_list(None),
        lambda: package.entry_ids(),
        lambda: package.read_entry("c"),
        lambda: package.resolve_reference(b"catalog=c:entry=e"),
        lambda: package.resolve_entry_ref("e", "c"),
        lambda: package.resolve_entry_ref("e", ["c", 1]),
        lambda: package.list_ids(1),
        lambda: package.root(None),
    ]
    for call in type_errors:
        with pytest.raises(TypeError):
            call()


async def test_context_is_checked_before_the_runtime_model(clean_package):
    package = await Package.load(clean_package, lint="skip")
    for context in ([], None, "ctx", 1):
        with pytest.raises(VesnarError) as raised:
            package.resolve_variable("v", context)
        assert str(raised.value) == "evaluation context must be a JSON object"
    with pytest.raises(VesnarError) as raised:
        package.resolve_variable("v", {"n": 2**64})
    assert str(raised.value) == "failed to convert Python value to JSON: JSON number out of range"
    with pytest.raises(VesnarError) as raised:
        package.resolve_variable("v", {"b": b"x"})
    assert str(raised.value).startswith("failed to convert Python value to JSON: ")
    # Not null: [None, nan] would read as two equal items.
    with pytest.raises(VesnarError) as raised:
        package.resolve_variable("v", {"scores": [None, float("nan")]})
    assert str(raised.value) == "failed to convert Python value to JSON: unsupported float 'nan'"


async def test_reference_arguments_are_checked_before_the_runtime_model(clean_package):
    package = await Package.load(clean_package, lint="skip")
    refused = [
        (lambda: package.resolve_entry_ref("#bad", []), "an entry reference needs at least one pinned catalog"),
        (lambda: package.resolve_entry_ref("#x", ["c"]), "value is not an entry reference: #x"),
        (lambda: package.resolve_entry_ref("k#x", ["c"]), "value is not an entry reference: k#x"),
        (
            lambda: package.resolve_reference("catalog=c"),
            "a value reference address is catalog=<id>:entry=<key>[#<json-pointer>], got `catalog=c`",
        ),
    ]
    for call, message in refused:
        with pytest.raises(VesnarError) as raised:
            call()
        assert str(raised.value) == message
    with pytest.raises(VesnarError) as raised:
        package.resolve_reference("catalog=C")
    assert str(raised.value).startswith("invalid address `catalog=C`")


# ---------------------------------------------------------------------------
# Trace receivers


async def test_trace_receiver_does_not_keep_the_package(clean_package):
    package = await Package.load(clean_package)
    receiver = package.subscribe_trace_events()
    assert type(receiver).__name__ == "_TraceEvents"
    pending = asyncio.ensure_future(receiver.recv())
    await asyncio.sleep(0.01)
    assert not pending.done()
    del package
    assert await asyncio.wait_for(pending, PATIENCE) is None
    assert await receiver.recv() is None


async def test_trace_receiver_recv_signature_and_doc(clean_package):
    package = await Package.load(clean_package)
    method = type(package.subscribe_trace_events()).recv
    assert str(inspect.signature(method)) == "(self, /)"
    assert method.__doc__ == (
        "Resolve to the next trace stream item as a dict, or `None` when the\n"
        "stream has closed. A lagging subscriber receives a `{\"kind\": \"dropped\",\n"
        "\"count\": n}` item rather than erroring."
    )
    assert [name for name in vars(type(package.subscribe_trace_events())) if not name.startswith("__")] == ["recv"]
