"""The quick-start, run by `make demo`: load the example package, print its
lint result, and resolve its variables for the two sample contexts that the
package itself carries."""

import asyncio
import json
import pathlib

import _vesnar

PACKAGE = pathlib.Path(__file__).resolve().parent / "quickstart"
SAMPLES = PACKAGE / "model" / "context" / "checkout-samples"
VARIABLES = ["checkout/theme", "checkout/plan"]


async def main():
    print(f"vesnar {_vesnar.version()}")
    package = await _vesnar._Package.load(str(PACKAGE))

    report = await package.lint()
    print(f"lint: {len(report['diagnostics'])} diagnostic(s)")
    for diagnostic in report["diagnostics"]:
        print(f"  {diagnostic['severity']} {diagnostic['rule']}: {diagnostic['message']}")

    for sample in sorted(SAMPLES.glob("*.json")):
        context = json.loads(sample.read_text())
        print(f"\ncontext {sample.stem}: {json.dumps(context, sort_keys=True)}")
        for variable in VARIABLES:
            resolution = package.resolve_variable(variable, context)
            source = resolution["source"]
            origin = source["kind"] if source["kind"] == "literal" else f"{source['catalog']}/{source['value']}"
            print(f"  {resolution['id']} = {json.dumps(resolution['value'], sort_keys=True)}  ({origin})")


asyncio.run(main())
