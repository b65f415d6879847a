"""docs/rl.md: every Python example on the page runs as it stands."""

import re
from pathlib import Path

import pytest

PAGE = Path(__file__).resolve().parents[3] / "docs" / "rl.md"
EXAMPLES = re.findall(r"^```python\n(.*?)^```$", PAGE.read_text(), re.MULTILINE | re.DOTALL)


def test_the_page_has_its_examples():
    assert len(EXAMPLES) >= 5


# check_env makes its environment in every render mode, a window too; the OpenSpiel
# example runs OpenSpiel's native code.
@pytest.mark.unsanitized
@pytest.mark.parametrize("number", range(len(EXAMPLES)))
def test_an_example_runs(number, display, capsys):
    example = EXAMPLES[number]
    if "pyspiel" in example:
        pytest.importorskip("pyspiel", reason="the korvex[openspiel] extra is not installed")
    exec(compile(example, f"docs/rl.md example {number + 1}", "exec"), {})
    assert capsys.readouterr().out  # each example shows what it made
