"""Resolving from Python: `_Package.resolve_variable` of the quick-start
rule variable with a validated 5-key context, one thread, next to
`json.dumps` of the same context as a yardstick; and the time of
`await _Package.load` of the quick-start package. One line per figure."""

import asyncio
import json
import pathlib
import statistics
import time
import timeit

import _vesnar

QUICKSTART = str(pathlib.Path(__file__).resolve().parents[1] / "examples" / "quickstart")
CONTEXT = {"user": "u-1001", "country": "de", "tier": "gold", "age": 41, "beta": False}
VARIABLE = "checkout/theme"


def per_call_ns(fn, min_seconds=1.0):
    number = 1000
    while True:
        elapsed = timeit.timeit(fn, number=number)
        if elapsed >= min_seconds:
            return elapsed / number * 1e9
        number *= 2


def best_of(fn, rounds=5):
    return min(per_call_ns(fn) for _ in range(rounds))


async def load_ms(rounds=20):
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        await _vesnar._Package.load(QUICKSTART)
        samples.append((time.perf_counter() - start) * 1e3)
    return statistics.median(samples), min(samples)


async def main():
    package = await _vesnar._Package.load(QUICKSTART)
    assert package.resolve_variable(VARIABLE, CONTEXT)["value"] == "dark"

    resolve = best_of(lambda: package.resolve_variable(VARIABLE, CONTEXT))
    unchecked = best_of(lambda: package.resolve_variable(VARIABLE, CONTEXT, validate_context=False))
    dumps = best_of(lambda: json.dumps(CONTEXT))
    print(f"resolve_variable {VARIABLE} (validated 5-key context): {resolve:.0f} ns/call (target <= 1000)")
    print(f"resolve_variable {VARIABLE} (validate_context=False): {unchecked:.0f} ns/call")
    print(f"json.dumps of the same context: {dumps:.0f} ns/call")
    print(f"resolve_variable / json.dumps: {resolve / dumps:.2f} (target < 1)")

    median, fastest = await load_ms()
    print(f"await _Package.load quick-start: {median:.2f} ms median, {fastest:.2f} ms fastest")


asyncio.run(main())
