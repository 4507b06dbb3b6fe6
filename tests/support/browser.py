"""Headless Chromium from Debian's packages, driven through WebDriver (Selenium).

Every test that drives the page takes its browser from here, so that the binary paths, the
headless flags and the log settings are chosen once.
"""
import os

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as DriverService

CHROMIUM = os.environ.get("OSTRIVANE_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("OSTRIVANE_CHROMEDRIVER", "/usr/bin/chromedriver")

PHONE = (390, 844)
DESKTOP = (1440, 900)


def chromium(size=DESKTOP, dark=False, arguments=()):
    """A new headless Chromium of this window size, with the further command-line `arguments`;
    the caller quits it. With `dark`, the page sees prefers-color-scheme: dark. The browser's
    console log is kept for get_log("browser")."""
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--no-first-run", "--lang=en-GB",
                     "--force-device-scale-factor=1", "--window-size=%d,%d" % size,
                     *arguments):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(options=options, service=DriverService(CHROMEDRIVER))
    width, height = size
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
        "features": [{"name": "prefers-color-scheme", "value": "dark" if dark else "light"}]})
    return driver
