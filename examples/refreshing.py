"""A refreshing package: load a copy of the quick-start package with a
refresh period, change the copy, ask for a refresh at once, and read the
event, the status and the new value; then shut it down. Run from the
repository root with the built module on PYTHONPATH:

    PYTHONPATH=build/python /usr/bin/python3 examples/refreshing.py
"""

import asyncio
import pathlib
import shutil
import tempfile

import _vesnar

QUICKSTART = pathlib.Path(__file__).resolve().parent / "quickstart"
GOLD = {"user": "u-1001", "country": "de", "tier": "gold", "age": 41, "beta": False}


async def main():
    with tempfile.TemporaryDirectory() as scratch:
        copy = pathlib.Path(scratch) / "quickstart"
        shutil.copytree(QUICKSTART, copy)

        # Probed every hour, so no periodic refresh comes between the steps
        # below however slow the machine; a local directory cannot say
        # whether it changed, so every refresh reloads it (lint and compile
        # included).
        package = await _vesnar._RefreshingPackage.load(str(copy), period_seconds=3600)
        events = package.subscribe_events()
        print("price before:", package.resolve_variable("checkout/plan", GOLD)["value"]["price"])

        plus = copy / "data" / "catalogs" / "plans" / "plus.toml"
        plus.write_text(plus.read_text().replace("price = 9", "price = 12"))
        print("refresh_now:", await package.refresh_now())

        event = await events.recv()
        print("event:", event["event_type"], "outcome:", event["outcome"], "failures:", event["consecutive_failures"])
        status = await package.status()
        print(
            "status: refreshing", status["refreshing"],
            "| failures", status["consecutive_failures"],
            "| last error", status["last_error"],
            "| attempted", status["last_attempt"] is not None,
        )
        print("price after:", package.resolve_variable("checkout/plan", GOLD)["value"]["price"])

        await package.shutdown()
        print("last event:", (await events.recv())["event_type"], "then", await events.recv())


asyncio.run(main())
