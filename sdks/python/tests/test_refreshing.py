"""`_RefreshingPackage` and `_RefreshEvents`: the method table, the period,
the refresh outcomes on local and git sources, failures, records, events,
shutdown and drop, cancellation, and the object's mutex.

Python cannot reach the refresh loop's clock: tests that need a loop use
short real periods and await what it does under a generous deadline; none
asserts an interval or waits for a backoff. Git repositories are made here
with the git CLI under a private HOME; a stand-in for git that blocks a
chosen command gives a known point inside a probe or a reload."""

import asyncio
import inspect
import math
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

import _vesnar
from conftest import PATIENCE, assert_method_table, eventually, git_commit_all, git_init, temp_entries, write_package

RefreshingPackage = _vesnar._RefreshingPackage
VesnarError = _vesnar.VesnarError

SHUT_DOWN = "refreshing package has been shut down"
PERIOD_MESSAGE = "period_seconds must be a positive finite number"
LINT_FAILED = "package lint failed with 1 diagnostic(s)"

REPO_ROOT = pathlib.Path(__file__).resolve().parents[3]
BLOCKING_GIT = REPO_ROOT / "tests" / "support" / "blocking-git"

METHODS = [
    (
        "load",
        "(source, *, period_seconds=None, package_token=None, package_tokens=None, lint='deny', fallback_source=None)",
    ),
    ("resolve_variable", "(self, /, id, context, *, validate_context=True, trace=False)"),
    ("refresh_now", "(self, /)"),
    ("status", "(self, /)"),
    ("identity", "(self, /)"),
    ("snapshot", "(self, /)"),
    ("subscribe_events", "(self, /)"),
    ("subscribe_trace_events", "(self, /)"),
    ("shutdown", "(self, /)"),
]

RECV_DOC = (
    "Resolve to the next refresh event, or `None` when the stream has closed\n"
    "(the package was shut down or dropped). A lagging subscriber that missed\n"
    "events skips the gap rather than erroring; recover ground truth from\n"
    "`snapshot()`."
)

IDENTITY_KEYS = ["fingerprint", "immutable", "layers", "loaded_at", "release_id", "source"]
STATUS_KEYS = [
    "consecutive_failures",
    "current_fingerprint",
    "immutable",
    "last_attempt",
    "last_error",
    "last_success",
    "refreshing",
    "serving_fallback",
]
SNAPSHOT_KEYS = [
    "consecutive_failures",
    "identity",
    "immutable",
    "last_attempt",
    "last_error",
    "last_event",
    "last_success",
    "refreshing",
    "serving_fallback",
]
EVENT_KEYS = [
    "attempted_at",
    "completed_at",
    "consecutive_failures",
    "current",
    "duration_ms",
    "error",
    "event_id",
    "event_type",
    "outcome",
    "previous",
    "schema_version",
    "sdk",
    "source",
]
EVENT_ID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def greeting_files(value):
    return {
        "variables/greeting.toml": (
            f'schema_version = 1\ndescription = "A greeting"\ntype = "string"\n\n[resolve]\ndefault = "{value}"\n'
        )
    }


# A variable file that is not TOML: the lint gate refuses it.
BROKEN = {"variables/greeting.toml": "schema_version = \n"}


def greeting(package, **options):
    return package.resolve_variable("greeting", {}, **options)["value"]


async def within(awaitable, timeout=PATIENCE):
    return await asyncio.wait_for(awaitable, timeout)


async def next_event(events, skip=()):
    """The next event whose type is not in `skip`."""
    while True:
        event = await within(events.recv())
        assert event is not None, "the stream ended"
        if event["event_type"] not in skip:
            return event


async def still_pending(awaitable):
    """Asserts that `awaitable` has not finished a moment after it started;
    returns it as a task."""
    task = asyncio.ensure_future(awaitable)
    await asyncio.sleep(0.05)
    assert not task.done()
    return task


def run_python(*args):
    """Runs a child interpreter with `args` (with a deadline, so that a
    deadlock fails rather than hangs); its completed process."""
    out = subprocess.run([sys.executable, *args], capture_output=True, text=True, env=os.environ, timeout=2 * PATIENCE)
    assert out.returncode == 0, out.stderr
    return out


def process_gone(pid):
    # A process reaped between the open and the read fails the read with
    # ESRCH rather than the open with ENOENT.
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


@pytest.fixture
def local(tmp_path):
    """A local package whose variable "greeting" is "one"."""
    return write_package(tmp_path / "local", greeting_files("one"))


class Repo:
    """A git repository holding the greeting package on branch main."""

    def __init__(self, root):
        self.root = root
        git_init(root)
        self.commits = [self.commit("one")]

    def commit(self, value):
        write_package(self.root, greeting_files(value))
        return git_commit_all(self.root, value)

    def source(self, fragment="#main"):
        return f"git+file://{self.root}{fragment}"


@pytest.fixture
def repo(private_env):
    return Repo(private_env / "repo")


class BlockingGit:
    """Puts the blocking stand-in for git first on PATH. A blocked command
    writes its process id to <command>.started, then waits for
    <command>.release."""

    def __init__(self, tmp_path, monkeypatch):
        self.control = tmp_path / "control"
        self.control.mkdir()
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        shutil.copy(BLOCKING_GIT, bin_dir / "git")
        (bin_dir / "git").chmod(0o700)
        real = shutil.which("git")
        assert real
        monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
        monkeypatch.setenv("VESNAR_REAL_GIT", real)
        monkeypatch.setenv("VESNAR_BLOCKING_GIT", str(self.control))

    def block(self, command):
        (self.control / f"{command}.block").touch()

    def unblock(self, command):
        (self.control / f"{command}.block").unlink()

    def release(self, command):
        (self.control / f"{command}.release").touch()

    async def started(self, command):
        path = self.control / f"{command}.started"
        await eventually(path.exists)
        return int(path.read_text())


@pytest.fixture
def blocking_git(private_env, monkeypatch):
    return BlockingGit(private_env, monkeypatch)


# ---------------------------------------------------------------------------
# The classes


def test_method_table_order_and_signatures():
    assert_method_table(RefreshingPackage, METHODS, static=("load",))


def test_refresh_events_recv_signature_and_doc():
    events = _vesnar._RefreshEvents
    assert [name for name in vars(events) if not name.startswith("__")] == ["recv"]
    assert str(inspect.signature(events.recv)) == "(self, /)"
    assert events.recv.__text_signature__ == "($self)"
    assert events.recv.__doc__ == RECV_DOC


# ---------------------------------------------------------------------------
# period_seconds


@pytest.mark.parametrize(
    "period",
    # 1e-300 and 4e-10 are positive but round to a zero period, which would
    # run the loop back to back for as long as the package lives.
    [0, 0.0, -1, -0.5, math.nan, math.inf, -math.inf, 2**64, float(2**64), 10**400, -(10**400), 1e-300, 4e-10],
    ids=lambda p: repr(p)[:12],
)
def test_invalid_period_raises_value_error_at_the_call(local, period):
    # No event loop runs here: the check comes before the loop is looked up.
    with pytest.raises(ValueError) as raised:
        RefreshingPackage.load(local, period_seconds=period)
    assert str(raised.value) == PERIOD_MESSAGE


def test_bad_lint_mode_wins_over_a_bad_period(local):
    with pytest.raises(ValueError) as raised:
        RefreshingPackage.load(local, period_seconds=-1, lint="warn")
    assert str(raised.value) == "lint must be 'deny' or 'skip', got \"warn\""


@pytest.mark.parametrize("period", ["1", b"1", [1]], ids=["str", "bytes", "list"])
def test_period_of_the_wrong_kind_raises_type_error(local, period):
    with pytest.raises(TypeError):
        RefreshingPackage.load(local, period_seconds=period)


async def test_a_short_period_starts_a_loop(local):
    package = await RefreshingPackage.load(local, period_seconds=0.001)
    events = package.subscribe_events()
    # A local source answers "unknown" to every probe, so each loop attempt
    # reloads it.
    event = await next_event(events)
    assert event["event_type"] == "refreshed"
    assert (await within(package.status()))["last_attempt"] is not None
    await within(package.shutdown())


async def test_a_one_nanosecond_period_runs_back_to_back(local):
    package = await RefreshingPackage.load(local, period_seconds=1e-9)
    events = package.subscribe_events()
    for _ in range(3):
        assert (await next_event(events))["event_type"] == "refreshed"
    # Everything else still gets its turn.
    assert (await within(package.status()))["consecutive_failures"] == 0
    assert greeting(package) == "one"
    await within(package.shutdown())
    assert (await next_event(events, skip=("refreshed",)))["event_type"] == "shutdown"
    assert await within(events.recv()) is None


@pytest.mark.parametrize("period", [1e10, 1.8e19, 2**64 - 2048])
async def test_huge_periods_never_fire_and_shut_down_at_once(local, period):
    package = await RefreshingPackage.load(local, period_seconds=period)
    events = package.subscribe_events()
    await asyncio.sleep(0.05)
    assert (await within(package.status()))["last_attempt"] is None
    await within(package.shutdown())
    assert (await within(events.recv()))["event_type"] == "shutdown"


async def test_period_may_be_any_real_number(local):
    class Seconds:
        def __index__(self):
            return 3600

    for period in (1, True, Seconds(), None):
        package = await RefreshingPackage.load(local, period_seconds=period)
        await within(package.shutdown())


# ---------------------------------------------------------------------------
# Outcomes and failures


async def test_local_source_reloads_on_every_refresh(local):
    package = await RefreshingPackage.load(local)
    assert greeting(package) == "one"
    assert await within(package.refresh_now()) == "refreshed"
    write_package(local, greeting_files("two"))
    assert await within(package.refresh_now()) == "refreshed"
    assert greeting(package) == "two"


async def test_git_branch_is_unchanged_until_a_commit(repo):
    package = await RefreshingPackage.load(repo.source())
    identity = await within(package.identity())
    assert identity["release_id"] == "git:" + repo.commits[0]
    assert await within(package.refresh_now()) == "unchanged"
    second = repo.commit("two")
    assert greeting(package) == "one"
    assert await within(package.refresh_now()) == "refreshed"
    assert greeting(package) == "two"
    status = await within(package.status())
    assert status["current_fingerprint"] == {"kind": "git_commit", "value": second}
    assert await within(package.refresh_now()) == "unchanged"


async def test_pinned_commit_is_immutable_and_runs_no_loop(repo):
    package = await RefreshingPackage.load(repo.source("#" + repo.commits[0]), period_seconds=0.001)
    events = package.subscribe_events()
    repo.commit("two")
    await asyncio.sleep(0.05)
    status = await within(package.status())
    assert status["immutable"] is True
    assert status["last_attempt"] is None  # no loop
    assert await within(package.refresh_now()) == "immutable"
    event = await next_event(events)
    assert (event["event_type"], event["outcome"]) == ("immutable", "immutable")
    assert greeting(package) == "one"


async def test_failed_refresh_raises_and_the_last_good_package_keeps_serving(local):
    package = await RefreshingPackage.load(local)
    events = package.subscribe_events()
    write_package(local, BROKEN)
    for failures in (1, 2):
        with pytest.raises(VesnarError) as raised:
            await within(package.refresh_now())
        assert str(raised.value) == LINT_FAILED
        assert greeting(package) == "one"
        event = await next_event(events)
        assert event["event_type"] == "failed"
        assert event["outcome"] is None
        assert event["error"] == LINT_FAILED
        assert event["consecutive_failures"] == failures
        assert event["previous"] is None
        assert event["current"] == await within(package.identity())
    status = await within(package.status())
    assert (status["consecutive_failures"], status["last_error"], status["refreshing"]) == (2, LINT_FAILED, False)

    write_package(local, greeting_files("three"))
    assert await within(package.refresh_now()) == "refreshed"
    assert greeting(package) == "three"
    status = await within(package.status())
    assert (status["consecutive_failures"], status["last_error"]) == (0, None)


async def test_load_failures(tmp_path, local):
    missing = str(tmp_path / "missing")
    with pytest.raises(VesnarError):
        await RefreshingPackage.load(missing)
    broken = write_package(tmp_path / "broken", BROKEN)
    with pytest.raises(VesnarError) as raised:
        await RefreshingPackage.load(broken)
    assert str(raised.value) == LINT_FAILED
    with pytest.raises(VesnarError) as raised:
        await RefreshingPackage.load(missing, fallback_source=broken)
    message = str(raised.value)
    assert message.startswith(f"failed to load package from primary `{missing}`: ")
    assert message.endswith(f"; fallback `{broken}` also failed: {LINT_FAILED}")


async def test_fallback_is_served_and_its_refreshes_retry_the_primary(tmp_path, local):
    missing = str(tmp_path / "primary")
    package = await RefreshingPackage.load(missing, fallback_source=local)
    snapshot = await within(package.snapshot())
    assert snapshot["serving_fallback"] is True
    assert snapshot["last_event"]["event_type"] == "fallback_loaded"
    assert snapshot["last_error"] is not None
    with pytest.raises(VesnarError):
        await within(package.refresh_now())
    assert greeting(package) == "one"
    write_package(tmp_path / "primary", greeting_files("primary"))
    assert await within(package.refresh_now()) == "refreshed"
    assert greeting(package) == "primary"
    assert (await within(package.status()))["serving_fallback"] is False


def test_fallback_load_and_failing_refreshes_print_nothing(tmp_path, local):
    script = textwrap.dedent(
        f"""
        import asyncio
        import _vesnar

        async def main():
            package = await _vesnar._RefreshingPackage.load(
                {str(tmp_path / "missing")!r}, fallback_source={local!r}, period_seconds=0.001)
            events = package.subscribe_events()
            # The loop's attempt fails too: it reloads the missing primary.
            while (await asyncio.wait_for(events.recv(), {PATIENCE}))["event_type"] != "failed":
                pass
            try:
                await package.refresh_now()
            except _vesnar.VesnarError:
                pass
            await package.shutdown()

        asyncio.run(main())
        """
    )
    out = run_python("-c", script)
    assert (out.stdout, out.stderr) == ("", "")


# ---------------------------------------------------------------------------
# Records


async def test_records_have_every_key(local):
    package = await RefreshingPackage.load(local)
    identity = await within(package.identity())
    assert list(identity) == IDENTITY_KEYS
    assert (identity["fingerprint"], identity["release_id"], identity["source"]) == (None, None, local)

    status = await within(package.status())
    assert list(status) == STATUS_KEYS
    assert status["last_attempt"] is None
    assert status["last_success"] == identity["loaded_at"]

    # The load's own event is visible only in the snapshot.
    snapshot = await within(package.snapshot())
    assert list(snapshot) == SNAPSHOT_KEYS
    assert "current_fingerprint" not in snapshot
    assert snapshot["identity"] == identity
    assert list(snapshot["last_event"]) == ["completed_at", "event_id", "event_type", "release_id"]
    assert snapshot["last_event"]["event_type"] == "loaded"
    assert snapshot["last_event"]["release_id"] is None
    assert EVENT_ID.match(snapshot["last_event"]["event_id"])

    events = package.subscribe_events()
    assert await within(package.refresh_now()) == "refreshed"
    event = await next_event(events)
    assert list(event) == EVENT_KEYS
    assert EVENT_ID.match(event["event_id"])
    assert event["schema_version"] == 1
    assert event["outcome"] == "refreshed"
    assert event["error"] is None
    assert event["previous"] == identity
    assert event["current"] == await within(package.identity())
    assert event["completed_at"] == event["current"]["loaded_at"]
    assert isinstance(event["duration_ms"], int) and event["duration_ms"] >= 0
    assert event["sdk"] == {"language": "c++", "name": "vesnar", "version": _vesnar.version()}
    assert event["source"] == local
    snapshot = await within(package.snapshot())
    assert snapshot["last_event"]["event_id"] == event["event_id"]
    assert snapshot["last_attempt"] == event["attempted_at"]


async def test_git_identity_and_redacted_source(repo):
    source = repo.source()
    package = await RefreshingPackage.load(source)
    identity = await within(package.identity())
    assert identity["fingerprint"] == {"kind": "git_commit", "value": repo.commits[0]}
    assert identity["release_id"] == "git:" + repo.commits[0]
    snapshot = await within(package.snapshot())
    assert snapshot["last_event"]["release_id"] == "git:" + repo.commits[0]


# ---------------------------------------------------------------------------
# Events and traces


async def test_a_commit_reaches_subscribers_and_traces_continue_across_the_swap(repo):
    package = await RefreshingPackage.load(repo.source(), period_seconds=0.05)
    events = package.subscribe_events()
    traces = package.subscribe_trace_events()
    assert greeting(package, trace=True) == "one"
    trace = await within(traces.recv())
    assert trace["kind"] == "trace"
    assert trace["trace"]["detail"]["resolution"]["value"] == "one"

    second = repo.commit("two")
    event = await next_event(events, skip=("unchanged",))
    assert event["event_type"] == "refreshed"
    assert event["current"]["release_id"] == "git:" + second
    assert event["previous"]["release_id"] == "git:" + repo.commits[0]
    assert greeting(package, trace=True) == "two"
    trace = await within(traces.recv())
    assert trace["trace"]["detail"]["resolution"]["value"] == "two"
    assert trace["trace"]["identity"]["releaseId"] == "git:" + second
    await within(package.shutdown())


async def test_events_broadcast_before_subscribing_are_not_received(local):
    package = await RefreshingPackage.load(local)
    events = package.subscribe_events()
    pending = await still_pending(events.recv())
    assert await within(package.refresh_now()) == "refreshed"
    assert (await within(pending))["event_type"] == "refreshed"
    # Two receivers each see every event.
    other = package.subscribe_events()
    assert await within(package.refresh_now()) == "refreshed"
    assert (await next_event(events))["event_id"] == (await next_event(other))["event_id"]


async def test_a_lagging_receiver_gets_the_oldest_event_still_held(local):
    package = await RefreshingPackage.load(local)
    events = package.subscribe_events()
    ids = []
    for _ in range(70):
        assert await within(package.refresh_now()) == "refreshed"
        ids.append((await within(package.snapshot()))["last_event"]["event_id"])
    # 64 are held; the six oldest are skipped without a sign.
    assert [(await next_event(events))["event_id"] for _ in range(64)] == ids[6:]
    await still_pending(events.recv())


async def test_a_cancelled_waiting_recv_loses_nothing(local):
    package = await RefreshingPackage.load(local)
    events = package.subscribe_events()
    waiting = await still_pending(events.recv())
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    assert await within(package.refresh_now()) == "refreshed"
    event = await next_event(events)
    assert event["event_id"] == (await within(package.snapshot()))["last_event"]["event_id"]


# ---------------------------------------------------------------------------
# Shutdown and drop


async def test_after_shutdown_every_method_raises(local):
    package = await RefreshingPackage.load(local, period_seconds=3600)
    assert await within(package.shutdown()) is None
    plain = [
        lambda: package.resolve_variable("greeting", {}),
        package.subscribe_events,
        package.subscribe_trace_events,
    ]
    for call in plain:
        with pytest.raises(VesnarError) as raised:
            call()
        assert str(raised.value) == SHUT_DOWN
    for method in (package.refresh_now, package.status, package.identity, package.snapshot):
        with pytest.raises(VesnarError) as raised:
            await within(method())
        assert str(raised.value) == SHUT_DOWN
    assert await within(package.shutdown()) is None
    # Argument checks still come first.
    with pytest.raises(VesnarError) as raised:
        package.resolve_variable("greeting", [])
    assert str(raised.value) == "evaluation context must be a JSON object"


async def test_receivers_drain_then_end_after_shutdown(local):
    package = await RefreshingPackage.load(local)
    events = package.subscribe_events()
    traces = package.subscribe_trace_events()
    assert await within(package.refresh_now()) == "refreshed"
    greeting(package, trace=True)
    identity = await within(package.identity())
    await within(package.shutdown())

    assert (await within(events.recv()))["event_type"] == "refreshed"
    shutdown = await within(events.recv())
    assert shutdown["event_type"] == "shutdown"
    assert (shutdown["outcome"], shutdown["error"], shutdown["previous"]) == (None, None, None)
    assert shutdown["current"] == identity
    assert shutdown["attempted_at"] == shutdown["completed_at"]
    assert shutdown["duration_ms"] == 0
    assert (await within(traces.recv()))["kind"] == "trace"
    for _ in range(3):
        assert await within(events.recv()) is None
        assert await within(traces.recv()) is None


async def test_dropping_the_object_ends_the_streams_without_a_shutdown_event(local):
    package = await RefreshingPackage.load(local, period_seconds=3600)
    events = package.subscribe_events()
    traces = package.subscribe_trace_events()
    pending = await still_pending(events.recv())
    del package
    assert await within(pending) is None
    assert await within(traces.recv()) is None


# ---------------------------------------------------------------------------
# Cancellation


def test_refresh_loops_still_running_at_exit_are_stopped_before_the_process_ends(local):
    # A loop left running while the process tears down its libraries can
    # crash it: the exit hook shuts down every package still held. A hook
    # registered before the first load runs after the module's own, and
    # finds the object shut down.
    script = textwrap.dedent(
        f"""
        import asyncio, atexit
        import _vesnar

        held = []

        def after_exit_hook():
            try:
                held[0].resolve_variable("greeting", {{}})
            except _vesnar.VesnarError as error:
                print(error)

        atexit.register(after_exit_hook)

        async def main():
            package = await _vesnar._RefreshingPackage.load({local!r}, period_seconds=0.001)
            held.append(package)
            events = package.subscribe_events()
            while (await asyncio.wait_for(events.recv(), {PATIENCE}))["event_type"] == "loaded":
                pass

        asyncio.run(main())
        """
    )
    out = run_python("-c", script)
    assert out.stdout.strip() == SHUT_DOWN


async def test_cancelled_loads_leave_nothing_behind(private_env, local):
    for delay in (None, 0, 0.001, 0.003, 0.01, 0.03):
        loading = RefreshingPackage.load(local, period_seconds=0.001)
        if delay is not None:
            await asyncio.sleep(delay)
        if not loading.cancel():
            # Done already: a dropped package goes the same way.
            del loading
    # Every live refreshing package holds a snapshot copy here, and its loop
    # would keep making new ones.
    await eventually(lambda: temp_entries(private_env) == [])
    await asyncio.sleep(0.05)
    assert temp_entries(private_env) == []


@pytest.mark.parametrize("command", ["ls-remote", "clone"], ids=["probe", "reload"])
async def test_cancelled_refresh_kills_git_and_frees_the_object(repo, blocking_git, command):
    package = await RefreshingPackage.load(repo.source())
    events = package.subscribe_events()
    if command == "clone":
        repo.commit("two")
    blocking_git.block(command)
    refreshing = package.refresh_now()
    child = await blocking_git.started(command)
    refreshing.cancel()
    with pytest.raises(asyncio.CancelledError):
        await refreshing
    await eventually(lambda: process_gone(child))
    blocking_git.unblock(command)
    assert greeting(package) == "one"
    status = await within(package.status())
    assert status["refreshing"] is False
    assert status["last_attempt"] is not None
    assert status["consecutive_failures"] == 0
    assert await within(package.refresh_now()) == ("refreshed" if command == "clone" else "unchanged")
    # The abandoned attempt emitted nothing.
    assert (await next_event(events))["event_type"] == ("refreshed" if command == "clone" else "unchanged")


async def test_status_waits_for_a_running_refresh(repo, blocking_git):
    package = await RefreshingPackage.load(repo.source())
    assert (await within(package.status()))["last_attempt"] is None
    repo.commit("two")
    blocking_git.block("clone")
    before = time.time()
    refreshing = asyncio.ensure_future(package.refresh_now())
    await blocking_git.started("clone")
    status = await still_pending(package.status())
    blocking_git.release("clone")
    assert await within(refreshing) == "refreshed"
    status = await within(status)
    assert status["refreshing"] is False
    assert status["last_attempt"] >= before
    assert status["last_success"] > status["last_attempt"]
    assert greeting(package) == "two"


async def test_cancelled_shutdown_leaves_the_object_shut_down(repo, blocking_git):
    package = await RefreshingPackage.load(repo.source(), period_seconds=0.01)
    events = package.subscribe_events()
    # The loop's attempt blocks inside its probe; shutdown waits for it.
    blocking_git.block("ls-remote")
    child = await blocking_git.started("ls-remote")
    stopping = await still_pending(package.shutdown())
    stopping.cancel()
    with pytest.raises(asyncio.CancelledError):
        await stopping
    # Dropped as on a drop: the attempt is abandoned, no "shutdown" event
    # (an attempt that ended before the probe was blocked sent its own).
    await eventually(lambda: process_gone(child))
    while (event := await within(events.recv())) is not None:
        assert event["event_type"] != "shutdown"
    with pytest.raises(VesnarError) as raised:
        await within(package.status())
    assert str(raised.value) == SHUT_DOWN
    assert await within(package.shutdown()) is None


async def is_shut_down(package):
    try:
        await within(package.status())
    except VesnarError as error:
        assert str(error) == SHUT_DOWN
        return True
    return False


async def test_shutdown_cancelled_at_once_still_shuts_down(local):
    package = await RefreshingPackage.load(local, period_seconds=3600)
    events = package.subscribe_events()
    stopping = package.shutdown()
    stopping.cancel()  # most likely before its body has started
    with pytest.raises(asyncio.CancelledError):
        await stopping
    # A body that got through anyway sent its "shutdown" event.
    while (event := await within(events.recv())) is not None:
        assert event["event_type"] == "shutdown"
    assert await is_shut_down(package)


async def test_shutdown_without_a_running_loop_starts_nothing(local):
    package = await RefreshingPackage.load(local)
    with pytest.raises(RuntimeError):
        await asyncio.to_thread(package.shutdown)
    await asyncio.sleep(0.05)
    assert not await is_shut_down(package)
    assert greeting(package) == "one"


async def test_shutdown_cancelled_while_waiting_for_the_object_still_shuts_it_down(repo, blocking_git):
    package = await RefreshingPackage.load(repo.source())
    events = package.subscribe_events()
    repo.commit("two")
    blocking_git.block("clone")
    refreshing = asyncio.ensure_future(package.refresh_now())
    await blocking_git.started("clone")
    stopping = await still_pending(package.shutdown())
    stopping.cancel()
    with pytest.raises(asyncio.CancelledError):
        await stopping
    blocking_git.release("clone")
    assert await within(refreshing) == "refreshed"
    assert (await next_event(events))["event_type"] == "refreshed"
    assert await within(events.recv()) is None  # no "shutdown" event
    with pytest.raises(VesnarError) as raised:
        greeting(package)
    assert str(raised.value) == SHUT_DOWN


# ---------------------------------------------------------------------------
# The object's mutex and the interpreter lock


def test_code_run_while_a_result_is_built_may_call_the_object(local):
    # Making a Python object can run the garbage collector, and with it any
    # Python code, which may call the same object again: the mutex must no
    # longer be held then. Here every collection calls resolve_variable
    # and subscribe_events, and collections run at almost every allocation.
    script = textwrap.dedent(
        f"""
        import asyncio, gc
        import _vesnar

        async def main():
            package = await _vesnar._RefreshingPackage.load({local!r})
            inside = False
            nested = 0

            def collecting(phase, info):
                nonlocal inside, nested
                if phase != "start" or inside:
                    return
                inside = True
                try:
                    assert package.resolve_variable("greeting", {{}})["value"] == "one"
                    package.subscribe_events()
                    nested += 1
                finally:
                    inside = False

            gc.callbacks.append(collecting)
            gc.set_threshold(1)
            for _ in range(200):
                package.resolve_variable("greeting", {{}})
                package.subscribe_events()
                package.subscribe_trace_events()
            gc.callbacks.remove(collecting)
            assert nested > 0
            await package.shutdown()
            print("done")

        asyncio.run(main())
        """
    )
    out = run_python("-c", script)
    assert out.stdout.strip() == "done"


def test_plain_calls_waiting_behind_a_refresh_never_starve_the_runtime(repo, blocking_git, local):
    # A reload of one object is blocked inside git; resolve_variable on that
    # object from a second thread waits for the object's mutex while it
    # holds the interpreter lock. Meanwhile more recv()s than runtime
    # workers wake up: on a package whose loop emits, and on the blocked
    # object itself when its reload ends. None of them may hold a worker
    # while it waits for the interpreter lock, or the reload could never
    # finish. The blocked git is released from outside Python; the scenario
    # runs in a child process so that a deadlock fails the test instead of
    # hanging the suite.
    script = textwrap.dedent(
        f"""
        import asyncio, os, subprocess, threading
        import _vesnar

        control = {str(blocking_git.control)!r}
        many = 4 * (os.cpu_count() or 1) + 4

        def pending_recvs(package):
            return [asyncio.ensure_future(package.subscribe_events().recv()) for _ in range(many)]

        async def main():
            slow = await _vesnar._RefreshingPackage.load({repo.source()!r})
            subprocess.run(["git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "-C", {str(repo.root)!r},
                            "commit", "--quiet", "--allow-empty", "-m", "two"], check=True)
            woken_by_reload = pending_recvs(slow)
            open(os.path.join(control, "clone.block"), "w").close()
            refreshing = asyncio.ensure_future(slow.refresh_now())
            while not os.path.exists(os.path.join(control, "clone.started")):
                await asyncio.sleep(0.005)

            # Its first loop attempt comes while the second thread waits.
            busy = await _vesnar._RefreshingPackage.load({local!r}, period_seconds=0.3)
            woken_by_loop = pending_recvs(busy)
            subprocess.Popen(["sh", "-c", "sleep 1; touch " + os.path.join(control, "clone.release")])
            got = []
            thread = threading.Thread(target=lambda: got.append(slow.resolve_variable("greeting", {{}})["value"]))
            thread.start()
            while thread.is_alive():
                await asyncio.sleep(0.005)
            assert got == ["one"], got
            assert await refreshing == "refreshed"
            for event in await asyncio.gather(*woken_by_reload, *woken_by_loop):
                assert event["event_type"] == "refreshed", event
            await busy.shutdown()
            await slow.shutdown()
            print("done")

        asyncio.run(main())
        """
    )
    out = run_python("-c", script)
    assert out.stdout.strip() == "done"


# ---------------------------------------------------------------------------
# The example


def test_the_example_prints_what_the_readme_shows():
    readme = (REPO_ROOT / "README.md").read_text()
    section = readme.split("\n## Refreshing packages\n", 1)[1].split("\n## ", 1)[0]
    expected = section.split("```text\n", 1)[1].split("```", 1)[0]
    out = run_python(str(REPO_ROOT / "examples" / "refreshing.py"))
    assert (out.stdout, out.stderr) == (expected, "")
