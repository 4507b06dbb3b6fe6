"""The capture script in headless Chromium against the real service.

Fixture pages that copy the structure of each platform's chat page are served over HTTPS under the
platforms' real host names: Chromium's host resolver maps those names to a local server whose test
certificate it accepts by its key. The script goes in through the DevTools protocol into every tab,
after a small shim of the userscript manager's functions (no manager is packaged here).
GM_xmlhttpRequest logs each request for the tests and has the page server send it on to the service
as a manager sends it from its background page: without an Origin, or with a browser extension's
where a test asks for one, never the page's. The storage functions keep their values in the page
server, where every tab of every platform reads them. A page opened with `nogm` in its query gets
no shim, so the script takes its fallback, a fetch from the page, which carries the page's origin:
the shim records those calls, and Chromium's network log what went over the wire. A fixture page
under a host that is no chat platform (notes.example), with a copy of the script that lists that
host, meets the service's refusal of an origin it does not admit.

Environment: OSTRIVANE_BINARY (the service), OSTRIVANE_SCREENSHOT_DIR (where the panel's
screenshot goes; the working directory when unset).
"""
import base64
import hashlib
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from support.service import PORT, Service, request as raw_request, request_json as request

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENTS = os.path.dirname(HERE)
SCRIPT_PATH = os.path.join(CLIENTS, "userscript", "ostrivane.user.js")
# A host that is no chat platform, whose page the service refuses unless the user admits its origin.
NOT_A_PLATFORM = "notes.example"
PAGES = {"chatgpt.com": "chatgpt.html", "chat.openai.com": "chatgpt.html", "claude.ai": "claude.html",
         "gemini.google.com": "gemini.html", NOT_A_PLATFORM: "chatgpt.html"}
# The Origin of a userscript manager's requests where they carry one: its extension's, here
# Tampermonkey's id in the Chrome Web Store.
EXTENSION_ORIGIN = "chrome-extension://dhdgffkkebhmkfjojejmpbldmpobfkfo"
WAIT_SECONDS = 60
SERVICE = "http://127.0.0.1:%d" % PORT

CHATGPT_URL = "https://chatgpt.com/c/6761aaaa-0000-4000-8000-000000000001"
CLAUDE_URL = "https://claude.ai/chat/0f8e7d6c-5b4a-4392-8170-000000000002"
GEMINI_URL = "https://gemini.google.com/app/9f8e7d6c5b4a0003"
# What each fixture page holds as it is served.
CHATGPT_CONTENT = ("User: Which tram goes to the castle?\n\nAssistant: Tram 28 passes close to it.\n\n"
                   "Get off at Miradouro de Santa Luzia.")
CLAUDE_CONTENT = "User: Why does the borrow checker reject this?\n\nAssistant: The reference outlives its owner."
GEMINI_CONTENT = ("User: What hydration suits a sourdough loaf?\n\n"
                  "Assistant: Start around 70 percent and raise it as your handling improves.")

UNRELATED_PROMPT = "How do I replace the brake pads on a mountain bike?"

SHIM = r"""
if (!location.search.includes('nogm')) {
  window.__gmRequests = [];
  // The manager's request leaves from its background page, not from this one: the page server
  // forwards it to the service (see PageServer) and hands back the answer, or what went wrong.
  window.GM_xmlhttpRequest = function (details) {
    const logged = {method: details.method, url: details.url, data: details.data, status: null};
    window.__gmRequests.push(logged);
    const failed = (handler) => {
      logged.status = 0;
      handler && handler({});
    };
    const xhr = new XMLHttpRequest();
    xhr.open('POST', location.origin + '/__gm_xhr');
    xhr.onload = () => {
      const answer = xhr.status === 200 ? JSON.parse(xhr.responseText) : {failure: 'error'};
      if (answer.failure) return failed(answer.failure === 'timeout' ? details.ontimeout : details.onerror);
      logged.status = answer.status;
      details.onload && details.onload({status: answer.status, responseText: answer.responseText});
    };
    xhr.onerror = () => failed(details.onerror);
    xhr.send(JSON.stringify({method: details.method, url: details.url, headers: details.headers || {},
                             data: details.data, timeout: details.timeout || 0}));
  };
  // The manager's storage, one for every tab of every platform, as a manager keeps it: the page
  // server holds the values, at /__gm of each host. A tab reads them afresh at each call and writes
  // them through at once. While a tab is being closed it may no longer make synchronous requests:
  // it then reads its last copy and writes with a beacon, which outlives the page as a write to the
  // manager's background page would.
  const gmStore = location.origin + '/__gm';
  let gmValues = {};
  const gmRead = () => {
    try {
      const xhr = new XMLHttpRequest();
      xhr.open('GET', gmStore, false);
      xhr.send();
      gmValues = JSON.parse(xhr.responseText);
    } catch (e) {
      // the tab is closing: its last copy
    }
    return gmValues;
  };
  const gmWrite = (change) => {
    const data = JSON.stringify(change);
    try {
      const xhr = new XMLHttpRequest();
      xhr.open('POST', gmStore, false);
      xhr.send(data);
    } catch (e) {
      navigator.sendBeacon(gmStore, data);
    }
  };
  window.GM_getValue = (key, fallback) => key in gmRead() ? gmValues[key] : fallback;
  window.GM_setValue = (key, value) => { gmValues[key] = value; gmWrite({key: key, value: value}); };
  window.GM_deleteValue = (key) => { delete gmValues[key]; gmWrite({key: key}); };
  window.GM_listValues = () => Object.keys(gmRead());
} else {
  window.__fetches = [];
  const pageFetch = window.fetch;
  window.fetch = function (resource, options) {
    window.__fetches.push({url: String(resource), keepalive: Boolean(options && options.keepalive),
                           body: String(options && options.body)});
    return pageFetch.apply(this, arguments);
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


def platform_table(script):
    """The script's copy of platforms.json: (where its text starts in script, where it ends, the
    table)."""
    start = script.index("const PLATFORM_TABLE = ") + len("const PLATFORM_TABLE = ")
    end = script.index("// END platforms.json")
    return start, end, json.loads(script[start:end].strip().rstrip(";"))


def with_host(script, platform, host):
    """script, its platform table listing host as one of platform's, as a user who adds a host to
    the script would have it."""
    start, end, table = platform_table(script)
    next(rule for rule in table["platforms"] if rule["name"] == platform)["hosts"].append(host)
    return script[:start] + json.dumps(table) + ";\n  " + script[end:]


def match_pattern_covers(pattern, url):
    """Whether a userscript @match pattern (scheme://host/path with * wildcards) covers url."""
    regex = "^" + re.escape(pattern).replace(r"\*", ".*") + "$"
    return re.match(regex, url) is not None


class PageServer:
    """Serves the fixture page of each host by the Host the browser asks for, over HTTPS, and at
    every host what the shim needs of the userscript manager's background page:

    - at /__gm, the manager's storage (GET: every value as a JSON object; POST {"key", "value"}:
      sets it, {"key"}: deletes it);
    - at /__gm_xhr, its requests (POST {"method", "url", "headers", "data", "timeout"}, the
      timeout in milliseconds, 0 for the script's REQUEST_TIMEOUT_MS): sent on to the service
      from here, as a manager sends them, without the page's Origin; with `forward_origin`
      instead when it is set. Answered {"status", "responseText"}, or {"failure": "timeout" or
      "error"} when the service did not answer in time or could not be reached. A URL other than
      the service's (http://127.0.0.1 or http://localhost, its port) is refused with 403, as a
      manager refuses a host the script may not @connect to.

    Each request sent on is listed in `forwarded` as {"path", "origin", "data", "status"}, the
    status None when it got no answer."""

    def __init__(self, directory, request_timeout_ms):
        self.directory = directory
        self.gm_values = {}
        self.gm_lock = threading.Lock()
        self.forward_origin = None
        self.forwarded = []
        server = self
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
            def answer(handler, body, content_type):
                handler.send_response(200)
                handler.send_header("Content-Type", content_type)
                handler.send_header("Content-Length", str(len(body)))
                handler.end_headers()
                handler.wfile.write(body)

            def do_POST(handler):
                body = json.loads(handler.rfile.read(int(handler.headers["Content-Length"])))
                if handler.path == "/__gm_xhr":
                    handler.forward(body)
                elif handler.path == "/__gm":
                    handler.store(body)
                else:
                    handler.send_error(404)

            def forward(handler, details):
                target = urllib.parse.urlsplit(details["url"])
                if (target.scheme, target.hostname, target.port) not in (
                        ("http", "127.0.0.1", PORT), ("http", "localhost", PORT)):
                    handler.send_error(403)
                    return
                headers = dict(details["headers"])
                if server.forward_origin:
                    headers["Origin"] = server.forward_origin
                sent = {"path": target.path, "origin": server.forward_origin, "data": details.get("data"),
                        "status": None}
                with server.gm_lock:
                    server.forwarded.append(sent)
                connection = http.client.HTTPConnection(
                    target.hostname, target.port, timeout=(details["timeout"] or request_timeout_ms) / 1000)
                path = target.path + ("?" + target.query if target.query else "")
                try:
                    connection.request(details["method"], path, headers=headers,
                                       body=None if sent["data"] is None else sent["data"].encode())
                    response = connection.getresponse()
                    answer = {"status": response.status, "responseText": response.read().decode()}
                    sent["status"] = response.status
                except TimeoutError:
                    answer = {"failure": "timeout"}
                except OSError:
                    answer = {"failure": "error"}
                finally:
                    connection.close()
                handler.answer(json.dumps(answer).encode(), "application/json")

            def store(handler, change):
                with server.gm_lock:
                    if "value" in change:
                        server.gm_values[change["key"]] = change["value"]
                    else:
                        server.gm_values.pop(change["key"], None)
                handler.answer(b"{}", "application/json")

            def do_GET(handler):
                if handler.path == "/__gm":
                    handler.answer(json.dumps(server.gm_snapshot()).encode(), "application/json")
                    return
                page = PAGES.get(handler.headers.get("Host", "").split(":")[0])
                if page is None or handler.path.startswith("/favicon"):
                    handler.send_error(404)
                    return
                with open(os.path.join(HERE, "pages", page), "rb") as f:
                    handler.answer(f.read(), "text/html; charset=utf-8")

            def log_message(handler, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def forwarded_ingests(self, url):
        """The requests forwarded to /ingest that carried the conversation of url."""
        with self.gm_lock:
            return [sent for sent in self.forwarded
                    if sent["path"] == "/ingest" and json.loads(sent["data"])["url"] == url]

    def gm_snapshot(self):
        with self.gm_lock:
            return dict(self.gm_values)

    def gm_clear(self):
        with self.gm_lock:
            self.gm_values.clear()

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
        for grant in ("GM_xmlhttpRequest", "GM_getValue", "GM_setValue", "GM_deleteValue", "GM_listValues"):
            self.assertIn(("grant", grant), entries)

    def test_the_script_carries_the_importers_platform_table(self):
        with open(SCRIPT_PATH) as f:
            _, _, copy = platform_table(f.read())
        with open(os.path.join(CLIENTS, "platforms.json")) as f:
            self.assertEqual(copy, json.load(f))


class ServedByTheService(unittest.TestCase):
    """GET /ostrivane.user.js of a service on a port other than 8000: the script as written, the
    service's address in it being the one it listens on."""

    OTHER_PORT = 8123

    def test_the_script_names_the_port_it_was_served_from(self):
        with Service(args=["--port", str(self.OTHER_PORT)], port=self.OTHER_PORT):
            served = raw_request("GET", "/ostrivane.user.js", port=self.OTHER_PORT)
            foreign = raw_request("GET", "/ostrivane.user.js", port=self.OTHER_PORT,
                                  headers={"Host": "127.0.0.1:%d" % self.OTHER_PORT,
                                           "Origin": "https://notes.example"})
        self.assertEqual(served.status, 200)
        self.assertRegex(served.headers["content-type"], r"^(text|application)/javascript\b")
        script = served.body.decode("utf-8")
        here = "http://127.0.0.1:%d" % self.OTHER_PORT
        entries = metadata(script)
        self.assertIn(("updateURL", here + "/ostrivane.user.js"), entries)
        self.assertIn(("downloadURL", here + "/ostrivane.user.js"), entries)
        self.assertIn(("name", "Ostrivane capture"), entries)
        self.assertIn("const SERVICE = '%s';" % here, script)
        self.assertNotIn("127.0.0.1:8000", script)
        with open(SCRIPT_PATH) as f:
            self.assertEqual(script, f.read().replace("127.0.0.1:8000", "127.0.0.1:%d" % self.OTHER_PORT))
        self.assertEqual(foreign.status, 403)


class InTheBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="ostrivane-browser-")
        with open(SCRIPT_PATH) as f:
            cls.script = f.read()
        cls.service = Service(os.environ["OSTRIVANE_BINARY"])
        cls.pages = PageServer(cls.scratch, int(re.search(r"REQUEST_TIMEOUT_MS = (\d+);", cls.script).group(1)))
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,800",
                         "--user-data-dir=" + os.path.join(cls.scratch, "profile"),
                         "--host-resolver-rules=" + ",".join(
                             f"MAP {host}:443 127.0.0.1:{cls.pages.port}" for host in PAGES),
                         "--ignore-certificate-errors-spki-list=" + cls.pages.spki):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
        options.add_experimental_option("perfLoggingPrefs", {"enableNetwork": True, "enablePage": False})
        cls.driver = webdriver.Chrome(options=options, service=DriverService("/usr/bin/chromedriver"))
        cls.source = SHIM + cls.script
        cls.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": cls.source})
        cls.main_tab = cls.driver.current_window_handle
        cls.page_requests = {}  # Chromium's request id -> what page_ingests() has read of it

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

    def wait(self, condition, message):
        return WebDriverWait(self.driver, WAIT_SECONDS, poll_frequency=0.3).until(lambda _: condition(), message)

    def notice(self):
        return self.driver.execute_script(
            "const host = document.getElementById('ostrivane-root');"
            "const notice = host && host.shadowRoot.querySelector('.notice');"
            "return notice ? notice.textContent : null;")

    def gm_holds(self, text):
        """Whether a value in the manager's storage holds text."""
        return any(text in json.dumps(value, ensure_ascii=False) for value in self.pages.gm_snapshot().values())

    def page_keeps(self, text):
        """Whether a value in the current page's localStorage holds text."""
        return self.driver.execute_script(
            "return Object.values(localStorage).some(value => value.includes(arguments[0]))", text)

    def page_ingests(self):
        """The (Origin, status) of every /ingest that a page of any tab sent to the service itself
        rather than through the manager, in the order sent; the status None until it is answered.
        Read from Chromium's log of the network, which holds what went over the wire."""
        while entries := self.driver.get_log("performance"):  # chromedriver hands it out in batches
            for entry in entries:
                event = json.loads(entry["message"])["message"]
                params = event["params"]
                sent = self.page_requests.setdefault(params.get("requestId"), {})
                if event["method"] == "Network.requestWillBeSent":
                    sent["url"] = params["request"]["url"]
                elif event["method"] == "Network.requestWillBeSentExtraInfo":
                    sent["origin"] = params["headers"].get("Origin")
                elif event["method"] == "Network.responseReceivedExtraInfo":
                    sent["status"] = params["statusCode"]
        return [(sent.get("origin"), sent.get("status")) for sent in self.page_requests.values()
                if sent.get("url") == SERVICE + "/ingest"]

    def open_tab(self, address, source=None):
        """Opens address in a new tab, the script loaded as in every tab (or source instead);
        returns the tab's handle."""
        self.driver.switch_to.new_window("tab")
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": source or self.source})
        self.driver.get(address)
        return self.driver.current_window_handle

    def close_tab(self, handle):
        self.driver.switch_to.window(handle)
        self.driver.close()
        self.driver.switch_to.window(self.main_tab)

    def stored_by(self, handle):
        """The URLs of the conversations the tab had stored, in the order it sent them."""
        self.driver.switch_to.window(handle)
        return [json.loads(data)["url"] for data in self.driver.execute_script(
            "return window.__gmRequests.filter(r => r.url.endsWith('/ingest') && r.status === 200)"
            ".map(r => r.data)")]

    def test_1_captures_each_platform_and_updates_it_when_a_turn_is_added(self):
        # The last column is the Origin the manager's requests carry: none, or the manager's own.
        cases = [
            (CHATGPT_URL + "?model=gpt-4o#top", CHATGPT_URL, "ChatGPT", "Trip to Lisbon", CHATGPT_CONTENT, None),
            ("https://claude.ai/chat/0f8e7d6c-5b4a-4392-8170-000000000002", CLAUDE_URL, "Claude", "Rust lifetimes",
             CLAUDE_CONTENT, EXTENSION_ORIGIN),
            ("https://gemini.google.com/u/1/app/9f8e7d6c5b4a0003?hl=en", GEMINI_URL, "Gemini",
             "Sourdough hydration", GEMINI_CONTENT, None),
        ]
        self.addCleanup(setattr, self.pages, "forward_origin", None)
        for address, url, platform, title, content, origin in cases:
            with self.subTest(platform=platform):
                self.pages.forward_origin = origin
                self.driver.get(address)
                stored = self.wait_stored(url, content)
                self.assertEqual((stored["platform"], stored["title"]), (platform, title))
                self.assertIn((origin, 200), [(sent["origin"], sent["status"])
                                              for sent in self.pages.forwarded_ingests(url)])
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

        # A prompt unrelated to every stored conversation is answered, but shows no panel.
        self.driver.get(CHATGPT_URL)
        box = self.driver.find_element(By.ID, "prompt-textarea")
        box.click()
        box.send_keys(UNRELATED_PROMPT)
        self.wait(lambda: self.driver.execute_script(
            "return window.__gmRequests.some(r => r.url.endsWith('/suggest') && r.status === 200"
            " && JSON.parse(r.data).text === arguments[0])", UNRELATED_PROMPT),
            "the unrelated prompt was never answered")
        self.assertIsNone(self.shadow_query(".panel"))

    def test_4_shows_a_notice_while_the_service_is_down_and_stores_once_it_is_back(self):
        self.driver.get(CLAUDE_URL)
        # The capture on load is answered. Its turns are all among the stored ones (test 1 added
        # two after them), so the stored conversation keeps them all.
        handle = self.driver.current_window_handle
        self.wait(lambda: CLAUDE_URL in self.stored_by(handle), "the capture on load was not answered")
        self.assertTrue(self.stored(CLAUDE_URL)["content"].startswith(CLAUDE_CONTENT))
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

    def test_5_without_a_manager_a_plain_fetch_goes_from_the_page_which_only_a_platform_may_send(self):
        self.driver.get(GEMINI_URL + "?nogm=1")
        self.assertIsNone(self.driver.execute_script("return window.GM_xmlhttpRequest || null"))
        self.driver.execute_script("addTurn('user', 'Sent without the manager');")
        WebDriverWait(self.driver, WAIT_SECONDS, poll_frequency=0.5).until(
            lambda _: (self.stored(GEMINI_URL) or {}).get("content", "").endswith("User: Sent without the manager"))
        self.assertIn(("https://gemini.google.com", 200), self.page_ingests())
        # The page of a host that is no chat platform, where the user had the script run: the service
        # refuses its origin (403, naming no origin it allows, so the page sees only a failed fetch),
        # and the script keeps the capture for a later try, as it would for any failure, and says so.
        url = "https://chatgpt.com/c/6761aaaa-0000-4000-8000-000000000005"
        self.driver.get("about:blank")
        tab = self.open_tab(f"https://{NOT_A_PLATFORM}/c/6761aaaa-0000-4000-8000-000000000005?nogm=1",
                            SHIM + with_host(self.script, "ChatGPT", NOT_A_PLATFORM))
        self.wait(lambda: (f"https://{NOT_A_PLATFORM}", 403) in self.page_ingests(), "not refused")
        self.wait(lambda: "could not save 1 conversation yet" in (self.notice() or ""), "no notice")
        self.assertTrue(self.page_keeps(url))
        self.assertIsNone(self.stored(url))
        self.close_tab(tab)

    def test_6_a_capture_made_while_the_service_is_down_outlives_its_tab(self):
        # The tab that captures, then the tab opened once it is closed, of its platform or another.
        cases = [("https://chatgpt.com/c/6761aaaa-0000-4000-8000-000000000006", "https://chatgpt.com/"),
                 ("https://chatgpt.com/c/6761aaaa-0000-4000-8000-000000000007", "https://claude.ai/new")]
        self.driver.get("about:blank")
        self.pages.gm_clear()
        for url, later in cases:
            with self.subTest(later=later):
                turn = "Which museums open on Mondays? (asked before opening " + later + ")"
                self.service.pause()
                try:
                    tab = self.open_tab(url)
                    self.driver.execute_script("addTurn('user', arguments[0]);", turn)
                    self.wait(lambda: self.gm_holds(turn), "the capture was not kept")
                    self.wait(lambda: "could not save 1 conversation yet" in (self.notice() or ""),
                              "no notice of the capture not saved")
                    self.close_tab(tab)
                    tab = self.open_tab(later)
                finally:
                    self.service.start()
                self.wait_stored(url, CHATGPT_CONTENT + "\n\nUser: " + turn)
                self.wait(lambda: not self.pages.gm_snapshot(), "the storage still holds the capture")
                self.assertEqual(self.stored_by(tab), [url])
                self.close_tab(tab)

    def test_7_keeps_the_newest_20_captures_which_two_tabs_then_send_once_each_oldest_first(self):
        urls = [f"https://chatgpt.com/c/6761bbbb-0000-4000-8000-{i:012d}" for i in range(21)]
        self.driver.get("about:blank")
        self.pages.gm_clear()
        self.service.pause()
        try:
            first = self.open_tab(urls[0])
            self.wait(lambda: self.gm_holds(urls[0]), "the first capture was not kept")
            for url in urls[1:]:
                self.driver.execute_script("history.pushState(null, '', arguments[0]);", url)
                self.wait(lambda: self.gm_holds(url), url + " was not kept")
            self.wait(lambda: not self.gm_holds(urls[0]), "the oldest capture was kept past the bound")
            self.assertTrue(all(self.gm_holds(url) for url in urls[1:]))
            self.wait(lambda: all(words in (self.notice() or "") for words in (
                "could not save 20 conversations yet", "dropped the oldest 1 conversation")),
                "no notice of the captures kept and dropped")
        finally:
            self.service.start()
        # With the service taking requests but answering none, the second tab comes while the first
        # is sending.
        os.kill(self.service.process.pid, signal.SIGSTOP)
        try:
            self.wait(lambda: self.driver.execute_script(
                "return window.__gmRequests.some(r => r.url.endsWith('/ingest') && r.status === null)"),
                "the first tab sent nothing")
            second = self.open_tab("https://claude.ai/new")
            time.sleep(3)  # a tab looks at the queue every second
        finally:
            os.kill(self.service.process.pid, signal.SIGCONT)
        for url in urls[1:]:
            self.wait_stored(url, CHATGPT_CONTENT)
        self.assertIsNone(self.stored(urls[0]))
        self.wait(lambda: not self.pages.gm_snapshot(), "the storage still holds captures")
        sent = {tab: self.stored_by(tab) for tab in (first, second)}
        self.assertEqual(sorted(sent[first] + sent[second]), urls[1:], "not each capture once")
        for tab, order in sent.items():
            self.assertEqual(order, sorted(order), "not oldest first")
        self.driver.switch_to.window(first)
        self.wait(lambda: "could not save" not in self.notice(), "the notice of captures not saved stayed")
        self.assertIn("dropped the oldest 1 conversation", self.notice())
        self.close_tab(first)
        self.close_tab(second)

    def test_8_without_a_manager_the_platforms_own_pages_keep_and_send_its_captures(self):
        url = "https://gemini.google.com/app/9f8e7d6c5b4a0008"
        turn = "Which museums open on Tuesdays?"
        self.driver.get("about:blank")
        self.service.pause()
        try:
            tab = self.open_tab(url + "?nogm=1")
            self.driver.execute_script("addTurn('user', arguments[0]);", turn)
            self.wait(lambda: self.page_keeps(turn), "the capture was not kept")
            self.close_tab(tab)
            tab = self.open_tab("https://gemini.google.com/?nogm=1")
        finally:
            self.service.start()
        self.wait_stored(url, GEMINI_CONTENT + "\n\nUser: " + turn)
        self.wait(lambda: not self.page_keeps(turn), "localStorage still holds the capture")
        self.close_tab(tab)

    def test_9_the_fetch_fallback_goes_without_keepalive_past_60000_bytes_of_utf8(self):
        sentence = "我们下周去黄山看日出，需要提前订好山顶的酒店，还要带上厚外套和热水。"
        long_turn = (sentence * (30000 // len(sentence) + 1))[:30000]
        # Short in characters as well as in bytes, then short in characters only.
        cases = [("Which trail is the least steep?", True), (long_turn, False)]
        self.driver.get(GEMINI_URL + "?nogm=1")
        for turn, keepalive in cases:
            with self.subTest(characters=len(turn)):
                self.driver.execute_script("addTurn('user', arguments[0]);", turn)
                self.wait(lambda: (self.stored(GEMINI_URL) or {}).get("content", "").endswith(turn),
                          "not stored")
                bodies = self.driver.execute_script(
                    "return window.__fetches.filter(f => f.url.endsWith('/ingest') && f.body.includes(arguments[0]))"
                    ".map(f => [f.body, f.keepalive])", turn)
                self.assertEqual([sent for _, sent in bodies], [keepalive])
                self.assertLess(len(bodies[0][0]), 60000)
                self.assertEqual(len(bodies[0][0].encode()) > 65536, not keepalive)

    def test_10_a_copy_kept_while_an_older_one_is_sent_is_not_lost_when_the_older_is_answered(self):
        url = "https://claude.ai/chat/0f8e7d6c-5b4a-4392-8170-000000000010"
        older, newer = "How do I pin a future?", "With Box::pin or the pin! macro."
        self.driver.get("about:blank")
        self.pages.gm_clear()
        tab = self.open_tab(url)
        self.wait_stored(url, CLAUDE_CONTENT)
        os.kill(self.service.process.pid, signal.SIGSTOP)  # takes requests, answers none until SIGCONT
        try:
            self.driver.execute_script("addTurn('user', arguments[0]);", older)
            self.wait(lambda: self.driver.execute_script(
                "return window.__gmRequests.some(r => r.url.endsWith('/ingest') && r.status === null"
                " && r.data.includes(arguments[0]))", older), "the older copy was not sent")
            self.driver.execute_script("addTurn('assistant', arguments[0]);", newer)
            self.wait(lambda: self.gm_holds(newer), "the newer copy was not kept")
        finally:
            os.kill(self.service.process.pid, signal.SIGCONT)
        self.wait_stored(url, CLAUDE_CONTENT + "\n\nUser: " + older + "\n\nAssistant: " + newer)
        self.wait(lambda: not self.pages.gm_snapshot(), "the storage still holds the capture")
        self.close_tab(tab)


if __name__ == "__main__":
    unittest.main(verbosity=2)
