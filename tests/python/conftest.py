"""Shared fixtures for the korvex_self_play tests."""

import os

import korvex_self_play
import pytest
from fakes import FakeNetwork, RecordingQueue, ScriptedPipe, make_config


@pytest.fixture(autouse=True, scope="session")
def _own_state_folder(tmp_path_factory):
    """The user's state folder (where korvex play keeps a game in progress) is the test
    run's own, for the commands the tests start too: a test never reads or replaces a
    game of the person running it."""
    saved = os.environ.get("XDG_STATE_HOME")
    os.environ["XDG_STATE_HOME"] = str(tmp_path_factory.mktemp("state"))
    yield
    if saved is None:
        del os.environ["XDG_STATE_HOME"]
    else:
        os.environ["XDG_STATE_HOME"] = saved


@pytest.fixture
def ksp():
    return korvex_self_play


@pytest.fixture
def config():
    return make_config()


@pytest.fixture
def result_queue():
    return RecordingQueue(name="result")


@pytest.fixture
def failing_pipe():
    """A pipe whose first recv raises: a match ends at its first network move."""
    return ScriptedPipe(ValueError("no server"))


@pytest.fixture
def network():
    return FakeNetwork()


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("KORVEX_SANITIZED"):
        return
    skip = pytest.mark.skip(reason="needs third-party native code; not run under the sanitizers")
    for item in items:
        if "unsanitized" in item.keywords:
            item.add_marker(skip)
