"""docs/settings.md is the settings tables and the commands' flags as they are today."""

import importlib.util
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[3] / "scripts" / "settings_doc.py"


@pytest.fixture(scope="module")
def generator():
    found = importlib.util.spec_from_file_location("settings_doc", SCRIPT)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_the_page_is_what_the_tables_give_today(generator):
    assert generator.PAGE.read_text() == generator.render(), (
        "docs/settings.md is stale: run python scripts/settings_doc.py"
    )


def test_every_flag_of_every_command_is_on_the_page(generator):
    page = generator.PAGE.read_text()
    missing = [
        f"korvex {name} {flag}"
        for name, parser in generator._parsers().items()
        for action in parser._actions
        for flag in action.option_strings
        if flag not in ("-h", "--help") and f"`{flag}`" not in page
    ]
    assert missing == []


def test_check_says_when_the_page_is_stale(generator, tmp_path, monkeypatch, capsys):
    page = tmp_path / "settings.md"
    monkeypatch.setattr(generator, "PAGE", page)
    assert generator.main(["--check"]) == 1
    assert capsys.readouterr().err == f"{page} is stale: run python scripts/settings_doc.py\n"
    assert generator.main([]) == 0
    assert generator.main(["--check"]) == 0
    assert page.read_text() == generator.render()
