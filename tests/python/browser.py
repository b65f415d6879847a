"""A real headless Chromium for the tests of the pages (Debian's chromium and its driver)."""

import shutil


def chromium(width: int, height: int):
    """A selenium driver of a headless Chromium window of ``width`` x ``height``; quit it."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu"):
        options.add_argument(argument)
    options.add_argument(f"--window-size={width},{height}")
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
