"""Refreshing packages from Python. One line per figure:

- `_RefreshingPackage.resolve_variable` of the quick-start rule variable
  with a validated context, next to `_Package.resolve_variable` of the same
  package (no loop; target: at least 90 % of its rate);
- the same while a 10 ms loop reloads a local copy and swaps it in
  underneath: the rate and the slowest call;
- the latency of `await status()`;
- the latency of a `refresh_now` that answers "unchanged" on a git+file://
  repository (one `git ls-remote`)."""

import asyncio
import os
import pathlib
import shutil
import statistics
import subprocess
import tempfile
import time
import timeit

import _vesnar

QUICKSTART = pathlib.Path(__file__).resolve().parents[1] / "examples" / "quickstart"
CONTEXT = {"user": "u-1001", "country": "de", "tier": "gold", "age": 41, "beta": False}
VARIABLE = "checkout/theme"


def per_call_ns(fn, min_seconds=1.0):
    number = 1000
    while True:
        elapsed = timeit.timeit(fn, number=number)
        if elapsed >= min_seconds:
            return elapsed / number * 1e9
        number *= 2


async def latencies_ms(make, rounds):
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        await make()
        samples.append((time.perf_counter() - start) * 1e3)
    return statistics.median(samples), max(samples)


async def resolution_rates():
    plain = await _vesnar._Package.load(str(QUICKSTART))
    refreshing = await _vesnar._RefreshingPackage.load(str(QUICKSTART))
    assert refreshing.resolve_variable(VARIABLE, CONTEXT)["value"] == "dark"
    # Rounds alternate, so that both see the same machine.
    plain_rounds, refreshing_rounds = [], []
    for _ in range(7):
        plain_rounds.append(per_call_ns(lambda: plain.resolve_variable(VARIABLE, CONTEXT), 0.5))
        refreshing_rounds.append(per_call_ns(lambda: refreshing.resolve_variable(VARIABLE, CONTEXT), 0.5))
    plain_ns, refreshing_ns = min(plain_rounds), min(refreshing_rounds)
    print(f"_Package.resolve_variable {VARIABLE}: {plain_ns:.0f} ns/call")
    print(
        f"_RefreshingPackage.resolve_variable {VARIABLE}: {refreshing_ns:.0f} ns/call, "
        f"{plain_ns / refreshing_ns * 100:.0f} % of _Package's rate (target >= 90 %)"
    )
    await refreshing.shutdown()


def resolve_for(package, seconds):
    """Resolves for `seconds`; the latencies of the calls, sorted, in us."""
    latencies = []
    deadline = time.perf_counter() + seconds
    while True:
        begin = time.perf_counter()
        package.resolve_variable(VARIABLE, CONTEXT)
        end = time.perf_counter()
        latencies.append((end - begin) * 1e6)
        if end >= deadline:
            break
    latencies.sort()
    return latencies


def spread(latencies):
    p999 = latencies[int(len(latencies) * 0.999)]
    return f"{statistics.fmean(latencies) * 1e3:.0f} ns/call, p99.9 {p999:.1f} us, slowest {latencies[-1]:.0f} us"


async def resolution_under_swaps(scratch):
    copy = pathlib.Path(scratch) / "quickstart"
    shutil.copytree(QUICKSTART, copy)
    # The machine's own noise, for comparison: the same calls with no loop.
    quiet = await _vesnar._RefreshingPackage.load(str(copy))
    print(f"_RefreshingPackage.resolve_variable, no loop, 3 s: {spread(resolve_for(quiet, 3.0))}")
    await quiet.shutdown()
    package = await _vesnar._RefreshingPackage.load(str(copy), period_seconds=0.01)
    events = package.subscribe_events()
    # The swaps happen on runtime workers while this thread resolves.
    latencies = resolve_for(package, 3.0)
    await package.shutdown()
    swaps = 0
    while (event := await events.recv()) is not None:
        swaps += event["event_type"] == "refreshed"
    print(f"_RefreshingPackage.resolve_variable under a 10 ms reload loop ({swaps} swaps in 3 s): {spread(latencies)}")


def git(cwd, *args):
    subprocess.run(
        ["git", "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", *args],
        cwd=cwd,
        check=True,
        capture_output=True,
    )


async def control_latencies(scratch):
    package = await _vesnar._RefreshingPackage.load(str(QUICKSTART))
    median, slowest = await latencies_ms(package.status, 2000)
    print(f"await _RefreshingPackage.status(): {median * 1e3:.0f} us median, {slowest * 1e3:.0f} us slowest")
    await package.shutdown()

    repo = pathlib.Path(scratch) / "repo"
    shutil.copytree(QUICKSTART, repo)
    git(repo, "init", "--quiet", "-b", "main")
    git(repo, "add", "--all")
    git(repo, "commit", "--quiet", "-m", "quick-start")
    package = await _vesnar._RefreshingPackage.load(f"git+file://{repo}#main")
    assert await package.refresh_now() == "unchanged"
    median, slowest = await latencies_ms(package.refresh_now, 200)
    print(f"await refresh_now() answering \"unchanged\" on git+file://: {median:.2f} ms median, {slowest:.2f} ms slowest")
    await package.shutdown()


async def main():
    with tempfile.TemporaryDirectory() as scratch:
        os.environ["HOME"] = scratch  # git reads no user configuration
        await resolution_rates()
        await resolution_under_swaps(scratch)
        await control_latencies(scratch)


asyncio.run(main())
