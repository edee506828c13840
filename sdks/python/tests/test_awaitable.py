"""Awaitables over runtime tasks: argument checks, the running loop,
results, library errors, aborts, cancellation, context variables and a loop
that closes before the result arrives."""

import asyncio
import contextvars
import os
import subprocess
import sys
import textwrap

import pytest

import _vesnar
import _vesnar_testbridge as bridge
from conftest import PATIENCE, eventually


async def test_result_is_built_as_python_values():
    future = bridge.sleep(0.001, {"b": [1, 2.5, None], "a": 2**64 - 1})
    assert future.get_loop() is asyncio.get_running_loop()
    result = await future
    assert result == {"a": 2**64 - 1, "b": [1, 2.5, None]}
    assert list(result) == ["a", "b"]


def test_no_running_loop_raises_runtime_error_and_starts_nothing():
    before = bridge.stats()["started"]
    with pytest.raises(RuntimeError):
        bridge.sleep(0)
    assert bridge.stats()["started"] == before


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: bridge.sleep("soon"), TypeError),
        (lambda: bridge.sleep(), TypeError),
        (lambda: bridge.sleep(0, None, 1), TypeError),
        (lambda: bridge.sleep(-1), ValueError),
        (lambda: bridge.sleep(0, b"bytes"), _vesnar.VesnarError),
    ],
    ids=["wrong kind", "missing", "surplus", "own check", "unconvertible value"],
)
def test_argument_errors_come_before_the_loop_check(call, error):
    # No loop runs here: a RuntimeError would mean the loop was looked up first.
    with pytest.raises(error):
        call()


async def test_library_error_becomes_vesnar_error():
    with pytest.raises(_vesnar.VesnarError) as caught:
        await bridge.fail("failed to read vesnar-package.toml: no such file")
    assert str(caught.value) == "failed to read vesnar-package.toml: no such file"


async def test_abort_reaches_the_awaitable_as_an_exception():
    with pytest.raises(RuntimeError) as caught:
        await bridge.abort("invariant broken")
    assert str(caught.value) == "invariant broken"
    assert not isinstance(caught.value, _vesnar.VesnarError)
    # The process and the runtime go on.
    assert await bridge.sleep(0, 1) == 1


async def test_cancelling_the_future_cancels_the_task_and_runs_its_cleanup():
    before = bridge.stats()
    future = bridge.sleep(3600)
    await eventually(lambda: bridge.stats()["started"] > before["started"])
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    await eventually(lambda: bridge.stats()["cleaned_up"] > before["cleaned_up"])


async def test_outcome_of_a_cancelled_future_is_dropped_quietly():
    errors = []
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda _loop, context: errors.append(context))
    try:
        futures = [bridge.sleep(0.01, i) for i in range(20)]
        for future in futures:
            future.cancel()
        await asyncio.sleep(0.2)
    finally:
        loop.set_exception_handler(None)
    assert errors == []
    assert all(future.cancelled() for future in futures)


async def test_many_awaitables_at_once():
    results = await asyncio.gather(*(bridge.sleep(0.01, i) for i in range(500)))
    assert results == list(range(500))


probe = contextvars.ContextVar("probe", default="unset")


async def test_context_variables_are_copied_at_the_call():
    probe.set("at call")
    future = bridge.context_probe(probe)
    probe.set("changed later")
    assert await future == "at call"


def test_closed_loop_prints_the_traceback_and_drops_the_result():
    # The task ends only once the loop is closed, and the process waits for
    # the report of the failed hand-over rather than for a while.
    script = textwrap.dedent(
        f"""
        import asyncio, sys, threading
        import _vesnar_testbridge as bridge

        class Stderr:
            def __init__(self, inner):
                self.inner, self.text, self.reported = inner, "", threading.Event()

            def write(self, text):
                self.text += text
                if "Event loop is closed" in self.text:
                    self.reported.set()
                return self.inner.write(text)

            def flush(self):
                self.inner.flush()

        async def start():
            return bridge.held("late")

        loop = asyncio.new_event_loop()
        loop.run_until_complete(start())
        loop.close()
        sys.stderr = Stderr(sys.stderr)
        bridge.release_held()
        if not sys.stderr.reported.wait({PATIENCE}):
            print("no report")
        print("still running")
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, env=os.environ, timeout=2 * PATIENCE
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "still running"
    assert "Traceback" in out.stderr
    assert "Event loop is closed" in out.stderr


def test_process_exits_cleanly_with_tasks_pending():
    script = textwrap.dedent(
        """
        import asyncio
        import _vesnar_testbridge as bridge

        async def main():
            bridge.sleep(3600)
            bridge.sleep(0.05)
            await asyncio.sleep(0.01)

        asyncio.run(main())
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, env=os.environ, timeout=PATIENCE
    )
    assert out.returncode == 0, out.stderr


def test_tasks_still_running_at_exit_are_cancelled_and_cleaned_up_first():
    # Engine code left running on the runtime while the process tears down
    # its static objects can crash it: the exit hook cancels what is still
    # running and waits for its cleanup. A hook registered before the first
    # awaitable call runs after the module's own, and sees it done.
    script = textwrap.dedent(
        """
        import asyncio, atexit
        import _vesnar_testbridge as bridge

        atexit.register(lambda: print(bridge.stats()["started"], bridge.stats()["cleaned_up"]))

        async def main():
            for _ in range(50):
                bridge.sleep(3600)
            while bridge.stats()["started"] < 50:
                await asyncio.sleep(0.001)

        asyncio.run(main())
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, env=os.environ, timeout=PATIENCE
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["50", "50"]


def test_outcomes_arriving_while_the_interpreter_exits_do_not_crash_it():
    # Hundreds of tasks finish around the moment the interpreter finalizes;
    # a hand-over that took the interpreter lock then used to crash it.
    script = textwrap.dedent(
        """
        import asyncio
        import _vesnar_testbridge as bridge

        async def main():
            for i in range(300):
                bridge.sleep(i * 0.0001)
            await asyncio.sleep(0.015)

        asyncio.run(main())
        """
    )
    for _ in range(8):
        out = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, env=os.environ, timeout=PATIENCE
        )
        assert out.returncode == 0, out.stderr
