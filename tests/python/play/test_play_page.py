"""``korvex play`` end to end: a whole game clicked through in a real headless Chromium."""

import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest
from browser import chromium
from korvex.game import Game

pytestmark = pytest.mark.unsanitized

DIM = 7


@pytest.fixture
def browser():
    driver = chromium(1200, 900)
    yield driver
    driver.quit()


def start_play(run_dir, *flags):
    """``korvex play`` in a process of its own, and the address it printed."""
    process = subprocess.Popen(
        [sys.executable, "-m", "korvex", "play", "--port", "0", "--run", str(run_dir), *flags],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    lines = []
    for line in process.stdout:
        lines.append(line)
        found = re.search(r"open (http://\S+)", line)
        if found:
            return process, found.group(1), lines
    process.wait()
    raise AssertionError(f"korvex play did not start: {lines} {process.stderr.read()}")


def _state(driver):
    return driver.execute_script("return state")


def _wait(driver, done, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = done()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}; state: {_state(driver)}")


def _newer(driver, version, what):
    return _wait(driver, lambda: (s := _state(driver))["version"] > version and s, what)


def test_a_whole_game_clicked_through_is_recorded_and_scored_as_the_engine_replays_it(
    tmp_path, browser
):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    flags = ["--vs", "random", "--vs", "uct:8", "--vs", "random", "--dim", str(DIM)]
    process, address, _ = start_play(tmp_path, *flags)
    try:
        browser.get(address)
        took_back = False
        shot = tmp_path / "play.png"
        clicks = 0
        while True:
            state = _wait(
                browser,
                lambda: (s := _state(browser)) and (s["over"] or s["your_turn"]) and s,
                "the person's turn or the end",
            )
            if state["over"]:
                break
            legal = browser.find_elements(By.CSS_SELECTOR, ".cell.legal")
            assert sorted(int(c.get_attribute("data-tile")) for c in legal) == state["legal"]
            version = state["version"]
            legal[clicks % len(legal)].click()
            clicks += 1
            after = _newer(browser, version, "the move")
            if after["your_turn"] and after["turn_tiles"] and not took_back:
                # Take back the piece's last tile with the key; the board is as before it.
                laid = after["turn_tiles"]
                browser.find_element(By.TAG_NAME, "body").send_keys(Keys.BACKSPACE)
                back = _newer(browser, after["version"], "the take-back")
                assert back["turn_tiles"] == laid[:-1]
                assert back["moves"] == after["moves"][:-1]
                assert not browser.find_elements(By.CSS_SELECTOR, ".cell.pending") or laid[:-1]
                took_back = True
            if clicks == 6:
                live = browser.find_elements(By.CSS_SELECTOR, "#trays svg.piece")
                assert live  # each seat's pieces are drawn
                browser.save_screenshot(str(shot))
        assert took_back and shot.stat().st_size > 10_000
        shown = json.loads(browser.find_element(By.ID, "result").get_attribute("data-scores"))
        (record,) = [
            json.loads(line) for line in (tmp_path / "matches.jsonl").read_text().splitlines()
        ]
        replayed = Game.replay(DIM, [t for _, t in record["history"]])
        assert replayed.is_terminal()
        assert shown == record["scores"] == replayed.scores() == state["scores"]
        assert record["seats"] == ["person", "random", "uct:8", "random"]
        # The search seat's visit shares are the heat map, and H hides them.
        title = browser.find_element(By.ID, "thoughts-title")
        assert state["estimates"]["2"]["kind"] == "search"
        assert "(uct:8) search visit shares" in title.text
        browser.find_element(By.TAG_NAME, "body").send_keys("h")
        _wait(browser, lambda: title.text == "", "the heat map to hide")
        text = browser.find_element(By.ID, "result").text
        assert "Final scores" in text and "recorded as game 0" in text
        # Closing the page keeps the server and the game; Ctrl-C ends it.
        browser.get("about:blank")
        with pytest.raises(subprocess.TimeoutExpired):
            process.wait(timeout=1)
        browser.get(address)
        again = _wait(browser, lambda: _state(browser), "the reopened page's state")
        assert again["moves"] == state["moves"] and again["over"]
        os.kill(process.pid, signal.SIGINT)
        assert process.wait(timeout=15) == 130
        out = process.stdout.read()
        assert "interrupted; stopped" in out
    finally:
        if process.poll() is None:
            os.kill(process.pid, signal.SIGINT)
            process.wait(timeout=10)
        process.stdout.close()
        process.stderr.close()
