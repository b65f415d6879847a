"""The game page: its data, and stepping through it in a real headless Chromium."""

import html
import json
import shutil

import numpy as np
import pytest
import recorded
from browser import chromium
from korvex.cli import main as cli
from korvex.game.pieces import walk
from korvex.network import model as net
from korvex.viewing import page as viewer
from korvex.viewing import show


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    return recorded.write_run(tmp_path_factory.mktemp("run"), games=2)


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    path = tmp_path_factory.mktemp("net") / "net.pt"
    net.save_checkpoint(net.default_network(dim=7, channels=4, blocks=1), path)
    return path


def _data(page: str) -> dict:
    marker = '<script type="application/json" id="game-data">'
    start = page.index(marker) + len(marker)
    return json.loads(page[start : page.index("</script>", start)])


# Folder names that end the data's script element, open a comment in it, or look like
# the page's placeholders.
HOSTILE = ["</script><b>x", "a<!--<script>", "x@DATA@y@TITLE@", "&amp;\u2028>"]


@pytest.mark.parametrize("folder", HOSTILE)
def test_page_data_gives_values_by_seat_and_survives_markup_in_names(run, model, folder):
    game = show.find_game(run, 1)
    positions = show.game_positions(game)
    movers = [p for p, _ in game.moves]
    network = viewer.network_estimates(str(model), positions["inputs"], movers)
    game.source = game.source.parent / folder / game.source.name
    text = viewer.page(viewer.page_data(game, positions, network, str(model)))
    data = _data(text)
    assert data["title"].startswith(str(game.source))
    script = text[text.index('id="game-data">') : text.index("</script>")]
    assert not {"<", ">", "&", "\u2028"} & set(script[len('id="game-data">') :])
    assert f'<h1 id="title">{html.escape(data["title"])}</h1>' in text
    assert data["value"] == [[round(v, 5) for v in game.payoff]] * len(game.moves)
    assert np.allclose(np.sum(data["net_value"], axis=1), 1, atol=1e-3)
    for k, shares in enumerate(data["policy"]):
        np.testing.assert_allclose(
            sum(s for _, s in shares), positions["policy"][k].sum(), atol=1e-4
        )
        assert all(positions["inputs"][k, 4].flat[t] for t, _ in shares)
    legal = positions["inputs"][:, 4].reshape(len(movers), -1)
    for k, prior in enumerate(data["net_policy"]):
        assert {t for t, _ in prior} <= set(np.flatnonzero(legal[k]))


@pytest.fixture(scope="module")
def browser():
    driver = chromium(1100, 760)
    yield driver
    driver.quit()


def _board(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('.cell')].map(c => ["
        "Number(c.dataset.owner), Number(c.dataset.share), c.classList.contains('last'),"
        "c.classList.contains('next')])"
    )


def _outline(piece, dim, t):
    """The edges (top, right, bottom, left) of square t that border another piece or the rim."""
    if piece[t] < 0:
        return (False,) * 4
    r, c = divmod(t, dim)

    def other(rr, cc):
        return not (0 <= rr < dim and 0 <= cc < dim) or piece[rr * dim + cc] != piece[t]

    return (other(r - 1, c), other(r, c + 1), other(r + 1, c), other(r, c - 1))


@pytest.mark.slow
@pytest.mark.unsanitized
@pytest.mark.browser
def test_stepping_through_a_game_in_chromium(run, model, tmp_path, browser):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    page = tmp_path / "game.html"
    assert (
        cli.main(["show", str(run), "--game", "1", "--html", str(page), "--model", str(model)]) == 0
    )
    game = show.find_game(run, 1)
    policy = show.game_positions(game)["policy"]
    total = len(game.moves)
    browser.get(page.as_uri())
    text = lambda css: browser.find_element(By.CSS_SELECTOR, css).text  # noqa: E731

    story = walk(game.dim, [t for _, t in game.moves])

    def expect(k):
        assert text("#move") == f"position {k} of {total}"
        scores = [
            int(e.text.split()[0]) for e in browser.find_elements(By.CSS_SELECTOR, "#values .score")
        ]
        assert scores == story.scores[k]
        left = browser.execute_script(
            "return [...document.querySelectorAll('.tray')].map(t => "
            "[...t.querySelectorAll('svg.piece')].map(s => Number(s.dataset.piece)))"
        )
        assert left == story.pieces_left(k)
        # Every piece on the board is outlined: its squares' edges against others are drawn.
        edges = browser.execute_script(
            "return [...document.querySelectorAll('.cell')].map(c => "
            "['et', 'er', 'eb', 'el'].map(e => c.classList.contains(e)))"
        )
        piece = [-1] * (game.dim * game.dim)
        for i, number in enumerate(story.piece_of_move()[:k]):
            piece[game.moves[i][1]] = number
        assert [tuple(e) for e in edges] == [
            _outline(piece, game.dim, t) for t in range(game.dim * game.dim)
        ]
        cells = _board(browser)
        owners = game.owners(k).flatten().astype(int) - 1
        assert [c[0] for c in cells] == owners.tolist()
        if k < total:
            np.testing.assert_allclose([c[1] for c in cells], policy[k], atol=1e-4)
            assert [i for i, c in enumerate(cells) if c[3]] == [game.moves[k][1]]
        assert [i for i, c in enumerate(cells) if c[2]] == ([game.moves[k - 1][1]] if k else [])

    expect(0)
    body = browser.find_element(By.TAG_NAME, "body")
    for _ in range(3):
        body.send_keys(Keys.ARROW_RIGHT)
    expect(3)
    browser.find_element(By.ID, "prev").click()
    expect(2)
    browser.find_element(By.ID, "next").click()
    browser.find_element(By.ID, "next").click()
    expect(4)
    player, tile = game.moves[4]
    row, column = divmod(tile, game.dim)
    assert text("#to-move") == f"{show.NAMES[player]} to move, plays row {row}, column {column}"
    top = browser.find_elements(By.CSS_SELECTOR, "#top li")
    assert int(top[0].get_attribute("data-tile")) == int(np.argmax(policy[4]))
    networks = [
        float(e.text.split()[-1]) for e in browser.find_elements(By.CSS_SELECTOR, ".network")
    ]
    assert len(networks) == 4 and abs(sum(networks) - 1) < 0.01
    browser.find_element(By.ID, "last").click()
    expect(total)
    assert text("#to-move").startswith("game over")
    body.send_keys(Keys.HOME)
    expect(0)
    body.send_keys(Keys.ARROW_LEFT)  # nothing before the first position
    expect(0)
    for _ in range(12):
        body.send_keys(Keys.ARROW_RIGHT)
    shot = tmp_path / "page.png"
    assert browser.save_screenshot(str(shot))
    from PIL import Image

    with Image.open(shot) as image:
        assert image.size[0] >= 1000 and len(image.convert("RGB").getcolors(1 << 20)) > 10


@pytest.mark.unsanitized
@pytest.mark.browser
@pytest.mark.parametrize("folder", HOSTILE[:3])
def test_a_page_of_a_folder_with_markup_in_its_name_shows_its_board(run, tmp_path, browser, folder):
    copy = tmp_path / folder
    shutil.copytree(run, copy)
    page = tmp_path / "game.html"
    assert cli.main(["show", str(copy), "--game", "0", "--html", str(page)]) == 0
    browser.get(page.as_uri())
    game = show.find_game(copy, 0)
    assert len(_board(browser)) == game.dim * game.dim
    assert browser.find_element("id", "title").text.startswith(str(copy))
