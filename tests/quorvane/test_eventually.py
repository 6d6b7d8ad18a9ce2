"""quorvane.eventually and eventually_async: a check called until it passes
or time runs out; and the pytest marker that retries a whole test body."""

import asyncio
import itertools

import pytest

import quorvane

INI = "[pytest]\nasyncio_default_fixture_loop_scope = function\n"


def failing_until(passes_at: int, answer=True):
    """A check that fails its first calls (an assertion, then a false value,
    by turns) and passes from call `passes_at` on; it counts its calls."""
    calls = itertools.count(1)

    def check():
        check.calls = next(calls)
        if check.calls >= passes_at:
            return answer
        assert check.calls % 2 == 0, f"not yet at call {check.calls}"
        return False

    check.calls = 0
    return check


@pytest.mark.parametrize("answer", [True, "ready", None, [1]])
def test_returns_the_first_passing_answer(answer):
    check = failing_until(4, answer)
    assert quorvane.eventually(check, within=5, every=0.01) == answer
    assert check.calls == 4


def _always_fails():
    assert False, "port 80 is closed"


@pytest.mark.parametrize(
    "check, first_line",
    [(_always_fails, "port 80 is closed"), (lambda: False, "the check answered False"),
     (lambda: [], "the check answered []")],
    ids=["assertion", "false", "empty"],
)
def test_time_up_raises_the_last_failure_first(check, first_line):
    with pytest.raises(AssertionError) as failure:
        quorvane.eventually(check, within=0.05, every=0.01)
    message = str(failure.value)
    assert message.splitlines()[0] == first_line
    assert message.splitlines()[-1].startswith("(still failing after 0.05 s and ")
    assert isinstance(failure.value.__cause__, AssertionError) is (check is _always_fails)


def test_other_exceptions_end_the_wait_at_once():
    calls = []

    def check():
        calls.append(1)
        raise OSError("the host is gone")

    with pytest.raises(OSError, match="the host is gone"):
        quorvane.eventually(check, within=10, every=0.01)
    assert len(calls) == 1


@pytest.mark.parametrize("kwargs, error", [
    ({"within": -1}, ValueError), ({"within": float("nan")}, ValueError), ({"within": 1, "every": 0}, ValueError),
    ({"within": "1"}, TypeError), ({"within": True}, TypeError),
])
def test_bad_times_are_refused(kwargs, error):
    with pytest.raises(error):
        quorvane.eventually(lambda: True, **kwargs)


def test_within_zero_tries_once():
    check = failing_until(2)
    with pytest.raises(AssertionError, match="^not yet at call 1"):
        quorvane.eventually(check, within=0)
    assert check.calls == 1


def test_the_awaitable_twin_awaits_answers_and_lets_the_loop_run(tmp_path):
    host = quorvane.connect()
    flag = tmp_path / "ready"

    async def scenario():
        async def make_ready():
            await asyncio.sleep(0.2)
            flag.write_text("")

        maker = asyncio.create_task(make_ready())
        # A probe's awaitable answer, awaited by eventually_async; the task
        # above runs while it waits.
        answer = await quorvane.eventually_async(lambda: host.a.file(str(flag)).exists(), within=10, every=0.05)
        await maker
        plain = await quorvane.eventually_async(lambda: 7, within=1)
        return answer, plain

    assert asyncio.run(scenario()) == (True, 7)


def test_the_awaitable_twin_gives_up_with_the_last_failure():
    async def never():
        assert False, "port 80 is closed"

    async def scenario():
        await quorvane.eventually_async(never, within=0.1, every=0.02)

    with pytest.raises(AssertionError, match="^port 80 is closed\n"):
        asyncio.run(scenario())


def test_the_marker_retries_the_test_body_with_its_fixtures_set_up_once(pytester):
    pytester.makeini(INI)
    pytester.makepyfile(
        """
        import itertools, pytest

        setups = itertools.count(1)
        calls = itertools.count(1)

        @pytest.fixture
        def prepared():
            return next(setups)

        @pytest.mark.eventually(within=5, every=0.01)
        def test_passes_on_the_third_try(prepared):
            assert prepared == 1
            assert next(calls) >= 3

        @pytest.mark.eventually(within=0.05, every=0.01)
        def test_never_passes():
            assert 1 == 2, "still one"

        @pytest.mark.eventually(within=5, every=0.01)
        async def test_async_body(quorvane_async_host):
            assert await quorvane_async_host.file("/").is_directory()

        @pytest.mark.eventually(5)
        def test_misused():
            pass
        """
    )
    result = pytester.runpytest("-p", "pytest_asyncio", "--asyncio-mode=auto")
    result.assert_outcomes(passed=2, failed=2)
    result.stdout.fnmatch_lines(["*AssertionError: still one*", "*(still failing after 0.05 s and * tries)*",
                                 "*use @pytest.mark.eventually(within=SECONDS, every=SECONDS)*"])
