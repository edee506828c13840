"""What a package's own patterns cost its load: `await _Package.load` of
packages whose variables each test a context text with a literal CEL
pattern, one load per process (so each peak resident size is its own),
median of 3 loads. One line per package: the load's time, the process's
peak resident size, and whether it loaded or was refused.

  near_limit_50 / near_limit_200   distinct patterns near RE2's program
                                   limit, `^[\\p{L}\\p{N}\\p{P}\\p{S}\\s]{1,280}x..x$`
                                   (target: loads or is refused within
                                   10 s and 400 MB)
  unions_200                       200 small patterns of eight property
                                   unions each, no union met twice
                                   (target: the same)
  honest_20                        20 Unicode name, e-mail and slug
                                   patterns (target: loads)
  ordinary_300                     300 ordinary patterns (identifiers,
                                   dates, tickets, ASCII e-mails, Unicode
                                   words; target: loads as before)
  context_schema_1000 /            a context schema of 1,000 (20) string
  context_schema_20                properties, each with a distinct wide
                                   class, `^[\\p{L}\\p{N}\\u4e00]+$` ...
                                   (target: 1,000 load or are refused
                                   within 10 s and 400 MB; 20 load)
  catalog_schema_1000 /            the same in a catalog schema
  catalog_schema_20

Run one package alone with `package_patterns_py.py <name>`."""

import asyncio
import itertools
import json
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

PROPERTIES = [
    "L", "Lu", "Ll", "Lo", "Lm", "M", "Mn", "N", "Nd", "No", "P", "Po", "Ps", "S", "Sm", "So", "Sc",
    "Latin", "Greek", "Cyrillic", "Arabic", "Han", "Hebrew", "Devanagari", "Thai", "Hangul",
]

HONEST = [
    r"^\p{Lu}\p{Ll}{1,63}$",
    r"^[\p{L}\p{M}][\p{L}\p{M}' .-]{0,99}$",
    r"^\p{L}+(?:[' -]\p{L}+)*$",
    r"^[\p{Lu}][\p{L}\p{M}'-]{0,62}(?: [\p{Lu}][\p{L}\p{M}'-]{0,62}){0,3}$",
    r"^(?:\p{Lu}\.\s?){1,3}\p{Lu}\p{Ll}+$",
    r"^[\p{L}\p{M}\p{Zs}'.-]{2,80}$",
    r"^\p{Han}{1,8}$",
    r"^[\p{Cyrillic}\s-]{2,64}$",
    r"^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}$",
    r"^[a-z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+$",
    r"^[\p{L}\p{N}._%+-]{1,64}@[\p{L}\p{N}-]{1,63}(?:\.[\p{L}\p{N}-]{1,63}){1,4}$",
    r"^[^@\s]+@[^@\s]+\.[^@\s]+$",
    r"@example\.(?:com|org)$",
    r"^[\p{L}\p{N}._-]{1,64}@corp\.example$",
    r"^[a-z0-9]+(?:-[a-z0-9]+)*$",
    r"^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$",
    r"^[\p{Ll}\p{N}]+(?:-[\p{Ll}\p{N}]+)*$",
    r"^[\p{L}\p{N}]+(?:[-_][\p{L}\p{N}]+){0,15}$",
    r"^[a-z][a-z0-9_]{2,31}$",
    r"^(?:[\p{Ll}\p{Lo}\p{N}]{1,32}/)*[\p{Ll}\p{Lo}\p{N}-]{1,64}$",
]


def near_limit(n):
    return [r"^[\p{L}\p{N}\p{P}\p{S}\s]{1,280}x%05dx$" % i for i in range(n)]


def unions(n):
    # Eight classes of three properties each, no class met twice.
    triples = itertools.combinations(PROPERTIES, 3)
    out = []
    for _ in range(n):
        classes = ["[" + "".join(r"\p{%s}" % p for p in next(triples)) + "]" for _ in range(8)]
        out.append("^" + "x".join(classes) + "$")
    return out


def ordinary(n):
    shapes = [
        r"^[a-z][a-z0-9_]{2,%d}$",
        r"^\d{4}-\d{2}-\d{2}T%d$",
        r"^ticket-[0-9]{1,%d}$",
        r"^[A-Za-z0-9._%%+-]+@team%d\.example$",
        r"^\w+ \w{1,%d}$",
        r"(?i)^release-%d\.[0-9]+$",
        r"^\p{L}{1,%d}$",
        r"^(?:alpha|beta|rc)%d$",
    ]
    return [shapes[i % len(shapes)] % (i // len(shapes) + 4) for i in range(n)]


def wide_classes(n):
    # ECMA-262 syntax, as a schema writes it.
    return [r"^[\p{L}\p{N}\u%04x]+$" % (0x4E00 + i) for i in range(n)]


PACKAGES = {
    "near_limit_50": lambda: near_limit(50),
    "near_limit_200": lambda: near_limit(200),
    "unions_200": lambda: unions(200),
    "honest_20": lambda: HONEST,
    "ordinary_300": lambda: ordinary(300),
    "context_schema_1000": lambda: ("context", wide_classes(1000)),
    "context_schema_20": lambda: ("context", wide_classes(20)),
    "catalog_schema_1000": lambda: ("catalog", wide_classes(1000)),
    "catalog_schema_20": lambda: ("catalog", wide_classes(20)),
}


def schema_of(patterns):
    properties = {"p%04d" % i: {"type": "string", "pattern": p} for i, p in enumerate(patterns)}
    return json.dumps({"type": "object", "properties": properties}) + "\n"


def write_package(root, patterns):
    root = pathlib.Path(root)
    (root / "variables").mkdir(parents=True)
    (root / "model" / "context").mkdir(parents=True)
    (root / "vesnar-package.toml").write_text("schema_version = 1\n")
    context_schema = '{"type": "object", "properties": {"s": {"type": "string"}}}\n'
    if isinstance(patterns, tuple):
        where, patterns = patterns
        if where == "context":
            context_schema = schema_of(patterns)
        else:
            (root / "model" / "catalogs").mkdir(parents=True)
            (root / "model" / "catalogs" / "items.schema.json").write_text(schema_of(patterns))
        patterns = []
    (root / "model" / "context" / "form.schema.json").write_text(context_schema)
    for i, pattern in enumerate(patterns):
        assert "'''" not in pattern and '"' not in pattern
        (root / "variables" / f"v{i:04d}.toml").write_text(
            "schema_version = 1\ntype = \"bool\"\n\n[resolve]\ndefault = false\n\n"
            f"[[resolve.rule]]\nwhen = '''matches(context.s, r\"{pattern}\")'''\nvalue = true\n"
        )
    return str(root)


async def load_once(root):
    import _vesnar

    start = time.perf_counter()
    try:
        await _vesnar._Package.load(root)
        outcome = "loaded"
    except Exception as error:  # the lint gate's refusal
        outcome = f"refused: {str(error)[:100]}"
    return time.perf_counter() - start, outcome


def one_load(name):
    with tempfile.TemporaryDirectory(prefix="vesnar-bench-patterns-") as temp:
        root = write_package(temp, PACKAGES[name]())
        seconds, outcome = asyncio.run(load_once(root))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"{seconds:.3f} {peak:.0f} {outcome}", flush=True)


def measure(name, rounds=3):
    runs = []
    for _ in range(rounds):
        out = subprocess.run([sys.executable, __file__, "--one", name], check=True, capture_output=True, text=True)
        seconds, peak, outcome = out.stdout.strip().split(" ", 2)
        runs.append((float(seconds), float(peak), outcome))
    seconds = statistics.median(r[0] for r in runs)
    peak = statistics.median(r[1] for r in runs)
    target = "" if name.startswith(("honest", "ordinary")) or name.endswith("_20") else " (target <= 10 s, 400 MB)"
    print(
        f"{name}: load {seconds:.2f} s (of {', '.join(f'{r[0]:.2f}' for r in runs)}), "
        f"peak {peak:.0f} MB{target}, {runs[0][2]}",
        flush=True,
    )


if len(sys.argv) > 2 and sys.argv[1] == "--one":
    one_load(sys.argv[2])
else:
    for name in sys.argv[1:] or PACKAGES:
        measure(name)
