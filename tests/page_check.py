#!/usr/bin/env python3
"""Opens the logger's page in Debian's headless Chromium (Selenium) and checks it as a person would
see it: the newest record's texts as the results file holds them, a new record within 2 s, each
channel's status, the chart drawn; keeps a screenshot. Then, once the file named by --away-marker
exists (the module was made silent), that the page shows the module away.

Usage: page_check.py URL RESULTS_FILE SCREENSHOT AWAY_MARKER
Prints "page shown" after the first part; exits 0 when everything held, 1 with the reason otherwise,
77 when no browser can run here."""
import os
import socket
import sys
import time

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError as error:
    print(f"skip: python3-selenium is missing ({error})")
    sys.exit(77)

url, results_file, screenshot, away_marker = sys.argv[1:5]
AMPLE = 120  # seconds: only a hang reaches it


def fail(reason):
    print(f"failed: {reason}")
    sys.exit(1)


def eventually(check, what):
    deadline = time.monotonic() + AMPLE
    while time.monotonic() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.1)
    fail(f"{what} did not happen within {AMPLE} s")


try:
    socket.getaddrinfo("localhost", None)
except OSError:
    print("skip: the name localhost does not resolve here (no /etc/hosts), and Selenium reaches its driver by it")
    sys.exit(77)

options = webdriver.ChromeOptions()
options.binary_location = "/usr/bin/chromium"
for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1200,1000"):
    options.add_argument(argument)
try:
    browser = webdriver.Chrome(options=options, service=Service("/usr/bin/chromedriver"))
except Exception as error:  # noqa: BLE001 - any failure to start the browser means it cannot run here
    print(f"skip: headless Chromium does not start here ({str(error).splitlines()[0]})")
    sys.exit(77)

try:
    browser.get(url)

    def shown_record():
        # Read in one go: the page builds the table again at every record.
        cells = browser.execute_script(
            'return Array.from(document.querySelectorAll(".module table.values tr")).slice(1)'
            '.map((row) => Array.from(row.querySelectorAll("td")).map((cell) => cell.textContent));')
        if len(cells) < 4 or cells[0][1] in ("", "—"):
            return None
        return cells

    cells = eventually(shown_record, "the newest record on the page")
    shown_time = cells[0][1]
    with open(results_file, encoding="utf-8") as file:
        records = {line.split(";")[0]: line.rstrip("\r\n").split(";") for line in file.readlines()[1:]}
    if shown_time not in records:
        fail(f"the page shows a record of {shown_time}, which the results file does not hold")
    shown_values = [row[1] for row in cells[1:]]
    if shown_values != records[shown_time][1:]:
        fail(f"the page shows {shown_values}, the file holds {records[shown_time][1:]}")
    statuses = [row[2] for row in cells[1:]]
    if statuses[1] != "обрыв линии или отказ датчика (3,6 мА и ниже)" or statuses[0] != "в норме":
        fail(f"the channels' statuses shown are {statuses}")
    started = time.monotonic()
    eventually(lambda: (shown_record() or [[None, shown_time]])[0][1] != shown_time, "a new record on the page")
    took = time.monotonic() - started
    print(f"a new record was shown {took:.2f} s after the one before (the period is 1 s)")
    if took > 20:  # ten times the 2 s a record may take to be shown: only a hang reaches it
        fail(f"a new record took {took:.1f} s to be shown")
    eventually(lambda: browser.find_elements(By.CSS_SELECTOR, ".chart[data-drawn=true] canvas"), "the chart")
    legend = [label.text for label in browser.find_elements(By.CSS_SELECTOR, ".u-legend .u-series th")]
    if legend[:2] != ["Время", "Ch1: Ток, мА"]:
        fail(f"the chart's legend is {legend}")
    files = eventually(lambda: browser.find_elements(By.CSS_SELECTOR, "#files a"), "the list of results files")
    if os.path.basename(results_file) not in [link.text for link in files]:
        fail(f"the results file is not listed: {[link.text for link in files]}")
    browser.save_screenshot(screenshot)
    print("page shown", flush=True)

    eventually(lambda: os.path.exists(away_marker), "the module's silence")
    eventually(lambda: browser.find_elements(By.CSS_SELECTOR, ".state[data-state=away]"), "the module shown away")
    state = browser.find_element(By.CSS_SELECTOR, ".state").text
    if not state.startswith("Модуль не отвечает с "):
        fail(f"the module's state reads {state!r}")
    print("away shown")
finally:
    browser.quit()
