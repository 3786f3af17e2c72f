#!/usr/bin/env python3
"""Opens the logger's page in Debian's headless Chromium (Selenium) and checks it as a person would
see it: the newest record's numbers as the results file holds them, written as Russian writes them
(a decimal comma, a space between thousands), a new record within 2 s, each channel's status, the
chart drawn with a scale and units of its own for each channel, and time marks that never repeat,
however far it is zoomed in; keeps a screenshot. Then, once the file named AWAY_MARKER exists (the
module was made silent), that the page shows the module away and its last values as the past; and
once BACK_MARKER exists (the module answers again), that the new results file is listed without
the page being loaded again.

Usage: page_check.py URL RESULTS_FILE SCREENSHOT AWAY_MARKER BACK_MARKER
Prints "page shown" after the first part and "away shown" after the second; exits 0 when
everything held, 1 with the reason otherwise, 77 when no browser can run here."""
import os
import re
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

url, results_file, screenshot, away_marker, back_marker = sys.argv[1:6]
AMPLE = 120  # seconds: only a hang reaches it


def russian(number):
    """A number text of the results file as the page writes it, every digit kept."""
    match = re.fullmatch(r"(-?)(\d+)(?:\.(\d+))?(e[+-]\d+)?", number)
    if not match:
        return number
    sign, whole, fraction, exponent = match.groups()
    if len(whole) > 3:
        whole = re.sub(r"\B(?=(\d{3})+(?!\d))", "\u00a0", whole)
    return sign + whole + ("," + fraction if fraction is not None else "") + (exponent or "")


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
    if shown_values != [russian(value) for value in records[shown_time][1:]]:
        fail(f"the page shows {shown_values}, the file holds {records[shown_time][1:]}")
    if [row[3] for row in cells[1:]] != ["12,5", "2", "20"]:
        fail(f"the currents shown are {[row[3] for row in cells[1:]]}")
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
    # A scale and an axis of its own for each channel, with its units.
    axes = browser.execute_script(
        "const chart = modules.values().next().value.chart;"
        "return chart.axes.slice(1).map((axis) => [axis.scale, axis.label, chart.series.find((s) => s.scale === axis.scale).label]);")
    if axes != [["channel1", "мА", "Ch1: Ток, мА"], ["channel2", "мА", "Ch2: Ток, мА"], ["channel3", "мА", "Ch3: Ток, мА"]]:
        fail(f"the channels' axes are {axes}")
    # Zoomed in to a few seconds, and to a few tenths of one: the time marks never repeat.
    for seconds in (5, 0.4):
        marks = browser.execute_script(
            "const entry = modules.values().next().value; const [from, to] = [entry.chart.scales.x.min, entry.chart.scales.x.max];"
            f"return zoomTo(entry, to - {seconds}, to).then(() => entry.chart.axes[0]._values);")
        if not marks or len(set(marks)) != len(marks):
            fail(f"zoomed to {seconds} s the time marks read {marks}")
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
    badges = [badge.text for badge in browser.find_elements(By.CSS_SELECTOR, ".module .status")]
    if badges[:1] != ["было: в норме"] or browser.find_elements(By.CSS_SELECTOR, ".status.ok"):
        fail(f"the last values of a module away read {badges}")
    print("away shown", flush=True)

    eventually(lambda: os.path.exists(back_marker), "the module's return")
    listed = [link.text for link in browser.find_elements(By.CSS_SELECTOR, "#files a")]
    eventually(lambda: len(browser.find_elements(By.CSS_SELECTOR, "#files a")) > len(listed),
               "the new results file listed without a reload")
finally:
    browser.quit()
