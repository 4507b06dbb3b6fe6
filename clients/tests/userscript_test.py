"""The capture script in headless Chromium against the real service.

Fixture pages that copy the structure of each platform's chat page are served over HTTPS under the
platforms' real host names: Chromium's host resolver maps those names to a local server whose test
certificate it accepts by its key. The script goes in through the DevTools protocol, after a small
GM_xmlhttpRequest shim that makes real requests to the service (no userscript manager is packaged
here) and logs them for the tests.

Environment: OSTRIVANE_BINARY (the service), OSTRIVANE_SCREENSHOT_DIR (where the panel's
screenshot goes; the working directory when unset).
"""
import base64
import hashlib
import http.server
import json
import os
import re
import shutil
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from support.service import Service, request_json as request

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENTS = os.path.dirname(HERE)
SCRIPT_PATH = os.path.join(CLIENTS, "userscript", "ostrivane.user.js")
PAGES = {"chatgpt.com": "chatgpt.html", "chat.openai.com": "chatgpt.html", "claude.ai": "claude.html",
         "gemini.google.com": "gemini.html"}
WAIT_SECONDS = 60

CHATGPT_URL = "https://chatgpt.com/c/6761aaaa-0000-4000-8000-000000000001"
CLAUDE_URL = "https://claude.ai/chat/0f8e7d6c-5b4a-4392-8170-000000000002"
GEMINI_URL = "https://gemini.google.com/app/9f8e7d6c5b4a0003"

SHIM = r"""
if (!location.search.includes('nogm')) {
  window.__gmRequests = [];
  window.GM_xmlhttpRequest = function (details) {
    window.__gmRequests.push({method: details.method, url: details.url, data: details.data});
    const xhr = new XMLHttpRequest();
    xhr.open(details.method, details.url);
    for (const [name, value] of Object.entries(details.headers || {})) xhr.setRequestHeader(name, value);
    xhr.timeout = details.timeout || 0;
    xhr.onload = () => details.onload && details.onload({status: xhr.status, responseText: xhr.responseText});
    xhr.onerror = () => details.onerror && details.onerror({});
    xhr.ontimeout = () => details.ontimeout && details.ontimeout({});
    xhr.send(details.data);
  };
}
"""


def metadata(script):
    """The userscript's metadata block as a list of (key, value)."""
    block = re.search(r"^// ==UserScript==\n(.*?)^// ==/UserScript==$", script, re.S | re.M)
    assert block, "no metadata block"
    entries = []
    for line in block.group(1).splitlines():
        match = re.match(r"^//\s+@(\S+)(?:\s+(.*))?$", line)
        assert match, f"not a metadata line: {line!r}"
        entries.append((match.group(1), (match.group(2) or "").strip()))
    return entries


def match_pattern_covers(pattern, url):
    """Whether a userscript @match pattern (scheme://host/path with * wildcards) covers url."""
    regex = "^" + re.escape(pattern).replace(r"\*", ".*") + "$"
    return re.match(regex, url) is not None


class PageServer:
    """Serves the fixture page of each platform by the Host the browser asks for, over HTTPS."""

    def __init__(self, directory):
        self.directory = directory
        key, cert = os.path.join(directory, "key.pem"), os.path.join(directory, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=ostrivane-test", "-keyout", key, "-out", cert, "-addext",
                        "subjectAltName=" + ",".join("DNS:" + host for host in PAGES)],
                       check=True, capture_output=True)
        public_key = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"], check=True,
                                    capture_output=True).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=public_key, check=True,
                             capture_output=True).stdout
        self.spki = base64.b64encode(hashlib.sha256(der).digest()).decode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(handler):
                page = PAGES.get(handler.headers.get("Host", "").split(":")[0])
                if page is None or handler.path.startswith("/favicon"):
                    handler.send_error(404)
                    return
                with open(os.path.join(HERE, "pages", page), "rb") as f:
                    body = f.read()
                handler.send_response(200)
                handler.send_header("Content-Type", "text/html; charset=utf-8")
                handler.send_header("Content-Length", str(len(body)))
                handler.end_headers()
                handler.wfile.write(body)

            def log_message(handler, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class MetadataBlock(unittest.TestCase):
    def test_the_block_names_the_script_its_platforms_the_service_and_the_grant(self):
        with open(SCRIPT_PATH) as f:
            entries = metadata(f.read())
        keys = [key for key, _ in entries]
        self.assertEqual(keys.count("name"), 1)
        self.assertTrue(dict(entries)["name"])
        matches = [value for key, value in entries if key == "match"]
        with open(os.path.join(CLIENTS, "platforms.json")) as f:
            platforms = json.load(f)["platforms"]
        for platform in platforms:
            for host in platform["hosts"]:
                self.assertTrue(any(match_pattern_covers(m, f"https://{host}/c/x") for m in matches), host)
        self.assertEqual({value for key, value in entries if key == "connect"}, {"127.0.0.1", "localhost"})
        self.assertIn(("grant", "GM_xmlhttpRequest"), entries)

    def test_the_script_carries_the_importers_platform_table(self):
        with open(SCRIPT_PATH) as f:
            script = f.read()
        start = script.index("const PLATFORM_TABLE = ") + len("const PLATFORM_TABLE = ")
        copy = script[start:script.index("// END platforms.json")].strip().rstrip(";")
        with open(os.path.join(CLIENTS, "platforms.json")) as f:
            self.assertEqual(json.loads(copy), json.load(f))


class InTheBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="ostrivane-browser-")
        cls.service = Service(os.environ["OSTRIVANE_BINARY"])
        cls.pages = PageServer(cls.scratch)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,800",
                         "--user-data-dir=" + os.path.join(cls.scratch, "profile"),
                         "--host-resolver-rules=" + ",".join(
                             f"MAP {host}:443 127.0.0.1:{cls.pages.port}" for host in PAGES),
                         "--ignore-certificate-errors-spki-list=" + cls.pages.spki):
            options.add_argument(argument)
        cls.driver = webdriver.Chrome(options=options, service=DriverService("/usr/bin/chromedriver"))
        with open(SCRIPT_PATH) as f:
            script = f.read()
        cls.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": SHIM + script})

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.pages.stop()
        cls.service.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def stored(self, url):
        """The stored conversation of url, or None."""
        status, answer = request("GET", "/recents?limit=100")
        self.assertEqual(status, 200)
        found = [result for result in answer["results"] if result["url"] == url]
        self.assertLessEqual(len(found), 1, "a second copy of " + url)
        return found[0] if found else None

    def wait_stored(self, url, content):
        WebDriverWait(self.driver, WAIT_SECONDS, poll_frequency=0.5).until(
            lambda _: (self.stored(url) or {}).get("content") == content,
            f"{url} not stored with {content!r}; stored: {self.stored(url)}")
        return self.stored(url)

    def ingest_requests(self):
        return self.driver.execute_script(
            "return window.__gmRequests.filter(r => r.url.endsWith('/ingest')).length")

    def shadow_query(self, selector):
        return self.driver.execute_script(
            "const host = document.getElementById('ostrivane-root');"
            "return host ? host.shadowRoot.querySelector(arguments[0]) : null;", selector)

    def test_1_captures_each_platform_and_updates_it_when_a_turn_is_added(self):
        cases = [
            (CHATGPT_URL + "?model=gpt-4o#top", CHATGPT_URL, "ChatGPT", "Trip to Lisbon",
             "User: Which tram goes to the castle?\n\nAssistant: Tram 28 passes close to it.\n\n"
             "Get off at Miradouro de Santa Luzia."),
            ("https://claude.ai/chat/0f8e7d6c-5b4a-4392-8170-000000000002", CLAUDE_URL, "Claude", "Rust lifetimes",
             "User: Why does the borrow checker reject this?\n\nAssistant: The reference outlives its owner."),
            ("https://gemini.google.com/u/1/app/9f8e7d6c5b4a0003?hl=en", GEMINI_URL, "Gemini",
             "Sourdough hydration",
             "User: What hydration suits a sourdough loaf?\n\n"
             "Assistant: Start around 70 percent and raise it as your handling improves."),
        ]
        for address, url, platform, title, content in cases:
            with self.subTest(platform=platform):
                self.driver.get(address)
                stored = self.wait_stored(url, content)
                self.assertEqual((stored["platform"], stored["title"]), (platform, title))
                first_id_count = self.ingest_requests()
                self.driver.execute_script("addTurn('user', 'And in winter?');")
                self.driver.execute_script("addTurn('assistant', 'Shorter hours.');")
                self.wait_stored(url, content + "\n\nUser: And in winter?\n\nAssistant: Shorter hours.")
                # A change of the page that leaves the conversation as it is sends nothing.
                sent = self.ingest_requests()
                self.assertGreater(sent, first_id_count)
                self.driver.execute_script("document.body.appendChild(document.createElement('div'));")
                time.sleep(4)
                self.assertEqual(self.ingest_requests(), sent)

    def test_2_an_old_host_and_a_custom_assistant_prefix_name_the_same_conversation(self):
        self.driver.get("https://chat.openai.com/g/g-abc-travel-guide/c/6761aaaa-0000-4000-8000-000000000001")
        self.driver.execute_script("addTurn('user', 'Thanks!');")
        WebDriverWait(self.driver, WAIT_SECONDS, poll_frequency=0.5).until(
            lambda _: (self.stored(CHATGPT_URL) or {}).get("content", "").endswith("User: Thanks!"))

    def test_3_suggests_related_conversations_while_typing_and_never_edits_the_prompt(self):
        for title, text in (("Baking sourdough at home", "User: How long should sourdough proof?\n\n"
                                                          "Assistant: Four to six hours at room temperature."),
                            ("Tax return deadline", "User: When is the tax return due?\n\nAssistant: In July.")):
            request("POST", "/ingest", {"platform": "Claude", "title": title, "content": text,
                                        "url": "https://claude.ai/chat/" + hashlib.md5(title.encode()).hexdigest()})
        self.driver.get(CHATGPT_URL)
        box = self.driver.find_element(By.ID, "prompt-textarea")
        box.click()
        box.send_keys("sour")
        time.sleep(1.5)
        self.assertIsNone(self.shadow_query(".panel"))
        self.assertEqual(self.driver.execute_script(
            "return window.__gmRequests.filter(r => r.url.endsWith('/suggest')).length"), 0)
        box.send_keys("dough proofing time")
        WebDriverWait(self.driver, WAIT_SECONDS, poll_frequency=0.3).until(
            lambda _: self.shadow_query(".panel li"), "no suggestion panel")
        titles = self.driver.execute_script(
            "return Array.from(document.getElementById('ostrivane-root').shadowRoot"
            ".querySelectorAll('.panel li a')).map(a => [a.textContent, a.href, a.target]);")
        self.assertEqual(titles[0][0], "Baking sourdough at home")
        self.assertTrue(titles[0][1].startswith("https://claude.ai/chat/"))
        self.assertEqual(titles[0][2], "_blank")
        self.assertNotIn(CHATGPT_URL, [href for _, href, _ in titles])  # not the conversation itself
        self.assertEqual(box.text, "sourdough proofing time")
        self.driver.save_screenshot(os.path.join(os.environ.get("OSTRIVANE_SCREENSHOT_DIR", "."),
                                                 "userscript_panel.png"))
        self.shadow_query(".panel .close").click()
        self.assertIsNone(self.shadow_query(".panel"))
        self.assertEqual(box.text, "sourdough proofing time")

    def test_4_shows_a_notice_while_the_service_is_down_and_stores_once_it_is_back(self):
        self.driver.get(CLAUDE_URL)
        content = "User: Why does the borrow checker reject this?\n\nAssistant: The reference outlives its owner."
        self.wait_stored(CLAUDE_URL, content)
        self.service.pause()
        try:
            self.driver.execute_script("addTurn('user', 'What about async code?');")
            WebDriverWait(self.driver, WAIT_SECONDS, poll_frequency=0.3).until(
                lambda _: self.shadow_query(".notice"), "no notice while the service is down")
            notice = self.driver.execute_script(
                "return document.getElementById('ostrivane-root').shadowRoot.querySelector('.notice').textContent")
            self.assertIn("could not save", notice)
        finally:
            self.service.start()
        WebDriverWait(self.driver, WAIT_SECONDS, poll_frequency=0.5).until(
            lambda _: (self.stored(CLAUDE_URL) or {}).get("content", "").endswith("User: What about async code?"),
            "not stored after the service came back")
        WebDriverWait(self.driver, 10, poll_frequency=0.3).until(
            lambda _: self.shadow_query(".notice") is None, "the notice stayed")

    def test_5_without_a_userscript_manager_it_falls_back_to_a_plain_fetch(self):
        self.driver.get(GEMINI_URL + "?nogm=1")
        self.assertIsNone(self.driver.execute_script("return window.GM_xmlhttpRequest || null"))
        self.driver.execute_script("addTurn('user', 'Sent without the manager');")
        WebDriverWait(self.driver, WAIT_SECONDS, poll_frequency=0.5).until(
            lambda _: (self.stored(GEMINI_URL) or {}).get("content", "").endswith("User: Sent without the manager"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
