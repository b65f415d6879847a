"""Shared fixtures for the korvex_self_play tests."""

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
