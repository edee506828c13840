"""The project's main job, run by `make demo`: import the engine module and
report its version."""

import _vesnar

print(f"vesnar {_vesnar.version()}")
