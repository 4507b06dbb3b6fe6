"""Who may call the real binary, seen from headless Chromium: a page of another site can neither
read nor write the memory, a chat platform's page can, a name of another site made to resolve to
127.0.0.1 (DNS rebinding) is refused, and a conversation deleted from the page at /app leaves
nothing in the browser's disk cache.

Pages of other sites are served by a local server under names that Chromium's host resolver maps
to it: http://foreign.test and, over HTTPS with a throwaway certificate, https://chatgpt.com.
Run by ctest in a private network namespace (the service binds port 8000).
"""
import http.server
import pathlib
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

from support import browser  # noqa: E402
from support.service import PORT, Service, request  # noqa: E402

SERVICE = "http://127.0.0.1:%d" % PORT
WAIT_SECONDS = 20
PLANTED = "a conversation planted by another site"

# Calls the service from the page and hands back, for each call, the status and body it could
# read, or the error the browser raised.
CALLS = """
const done = arguments[arguments.length - 1];
const service = arguments[0];
const json = {'Content-Type': 'application/json'};
const calls = {
  recents: [service + '/recents?limit=100000', {}],
  search: [service + '/search', {method: 'POST', headers: json, body: '{"query": "conversation"}'}],
  suggest: [service + '/suggest', {method: 'POST', headers: json, body: '{"text": "conversation"}'}],
  ingest: [service + '/ingest', {method: 'POST', headers: json,
           body: JSON.stringify({platform: 'p', content: arguments[1] + ' (json)'})}],
  ingest_without_preflight: [service + '/ingest', {method: 'POST', mode: 'no-cors',
           headers: {'Content-Type': 'text/plain'},
           body: JSON.stringify({platform: 'p', content: arguments[1] + ' (text)'})}],
};
Promise.all(Object.entries(calls).map(([name, [url, init]]) =>
  fetch(url, init)
    .then(async r => [name, {status: r.status, type: r.type, body: await r.text()}])
    .catch(e => [name, {error: String(e)}])))
  .then(results => done(Object.fromEntries(results)));
"""


class PageServer:
    """Serves an empty page at every path, over HTTP and over HTTPS, on two ports of 127.0.0.1."""

    def __init__(self, directory):
        key, cert = str(directory / "key.pem"), str(directory / "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=chatgpt.com", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(handler):
                body = b"<!doctype html><title>a page</title>"
                handler.send_response(200)
                handler.send_header("Content-Type", "text/html")
                handler.send_header("Content-Length", str(len(body)))
                handler.end_headers()
                handler.wfile.write(body)

            def log_message(handler, *args):
                pass

        self.plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.secure = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.secure.socket = context.wrap_socket(self.secure.socket, server_side=True)
        for server in (self.plain, self.secure):
            threading.Thread(target=server.serve_forever, daemon=True).start()

    def resolver_rules(self):
        return ("MAP foreign.test:80 127.0.0.1:%d, MAP chatgpt.com:443 127.0.0.1:%d, "
                "MAP rebind.test 127.0.0.1" % (self.plain.server_address[1],
                                               self.secure.server_address[1]))

    def stop(self):
        for server in (self.plain, self.secure):
            server.shutdown()
            server.server_close()


class BrowserAccessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = pathlib.Path(tempfile.mkdtemp(prefix="ostrivane_access."))
        cls.service = Service()
        cls.pages = PageServer(cls.scratch)
        cls.driver = browser.chromium(arguments=(
            "--host-resolver-rules=" + cls.pages.resolver_rules(), "--ignore-certificate-errors"))
        cls.service.ingest("chatgpt", "User: a conversation worth keeping\n\nAssistant: indeed",
                           "Kept", "https://chatgpt.com/c/kept")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.pages.stop()
        cls.service.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def stored_contents(self):
        return [r["content"] for r in request("GET", "/recents?limit=1000").json()["results"]]

    def test_a_page_of_another_site_can_neither_read_nor_write(self):
        self.driver.get("http://foreign.test/")
        results = self.driver.execute_async_script(CALLS, SERVICE, PLANTED)
        for name in ("recents", "search", "suggest", "ingest"):
            self.assertIn("error", results[name], name)  # nothing it could read, not even a status
        self.assertEqual(results["ingest_without_preflight"]["type"], "opaque")
        self.assertFalse([c for c in self.stored_contents() if PLANTED in c])

    def test_a_chat_platforms_page_reads_and_writes(self):
        self.driver.get("https://chatgpt.com/")
        results = self.driver.execute_async_script(CALLS, SERVICE, "captured on the platform")
        for name in ("recents", "search", "suggest", "ingest"):
            self.assertEqual(results[name].get("status"), 200, (name, results[name]))
        self.assertIn("a conversation worth keeping", results["recents"]["body"])
        self.assertIn("a conversation worth keeping", results["search"]["body"])
        self.assertIn("captured on the platform (json)", self.stored_contents())

    def test_a_name_rebound_to_this_machine_is_refused(self):
        for path in ("/recents?limit=100000", "/", "/app", "/chats"):
            self.driver.get("http://rebind.test:%d%s" % (PORT, path))
            text = self.driver.find_element(By.TAG_NAME, "body").text
            self.assertIn('"detail"', text, path)
            self.assertNotIn("worth keeping", text, path)
        status = self.driver.execute_async_script(
            "fetch('/recents').then(r => arguments[0](r.status))")
        self.assertEqual(status, 403)

    def test_a_deleted_conversation_leaves_nothing_in_the_browser_cache(self):
        title, url = "Zanzibar ferry timetable", "https://chatgpt.com/c/zanzibar-ferry"
        content = ("User: When does the Zanzibar ferry leave Dar es Salaam?\n\n"
                   "Assistant: The quokkafast ferry leaves at seven and at half past nine.")
        self.service.ingest("chatgpt", content, title, url)
        for i in range(20):  # a page of newer ones, so that the conversation is on page 2
            self.service.ingest("claude", "User: filler %d\n\nAssistant: noted" % i, "Filler %d" % i)
        cache = self.scratch / "cache"
        driver = browser.chromium(arguments=("--disk-cache-dir=" + str(cache),))
        wait = WebDriverWait(driver, WAIT_SECONDS)

        def titles():
            return driver.execute_script(
                "return Array.from(document.querySelectorAll('.card .card-title'), e => e.textContent)")

        try:
            # The user pages past it, comes back, finds it by a search, opens it and deletes it.
            driver.get("http://localhost:%d/app" % PORT)
            wait.until(lambda d: "Filler 19" in titles(), "no list")
            driver.find_element(By.ID, "older").click()
            wait.until(lambda d: title in titles(), "not on page 2")
            driver.find_element(By.ID, "newer").click()
            wait.until(lambda d: title not in titles() and "Filler 19" in titles(), "no page 1")
            driver.find_element(By.ID, "query").send_keys("Zanzibar ferry\n")
            wait.until(lambda d: titles()[:1] == [title], "not found by search")
            driver.find_element(By.CSS_SELECTOR, ".card").click()
            wait.until(lambda d: d.find_element(By.ID, "detail-title").text == title, "not opened")
            driver.find_element(By.ID, "delete").click()
            wait.until(lambda d: d.find_element(By.ID, "confirm").is_displayed(), "no confirmation")
            driver.find_element(By.ID, "confirm-delete").click()
            wait.until(lambda d: "Deleted" in d.find_element(By.ID, "toast").text, "not deleted")
        finally:
            driver.quit()  # the cache is on disk once the browser has ended
        self.assertEqual(request("GET", "/recents?limit=1000").body.find(b"quokkafast"), -1)
        leftovers = {}
        for path in cache.rglob("*"):
            if path.is_file():
                data = path.read_bytes()
                for needle in (title, url, "quokkafast", "Zanzibar"):
                    if needle.encode() in data:
                        leftovers.setdefault(needle, []).append(str(path))
        self.assertTrue(cache.exists(), "Chromium wrote no cache folder")
        self.assertEqual(leftovers, {})


if __name__ == "__main__":
    unittest.main(verbosity=2)
