"""Shared fixtures for the korvex_self_play tests."""

import os

import korvex_self_play
import pytest
from fakes import FakeNetwork, RecordingQueue, ScriptedPipe, make_config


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
