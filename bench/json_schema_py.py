"""Yardsticks for bench/json_schema.cpp: the same catalog-entry schema and
entries (bench/data/catalog_entry.*.json) through Debian's
python3-fastjsonschema and python3-jsonschema, format checks on. Prints one
line per figure; a library that is not installed is reported and skipped."""

import json
import pathlib
import timeit

DATA = pathlib.Path(__file__).resolve().parent / "data"


def load(name):
    return json.loads((DATA / name).read_text())


def per_call_us(fn, min_seconds=0.5):
    number = 1
    while True:
        elapsed = timeit.timeit(fn, number=number)
        if elapsed >= min_seconds:
            return elapsed / number * 1e6
        number *= 2


def main():
    schema = load("catalog_entry.schema.json")
    valid = load("catalog_entry.valid.json")
    invalid = load("catalog_entry.invalid.json")

    try:
        import fastjsonschema
    except ImportError:
        print("fastjsonschema: not installed, skipped")
    else:
        # It has no "uuid" format of its own; give it the usual pattern.
        extra = {"uuid": r"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"}
        compile_us = per_call_us(lambda: fastjsonschema.compile(schema, formats=extra))
        check = fastjsonschema.compile(schema, formats=extra)

        def run(entry):
            try:
                check(entry)
                return True
            except fastjsonschema.JsonSchemaException:
                return False

        assert run(valid) and not run(invalid)
        print(f"fastjsonschema compile: {compile_us:.1f} us")
        print(f"fastjsonschema validate valid: {per_call_us(lambda: run(valid)):.2f} us")
        print(f"fastjsonschema validate invalid: {per_call_us(lambda: run(invalid)):.2f} us")

    try:
        import jsonschema
    except ImportError:
        print("jsonschema: not installed, skipped")
    else:
        cls = jsonschema.Draft7Validator
        checker = cls.FORMAT_CHECKER
        compile_us = per_call_us(lambda: cls(schema, format_checker=checker))
        validator = cls(schema, format_checker=checker)
        assert validator.is_valid(valid) and not validator.is_valid(invalid)
        print(f"jsonschema compile: {compile_us:.1f} us")
        print(f"jsonschema validate valid: {per_call_us(lambda: validator.is_valid(valid)):.2f} us")
        print(f"jsonschema validate invalid: {per_call_us(lambda: validator.is_valid(invalid)):.2f} us")


if __name__ == "__main__":
    main()
