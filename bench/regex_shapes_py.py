"""The length-bounded e-mail pattern and the URL pattern, which run on
automata larger than most, in every place a package uses a pattern, as
a caller meets them: `resolve_variable` of a package whose rules, context
schema and catalog query hold them. One line per call, the median of 5 calls
(target: each within 50 ms), and its answer beside the one Python's `re`
gives (which reads these two patterns as RE2 does on ASCII texts):

  all           10,000 texts through `context.texts.all(t, matches(t, P))`
  text          one text of 1 MiB that the pattern reads to its end
  schema        10,000 values of a context schema's "pattern", validated
  catalog       a query's filter `matches(entry.field, P)` over 50,000 entries

Run with the built module on PYTHONPATH; `regex_shapes_py.py email` or
`url` runs one pattern."""

import asyncio
import json
import pathlib
import re
import statistics
import sys
import tempfile
import time

BOUNDED_EMAIL = r"^[a-zA-Z0-9._%+-]{1,64}@[a-zA-Z0-9.-]{1,253}\.[a-zA-Z]{2,63}$"
URL = r"^https?://(?:www\.)?[-a-zA-Z0-9@:%._\+~#=]{1,256}\.[a-zA-Z0-9()]{1,6}\b(?:[-a-zA-Z0-9()@:%_\+.~#?&/=]*)$"
ENTRIES = 50_000
MIB = 1 << 20


def email_of(i):
    return f"user{i}.name@example{i % 97}.org"


def url_of(i):
    return f"https://www.shop-{i}.example.com/products/{i}?ref=list&page={i % 40}"


# The pattern, the texts, the long text, and the end the catalog filter's
# second test asks for.
SHAPES = {
    "email": (BOUNDED_EMAIL, email_of, "a" * 64 + "@" + "b" * 253 + "." + "c" * 63 + "c" * (MIB - 382), "7.org"),
    "url": (URL, url_of, ("https://www.example.com/" + "caf/na-ve.x?y=1&z=%20#" * (MIB // 22))[:MIB], "=7"),
}


def cel(pattern):
    # A CEL raw string: the pattern as written.
    assert "'''" not in pattern and '"' not in pattern
    return f'r"{pattern}"'


def write_package(root, pattern, make, suffix):
    root = pathlib.Path(root)
    schema = {
        "type": "object",
        "properties": {
            "texts": {"type": "array", "items": {"type": "string"}},
            "text": {"type": "string"},
            "checked": {"type": "array", "items": {"type": "string", "pattern": pattern}},
        },
    }
    files = {
        "vesnar-package.toml": "schema_version = 1\n",
        "model/context/form.schema.json": json.dumps(schema),
        "model/catalogs/sites.schema.json": '{"type": "object", "properties": {"value": {"type": "string"}}}',
    }

    def rule(name, expression):
        files[f"variables/{name}.toml"] = (
            'schema_version = 1\ntype = "bool"\n\n[resolve]\ndefault = false\n\n'
            f"[[resolve.rule]]\nwhen = '''{expression}'''\nvalue = true\n"
        )

    rule("all", f"context.texts.all(t, matches(t, {cel(pattern)}))")
    rule("text", f"matches(context.text, {cel(pattern)})")
    rule("schema", "size(context.checked) > 0")
    files["variables/catalog.toml"] = (
        'schema_version = 1\ntype = "array<catalog=sites>"\n[resolve]\nmethod = "query"\nfrom = "sites"\n'
        f"filter = '''matches(entry.value, {cel(pattern)}) && endsWith(entry.value, \"{suffix}\")'''\n"
    )
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    entries = root / "data" / "catalogs" / "sites"
    entries.mkdir(parents=True)
    for i in range(ENTRIES):
        (entries / f"s{i:05d}.toml").write_text(f'value = "{make(i)}"\n')
    return str(root)


def median_ms(call, rounds=5):
    """The median wall and CPU time of a call, and its answer (on a shared
    machine the CPU time is the one to quote)."""
    wall, cpu = [], []
    answer = None
    for _ in range(rounds):
        start, start_cpu = time.perf_counter(), time.thread_time()
        answer = call()
        wall.append((time.perf_counter() - start) * 1e3)
        cpu.append((time.thread_time() - start_cpu) * 1e3)
    return statistics.median(wall), statistics.median(cpu), answer


async def measure(name):
    import _vesnar

    pattern, make, long_text, suffix = SHAPES[name]
    texts = [make(i) for i in range(10_000)]
    found = re.compile(pattern, re.ASCII).search
    expected = {
        "all": all(found(t) for t in texts),
        "text": bool(found(long_text)),
        "schema": all(found(t) for t in texts),
        "catalog": sum(1 for i in range(ENTRIES) if found(make(i)) and make(i).endswith(suffix)),
    }
    with tempfile.TemporaryDirectory(prefix="vesnar-bench-shapes-") as temp:
        start = time.perf_counter()
        package = await _vesnar._Package.load(write_package(temp, pattern, make, suffix))
        print(f"{name}: load with {ENTRIES:,} catalog entries {time.perf_counter() - start:.2f} s", flush=True)

    def value(variable, context, validate=False):
        try:
            return package.resolve_variable(variable, context, validate_context=validate)["value"]
        except Exception as error:  # a budget's refusal
            return f"refused: {str(error)[:80]}"

    calls = {
        "all": lambda: value("all", {"texts": texts}),
        "text": lambda: value("text", {"text": long_text}),
        "schema": lambda: value("schema", {"checked": texts}, validate=True),
        "catalog": lambda: (lambda v: len(v) if isinstance(v, list) else v)(value("catalog", {})),
    }
    for place, call in calls.items():
        ms, cpu_ms, answer = median_ms(call)
        print(
            f"{name} {place}: {ms:.1f} ms, CPU {cpu_ms:.1f} ms (target <= 50), answer {answer}, re: {expected[place]}",
            flush=True,
        )


for shape in sys.argv[1:] or SHAPES:
    asyncio.run(measure(shape))
