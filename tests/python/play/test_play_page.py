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

pytestmark = [pytest.mark.unsanitized, pytest.mark.browser, pytest.mark.slow]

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


def stop(process) -> None:
    """Ends a ``korvex play`` started by ``start_play`` if it still runs, as Ctrl-C would."""
    if process.poll() is None:
        os.kill(process.pid, signal.SIGINT)
        process.wait(timeout=10)
    process.stdout.close()
    process.stderr.close()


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


def _turn_or_end(driver):
    return _wait(
        driver,
        lambda: (s := _state(driver)) and (s["over"] or s["your_turn"]) and s,
        "the person's turn or the end",
    )


def _scored_as_replayed(driver, run_dir, dim, state) -> dict:
    """The one game of the run folder's match file, whose final scores the page, the last
    state and the engine's replay of its moves all agree on."""
    from selenium.webdriver.common.by import By

    shown = json.loads(driver.find_element(By.ID, "result").get_attribute("data-scores"))
    # The record is written on the server's writer thread: the page says when it is done.
    _wait(driver, lambda: _state(driver)["result"]["recorded"], "the game to be recorded")
    (record,) = [json.loads(line) for line in (run_dir / "matches.jsonl").read_text().splitlines()]
    replayed = Game.replay(dim, [t for _, t in record["history"]])
    assert replayed.is_terminal()
    assert shown == record["scores"] == replayed.scores() == state["scores"]
    return record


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
            state = _turn_or_end(browser)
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
        record = _scored_as_replayed(browser, tmp_path, DIM, state)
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
        stop(process)


def _lay_a_whole_piece(browser, state, keys="r"):
    """Picks a piece of the person's in the tray, turns and flips it with ``keys`` (R and F),
    previews it where the page marks that it fits, and clicks: the tiles laid, ascending. The
    largest piece that fits so is laid; None if none does."""
    from korvex.game.pieces import SHAPES
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    body = browser.find_element(By.TAG_NAME, "body")
    mine = state["pieces_left"][state["seat"]]
    ending = {tuple(tiles): piece for piece, tiles, ends in state["placements"] if ends}
    for index in sorted(range(len(mine)), key=lambda i: -len(SHAPES[mine[i]])):
        if mine[index] not in state["live"]:
            continue
        browser.find_element(By.CSS_SELECTOR, f'#hand [data-piece="{index}"]').click()
        for key in keys:
            body.send_keys(key)
        fits = browser.find_elements(By.CSS_SELECTOR, "#board .cell.fits")
        if not fits:
            body.send_keys(Keys.ESCAPE)
            continue
        # A spot in the middle of those marked: the edges soon leave a person no move.
        spot = fits[len(fits) // 2]
        ActionChains(browser).move_to_element(spot).perform()
        shown = browser.find_elements(By.CSS_SELECTOR, "#board .cell.preview-ok")
        tiles = tuple(sorted(int(c.get_attribute("data-tile")) for c in shown))
        assert ending[tiles] == mine[index]
        assert browser.find_element(By.ID, "preview").text == "click to lay it here (Enter)"
        spot.click()
        return list(tiles)
    return None


def _opened_again(browser, address, state, owners) -> dict:
    """The page opened at ``address``, showing the position of ``state`` (board ``owners``),
    the person to move."""
    browser.get(address)
    again = _turn_or_end(browser)
    assert again["moves"] == state["moves"] and again["your_turn"]
    assert _owners(browser) == owners
    return again


def _owners(browser) -> list[int]:
    return browser.execute_script(
        "return [...document.querySelectorAll('#board .cell')].map(c => Number(c.dataset.owner))"
    )


def _layout(browser):
    return browser.execute_script(
        "const box = id => document.getElementById(id).getBoundingClientRect();"
        "return {width: document.documentElement.clientWidth,"
        " scroll: document.documentElement.scrollWidth, board: box('board').toJSON(),"
        " side: box('side').toJSON(), hand: box('hand').toJSON()};"
    )


def test_a_whole_game_laid_piece_by_piece_with_a_take_back_a_reopened_page_and_a_resume(
    tmp_path, browser
):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    dim = 10
    flags = ["--vs", "random", "--vs", "greedy", "--vs", "uct:8", "--dim", str(dim)]
    process, address, _ = start_play(tmp_path, *flags)
    shots = {width: tmp_path / f"play-{width}.png" for width in (1280, 390)}
    try:
        browser.set_window_size(1280, 1000)
        browser.get(address)
        body = browser.find_element(By.TAG_NAME, "body")
        moves_laid = 0
        took_back = reopened = resumed = False
        while True:
            state = _turn_or_end(browser)
            if state["over"]:
                break
            if not state["moves"]:
                # The single square at the corner: legal alone, refused by the turn rule.
                browser.find_element(By.CSS_SELECTOR, '#hand [data-piece="0"]').click()
                corner = browser.find_element(By.CSS_SELECTOR, '.cell[data-tile="0"]')
                ActionChains(browser).move_to_element(corner).perform()
                assert browser.find_element(By.ID, "preview").text == (
                    "not here: a larger piece in hand covers these squares"
                )
                assert browser.find_elements(By.CSS_SELECTOR, ".cell.preview-rule")
                corner.click()
                assert _state(browser)["version"] == state["version"]
                body.send_keys(Keys.ESCAPE)
            if moves_laid == 2:
                # Looking back at the first piece shows its five squares and changes nothing.
                browser.find_element(By.CSS_SELECTOR, "#moves li").click()
                owned = browser.find_elements(By.CSS_SELECTOR, '.cell:not([data-owner="-1"])')
                assert (
                    len(owned) == 5
                    and "Looking back" in browser.find_element(By.ID, "looking").text
                )
                body.send_keys(Keys.ESCAPE)
                assert _state(browser)["version"] == state["version"]
            if moves_laid == 2:
                # Every tray numbers its pieces by their place in the seat's remaining ones.
                for seat, left in enumerate(state["pieces_left"]):
                    tray = "#hand" if seat == 0 else f'#trays [data-seat="{seat}"]'
                    drawn = browser.find_elements(By.CSS_SELECTOR, f"{tray} [data-piece]")
                    assert [int(d.get_attribute("data-piece")) for d in drawn] == list(
                        range(len(left))
                    )
                    assert [int(d.get_attribute("data-id")) for d in drawn] == left
                _screenshots(browser, shots)
                # Closed and opened again mid-game: the same position, still the person's turn.
                owners = _owners(browser)
                browser.get("about:blank")
                state = _opened_again(browser, address, state, owners)
                reopened = True
            if moves_laid == 3:
                # korvex play stopped and started again with --resume: the same position.
                owners = _owners(browser)
                os.kill(process.pid, signal.SIGINT)
                assert process.wait(timeout=15) == 130
                stop(process)
                process, address, _ = start_play(tmp_path, "--resume")
                state = _opened_again(browser, address, state, owners)
                resumed = True
            body = browser.find_element(By.TAG_NAME, "body")
            # R once, as a person would; where nothing fits so, the other turns and flips. A
            # piece keeps its turns from one try to the next: these reach all eight.
            for keys in "rrrrfrrr":
                tiles = _lay_a_whole_piece(browser, state, keys)
                if tiles:
                    break
            assert tiles, "no piece of the person's fits"
            after = _newer(browser, state["version"], "the piece")
            laid = after["moves"][len(state["moves"]) : len(state["moves"]) + len(tiles)]
            assert sorted(t for _, t in laid) == tiles and {p for p, _ in laid} == {0}
            moves_laid += 1
            if moves_laid == 1 and not took_back:
                # One take-back lifts the whole move and the others' after it.
                after = _wait(browser, lambda: (s := _state(browser))["your_turn"] and s, "turn")
                browser.find_element(By.ID, "undo").click()
                back = _newer(browser, after["version"], "the take-back")
                assert back["moves"] == state["moves"] and back["your_turn"]
                took_back = True
        assert took_back and reopened and resumed
        assert all(shot.stat().st_size > 10_000 for shot in shots.values())
        print("screenshots:", *shots.values())
        record = _scored_as_replayed(browser, tmp_path, dim, state)
        assert record["seats"] == ["person", "random", "greedy", "uct:8"]
    finally:
        stop(process)


def _screenshots(browser, shots):
    """The page at 1280 pixels with the side panel beside the board and a piece previewed,
    and as a 390-pixel phone with nothing wider than the screen."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    body = browser.find_element(By.TAG_NAME, "body")
    for index in reversed(range(len(browser.find_elements(By.CSS_SELECTOR, "#hand [data-piece]")))):
        tray = browser.find_element(By.CSS_SELECTOR, f'#hand [data-piece="{index}"]')
        if "dead" in tray.get_attribute("class"):
            continue
        tray.click()
        for _ in range(4):
            fits = browser.find_elements(By.CSS_SELECTOR, "#board .cell.fits")
            if fits:
                break
            body.send_keys("r")
        if fits:
            ActionChains(browser).move_to_element(fits[-1]).perform()
            break
        body.send_keys(Keys.ESCAPE)
    wide = _layout(browser)
    assert wide["side"]["left"] >= wide["board"]["right"]
    assert wide["side"]["top"] < wide["board"]["bottom"] and wide["scroll"] <= wide["width"]
    browser.save_screenshot(str(shots[1280]))
    browser.execute_cdp_cmd(
        "Emulation.setDeviceMetricsOverride",
        {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True},
    )
    try:
        narrow = _wait(browser, lambda: (n := _layout(browser))["width"] == 390 and n, "390")
        assert narrow["scroll"] <= 390 and narrow["board"]["right"] <= 390
        assert narrow["board"]["width"] >= 300 and narrow["hand"]["top"] > narrow["board"]["bottom"]
        browser.save_screenshot(str(shots[390]))
    finally:
        browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    browser.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)


def test_n_asks_before_leaving_a_begun_game(tmp_path, browser):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait

    process, address, _ = start_play(tmp_path, "--vs", "random", "--dim", str(DIM))
    try:
        browser.get(address)
        state = _wait(browser, lambda: (s := _state(browser)) and s["your_turn"] and s, "a turn")
        browser.find_element(By.CSS_SELECTOR, ".cell.legal").click()
        begun = _newer(browser, state["version"], "the first tile")
        body = browser.find_element(By.TAG_NAME, "body")
        for answer in ("dismiss", "accept"):
            body.send_keys("n")
            alert = WebDriverWait(browser, 10).until(expected_conditions.alert_is_present())
            assert "not recorded" in alert.text
            getattr(alert, answer)()
        fresh = _wait(browser, lambda: (s := _state(browser))["number"] == 1 and s, "a new game")
        assert fresh["moves"] == [] and begun["number"] == 0 and begun["moves"]
        assert not (tmp_path / "matches.jsonl").exists()  # the game left is not recorded
    finally:
        stop(process)
