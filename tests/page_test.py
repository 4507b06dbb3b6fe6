"""The web page at GET /app in headless Chromium, against the real binary.

Run by ctest in a private network namespace (the service binds port 8000). Screenshots at
phone and desktop widths go to $OSTRIVANE_SCREENSHOTS (default: a folder beside this run's
store) for a person to look at.
"""
import os
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

from support import browser  # noqa: E402
from support.service import Service, request  # noqa: E402

APP = "http://localhost:8000/app"
WAIT_SECONDS = 20

SOURDOUGH = ("User: How long should sourdough bread proof?\n\n"
             "Assistant: Usually 4 to 12 hours at room temperature, depending on the starter.\n\n"
             "User: And in the fridge?\n\n"
             "Assistant: Overnight, 12 to 16 hours, gives a tangier loaf.")
HOSTILE = ("User: hello <script>window.ranScript = true</script>\n\n"
           "Assistant: hi there <img src=x onerror=\"window.ranOnerror = true\">")
PLAIN = "Notes without any markers: the meeting moved to Thursday.\nBring the slides."
PLAIN_TITLE = "Notes without any markers: the meeting moved to Thursday."  # stored untitled
PAGED = 23  # with the three above, two pages of 20


def screenshots(service):
    """The folder for screenshots, made when missing."""
    folder = pathlib.Path(os.environ.get("OSTRIVANE_SCREENSHOTS", service.home / "screenshots"))
    folder.mkdir(parents=True, exist_ok=True)
    return folder


class BrowserTestCase(unittest.TestCase):
    """A class whose setUpClass starts `service`, stopped after its tests, each of which has a
    fresh Chromium."""

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def setUp(self):
        self.driver = browser.chromium()
        self.addCleanup(self.driver.quit)

    def wait(self, condition, message):
        return WebDriverWait(self.driver, WAIT_SECONDS).until(lambda d: condition(), message)


class PageTest(BrowserTestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service()
        cls.ids = {}
        for i in range(PAGED):
            cls.ids["rust %d" % i] = cls.service.ingest(
                "chatgpt", "User: question number %d about the rust borrow checker\n\n"
                "Assistant: answer %d" % (i, i), "Rust question %d" % i)
        cls.ids["sourdough"] = cls.service.ingest(
            "chatgpt", SOURDOUGH, "Sourdough proofing times", "https://chat.example/c/1")
        cls.ids["hostile"] = cls.service.ingest("claude", HOSTILE, "<b>Bold</b> title")
        cls.ids["plain"] = cls.service.ingest("gemini", PLAIN)
        cls.shots = screenshots(cls.service)

    # ---- helpers ----

    def open_app(self):
        self.driver.get(APP)
        self.wait(lambda: self.card_titles() or self.visible("notice"), "the list never loaded")

    def visible(self, element_id):
        return self.driver.find_element(By.ID, element_id).is_displayed()

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def card_titles(self):
        # Read in one step: the list may be replaced between two element lookups.
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll('.card .card-title'),"
            " e => e.textContent)")

    def click_card(self, title):
        # An untitled conversation's card takes its title once the page has read its opening.
        self.wait(lambda: title in self.card_titles(), "no card titled " + title)
        for card in self.driver.find_elements(By.CSS_SELECTOR, ".card"):
            if card.find_element(By.CSS_SELECTOR, ".card-title").text == title:
                card.click()
                self.wait(lambda: self.text("detail-title") == title, "did not open " + title)
                return
        self.fail("no card titled " + title)

    def page_errors(self):
        return [entry["message"] for entry in self.driver.get_log("browser")
                if entry["level"] == "SEVERE" and "favicon.ico" not in entry["message"]]

    def find_on_any_page(self, title):
        while title not in self.card_titles():
            older = self.driver.find_element(By.ID, "older")
            self.assertTrue(older.is_enabled(), title + " is on no page")
            first = self.card_titles()[0]
            older.click()
            self.wait(lambda: self.card_titles() and self.card_titles()[0] != first,
                      "the next page never came")

    # ---- tests ----

    def test_newest_first_in_pages_that_neither_repeat_nor_skip(self):
        self.open_app()
        first = self.card_titles()
        self.wait(lambda: PLAIN_TITLE in self.card_titles(), "the untitled one kept no title")
        first = self.card_titles()
        self.assertEqual(first[:4], [PLAIN_TITLE, "<b>Bold</b> title",
                                     "Sourdough proofing times", "Rust question 22"])
        self.assertEqual(len(first), 20)
        self.assertIn("26 conversations", self.text("list-meta"))
        self.assertIn("1–20 of 26", self.text("page-label"))
        self.assertFalse(self.driver.find_element(By.ID, "newer").is_enabled())

        self.driver.find_element(By.ID, "older").click()
        self.wait(lambda: self.card_titles() and self.card_titles()[0] != first[0], "no page 2")
        second = self.card_titles()
        self.assertEqual(second, ["Rust question %d" % i for i in range(5, -1, -1)])
        self.assertIn("21–26 of 26", self.text("page-label"))
        self.assertFalse(self.driver.find_element(By.ID, "older").is_enabled())

        self.driver.find_element(By.ID, "newer").click()
        self.wait(lambda: self.card_titles() == first, "page 1 did not come back")
        self.assertEqual(self.page_errors(), [])

    def test_suggestions_while_typing_and_results_on_enter(self):
        self.open_app()
        box = self.driver.find_element(By.ID, "query")
        box.send_keys("bread")  # below five characters nothing is suggested
        box.send_keys(" prov")
        self.wait(lambda: self.visible("suggestions"), "no suggestions appeared")
        suggestions = self.driver.find_elements(By.CSS_SELECTOR, "#suggestions .s-title")
        self.assertEqual(suggestions[0].text, "Sourdough proofing times")
        box.send_keys(Keys.ESCAPE)
        self.wait(lambda: not self.visible("suggestions"), "escape left the suggestions open")

        box.send_keys(Keys.ENTER)
        self.wait(lambda: self.text("list-heading") == "Results for “bread prov”", "no results")
        self.wait(lambda: self.text("list-meta").startswith("Best matches first"), "no result cards")
        self.assertEqual(self.card_titles()[0], "Sourdough proofing times")
        # No percentage of cosine: how a result matched is shown in words (DisplayTextTest).
        self.assertNotIn("%", self.text("list"))
        self.assertFalse(self.visible("pager"))

        # Choosing a suggestion by keyboard opens its conversation.
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys("borrow checker")
        self.wait(lambda: self.visible("suggestions"), "no suggestions appeared")
        box.send_keys(Keys.ARROW_DOWN, Keys.ENTER)
        self.wait(lambda: self.visible("detail") and self.text("detail-title").startswith(
            "Rust question"), "the chosen suggestion was not opened")
        box.send_keys(Keys.ESCAPE)

        self.driver.find_element(By.ID, "clear").click()
        self.wait(lambda: self.text("list-heading") == "Newest conversations", "no way back")
        self.assertEqual(self.page_errors(), [])

    def test_a_date_phrase_of_the_query_shows_its_dates(self):
        self.open_app()
        box = self.driver.find_element(By.ID, "query")
        box.send_keys("sourdough proofing today", Keys.ENTER)
        self.wait(lambda: "from “today”" in self.text("list-meta"), "no dates above the results")
        self.assertTrue(self.text("list-meta").startswith("Best matches first"))
        self.assertEqual(self.card_titles()[0], "Sourdough proofing times")
        self.driver.save_screenshot(str(self.shots / "desktop-dates.png"))

    def test_a_conversation_opens_with_its_turns_set_apart(self):
        self.open_app()
        self.click_card("Sourdough proofing times")
        roles = [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, ".turn .role")]
        self.assertEqual(roles, ["USER", "ASSISTANT", "USER", "ASSISTANT"])
        texts = [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, ".turn .turn-text")]
        self.assertEqual(texts[1], "Usually 4 to 12 hours at room temperature, depending on "
                                   "the starter.")
        link = self.driver.find_element(By.ID, "detail-url")
        self.assertEqual(link.get_attribute("href"), "https://chat.example/c/1")

        self.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
        self.wait(lambda: not self.visible("detail"), "escape did not close the conversation")

        self.click_card(PLAIN_TITLE)
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, ".turn"), [])
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, "#turns .plain").text, PLAIN)
        self.assertFalse(self.visible("detail-url"))

    def test_stored_markup_shows_as_text_and_never_runs(self):
        self.open_app()
        self.click_card("<b>Bold</b> title")
        texts = [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, ".turn .turn-text")]
        self.assertEqual(texts, ["hello <script>window.ranScript = true</script>",
                                 "hi there <img src=x onerror=\"window.ranOnerror = true\">"])
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "main img, main script, b"),
                         [])
        ran = self.driver.execute_script(
            "return [window.ranScript === true, window.ranOnerror === true]")
        self.assertEqual(ran, [False, False])
        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text
        self.assertEqual(self.page_errors(), [])

    def test_delete_asks_first_and_then_removes(self):
        doomed = self.service.ingest("chatgpt", "User: my password is hunter2\n\nAssistant: "
                                     "please change it", "Pasted a password")
        self.open_app()
        self.click_card("Pasted a password")
        self.driver.find_element(By.ID, "delete").click()
        self.wait(lambda: self.visible("confirm"), "no confirmation was asked")
        self.assertIn("Pasted a password", self.text("confirm-text"))
        self.driver.find_element(By.ID, "confirm-keep").click()
        self.wait(lambda: not self.visible("confirm"), "keeping did not close the question")
        self.assertEqual(request("GET", "/chats/" + doomed).status, 200)

        self.driver.find_element(By.ID, "delete").click()
        self.wait(lambda: self.visible("confirm"), "no confirmation was asked")
        self.driver.find_element(By.ID, "confirm-delete").click()
        self.wait(lambda: self.visible("toast") and "Deleted" in self.text("toast"), "no toast")
        self.wait(lambda: "Pasted a password" not in self.card_titles(), "the card stayed")
        self.assertFalse(self.visible("detail"))
        self.assertEqual(request("GET", "/chats/" + doomed).status, 404)
        self.assertEqual(self.page_errors(), [])

    def test_a_conversation_deleted_elsewhere_says_what_to_do(self):
        gone = self.service.ingest("chatgpt", "short-lived", "Deleted meanwhile")
        self.open_app()
        self.assertEqual(request("DELETE", "/chats/" + gone).status, 200)
        for card in self.driver.find_elements(By.CSS_SELECTOR, ".card"):
            if "Deleted meanwhile" in card.text:
                card.click()
                break
        self.wait(lambda: self.visible("detail-notice"), "no notice for a missing conversation")
        self.assertIn("no longer stored", self.text("detail-notice"))

    def test_screenshots_at_phone_and_desktop_widths(self):
        for name, size in (("phone", browser.PHONE), ("desktop", browser.DESKTOP)):
            for dark in (False, True):
                driver = browser.chromium(size, dark)
                self.addCleanup(driver.quit)
                self.driver = driver
                tag = name + ("-dark" if dark else "")
                self.open_app()
                width = driver.execute_script("return document.documentElement.scrollWidth")
                self.assertLessEqual(width, size[0], tag + ": the page is wider than the window")
                driver.save_screenshot(str(self.shots / (tag + "-list.png")))
                self.find_on_any_page("Sourdough proofing times")
                self.click_card("Sourdough proofing times")
                driver.save_screenshot(str(self.shots / (tag + "-conversation.png")))
                driver.find_element(By.ID, "delete").click()
                self.wait(lambda: self.visible("confirm"), "no confirmation")
                driver.save_screenshot(str(self.shots / (tag + "-confirm.png")))
                driver.find_element(By.ID, "confirm-keep").click()
                self.assertEqual(self.page_errors(), [])
        print("screenshots in", self.shots, file=sys.stderr)


# Forty turns about other things, then the passage to find: opening the conversation at the
# passage has to scroll. Emoji before it count one code point each and two UTF-16 units.
LIGHTHOUSE_PASSAGE = ("The lighthouse keeper wrote in his logbook that the schooner Maren ran "
                      "aground on the northern reef during the winter storm of 1883.")
LIGHTHOUSE = ("User: 🎉🎂🎈 Planning a birthday party 🥳 for my niece.\n\n" +
              "".join("Assistant: Idea %d: balloons, a cake with candles, games in the garden, and "
                      "a playlist of songs she likes.\n\nUser: Good, what else?\n\n" % i
                      for i in range(20)) +
              "Assistant: A story for the party: " + LIGHTHOUSE_PASSAGE + "\n\n"
              "User: Thanks, that will do.")
HOSTILE_PASSAGE = ("User: How do I show <img src=x onerror=\"window.ranOnerror = true\"> "
                   "as text in my harpsichord tutorial?\n\nAssistant: Escape the angle brackets.")
NOON = 12 * 3600
DATED = [  # platform, title, timestamp (noon UTC, the same day in every time zone up to ±11 h)
    ("chatgpt", "Kayak trip on the fjord", 1623715200 + NOON),   # 2021-06-15
    ("claude", "Kayak paddle sizes", 1678406400 + NOON),         # 2023-03-10
    ("gemini", "Kayak roll practice", 1724112000 + NOON),        # 2024-08-20
]


class SearchPageTest(BrowserTestCase):
    """Searching the page: passages with the query's words marked, filters, and a conversation
    opened at its passage."""

    @classmethod
    def setUpClass(cls):
        cls.service = Service()
        cls.service.ingest("chatgpt", LIGHTHOUSE, "Birthday party ideas")
        cls.service.ingest("claude", HOSTILE_PASSAGE, "Markup in a tutorial")
        for platform, title, timestamp in DATED:
            answer = request("POST", "/ingest", {
                "platform": platform, "title": title, "timestamp": timestamp,
                "content": "User: %s?\n\nAssistant: About kayak %s." % (title, title.lower())})
            assert answer.status == 200, answer.body

    def setUp(self):
        super().setUp()
        self.driver.get(APP)
        self.wait(lambda: self.script("return document.querySelectorAll('.card').length"),
                  "the list never loaded")

    def script(self, source, *arguments):
        return self.driver.execute_script(source, *arguments)

    def search(self, query):
        box = self.driver.find_element(By.ID, "query")
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys(query, Keys.ENTER)
        self.wait(lambda: self.script(
            "return document.getElementById('list-heading').textContent") == "Results for “%s”"
            % query, "no results for " + query)
        self.wait(lambda: self.script("return document.getElementById('list-meta').textContent"
                                      " || !document.getElementById('notice').hidden"),
                  "the search never answered")

    def results(self):
        """The title of each result card and its passage's text and marked words."""
        return self.script(
            "return Array.from(document.querySelectorAll('.card'), card => {"
            "  const quote = card.querySelector('.card-passage');"
            "  return [card.querySelector('.card-title').textContent,"
            "          quote ? quote.textContent : null,"
            "          quote ? Array.from(quote.querySelectorAll('mark'), m => m.textContent) : []];"
            "})")

    def set_filters(self, platform="", since="", until=""):
        self.script(
            "const [platform, since, until] = arguments;"
            "const fields = [['filter-platform', platform], ['filter-from', since],"
            "                ['filter-until', until]];"
            "for (const [id, value] of fields) {"
            "  const field = document.getElementById(id);"
            "  field.value = value;"
            "  field.dispatchEvent(new Event('change'));"
            "}", platform, since, until)

    def passage_in_view(self):
        """The text of the highlighted passage in the open conversation, the role of its turn,
        and whether it lies within the window and the conversation's pane."""
        return self.script(
            "const mark = document.querySelector('#turns mark.passage');"
            "if (!mark) return null;"
            "const box = mark.getBoundingClientRect();"
            "const pane = document.getElementById('detail').getBoundingClientRect();"
            "const turn = mark.closest('.turn');"
            "return [mark.textContent, turn ? turn.querySelector('.role').textContent : null,"
            "        box.top >= Math.max(0, pane.top) && box.bottom <= Math.min(innerHeight,"
            "        pane.bottom)];")

    def test_results_show_their_passage_with_the_words_marked_and_open_at_it(self):
        self.search("lighthouse keeper logbook")
        title, quote, marked = self.results()[0]
        self.assertEqual(title, "Birthday party ideas")
        self.assertIn("schooner Maren", quote)
        self.assertEqual(sorted(set(marked)), ["keeper", "lighthouse", "logbook"])

        self.driver.find_element(By.CSS_SELECTOR, ".card").click()
        self.wait(lambda: self.passage_in_view(), "the conversation opened without its passage")
        text, role, in_view = self.passage_in_view()
        self.assertIn(text, "A story for the party: " + LIGHTHOUSE_PASSAGE)
        self.assertIn("schooner Maren", text)
        self.assertEqual(role, "Assistant")
        self.wait(lambda: self.passage_in_view()[2], "the passage was not scrolled into view")

    def test_filters_narrow_the_results_by_platform_and_dates(self):
        self.search("kayak")
        cases = [  # platform, from, until, the titles expected in order of the store's dates
            ("", "", "", ["Kayak trip on the fjord", "Kayak paddle sizes", "Kayak roll practice"]),
            ("claude", "", "", ["Kayak paddle sizes"]),
            ("", "2023-03-10", "", ["Kayak paddle sizes", "Kayak roll practice"]),
            ("", "", "2023-03-10", ["Kayak trip on the fjord", "Kayak paddle sizes"]),
            ("", "2023-03-11", "2024-08-19", []),
            ("gemini", "2021-01-01", "2024-12-31", ["Kayak roll practice"]),
        ]
        order = [title for _, title, _ in DATED]
        for platform, since, until, titles in cases:
            with self.subTest(platform=platform, since=since, until=until):
                self.script("document.getElementById('list').replaceChildren()")
                self.set_filters(platform, since, until)
                self.wait(lambda: self.script(
                    "return document.querySelectorAll('.card').length"
                    " || !document.getElementById('notice').hidden"), "no answer")
                found = [title for title, _, _ in self.results() if title in order]
                self.assertEqual(sorted(found, key=order.index), titles)
                if not titles:
                    self.assertIn("No conversation matches",
                                  self.driver.find_element(By.ID, "notice").text)

    def test_choosing_a_suggestion_opens_its_conversation_at_the_passage(self):
        box = self.driver.find_element(By.ID, "query")
        box.send_keys("schooner aground on the northern reef")
        self.wait(lambda: self.driver.find_element(By.ID, "suggestions").is_displayed(),
                  "no suggestions appeared")
        first = self.driver.find_element(By.CSS_SELECTOR, "#suggestions li")
        self.assertEqual(first.find_element(By.CSS_SELECTOR, ".s-title").text,
                         "Birthday party ideas")
        first.click()
        self.wait(lambda: self.driver.find_element(By.ID, "detail-title").text ==
                  "Birthday party ideas", "the suggestion did not open its conversation")
        self.wait(lambda: self.passage_in_view() and self.passage_in_view()[2],
                  "the passage was not scrolled into view")
        self.assertIn("northern reef", self.passage_in_view()[0])

    def test_markup_in_a_passage_shows_as_text(self):
        self.search("harpsichord tutorial")
        title, quote, marked = self.results()[0]
        self.assertEqual(title, "Markup in a tutorial")
        self.assertIn('<img src=x onerror="window.ranOnerror = true">', quote)
        self.assertIn("harpsichord", marked)
        self.driver.find_element(By.CSS_SELECTOR, ".card").click()
        self.wait(lambda: self.passage_in_view(), "the conversation opened without its passage")
        self.assertEqual(self.script("return [document.querySelectorAll('main img').length,"
                                     " window.ranOnerror === true]"), [0, False])


CODE = 'def greet(name):\n    return f"<b>{name}</b>"  # says hello'
NOTES = "\n\n".join("Note %d: the depot opens at seven, trains leave from platform %d." % (i, i)
                    for i in range(40))
MARKDOWN = ("User: How do I set up the **project**? <script>window.ranScript = true</script>\n\n"
            "Assistant: ## Setting up\n"
            "Follow these steps, *carefully*:\n\n"
            "1. Install the tools\n"
            "2. Run the build\n"
            "   - with `-j2`\n"
            "   - or without\n\n"
            "```python\n" + CODE + "\n```\n\n"
            "See [the docs](https://example.org/docs) or [this](javascript:window.ranLink=true) "
            "and <img src=x onerror=\"window.ranOnerror = true\">.\n\n" + NOTES)
UNTITLED = ("User:   What   is the boiling point of water at the top of Mount Everest, and why "
            "does it change with altitude so much?\nA second line.\n\nAssistant: About 70 °C.")
UNTITLED_TITLE = ("What is the boiling point of water at the top of Mount Everest, and why does "
                  "it…")

# Markdown and the nodes it becomes, as innerHTML.
RENDERED = [
    ("# Title\nText *em*, _em_ and **strong** __too__",
     "<h3>Title</h3><p>Text <em>em</em>, <em>em</em> and <strong>strong</strong> "
     "<strong>too</strong></p>"),
    ("- a\n- b\n  - c\n\n- d\n1. e",
     "<ul><li>a</li><li>b<ul><li>c</li></ul></li><li>d</li></ul><ol><li>e</li></ol>"),
    ("3. x\n4. y\n\nafter", '<ol start="3"><li>x</li><li>y</li></ol><p>after</p>'),
    ("line one\nline two\n\n---\npara", "<p>line one\nline two</p><hr><p>para</p>"),
    ("`a<b>` and ``x`y`` and `open",
     "<p><code>a&lt;b&gt;</code> and <code>x`y</code> and `open</p>"),
    ("snake_case_name, 2 * 3 * 4 and **open",
     "<p>snake_case_name, 2 * 3 * 4 and **open</p>"),
    ("[docs](https://example.org/a?b=1) [x](javascript:alert(1)) [y](data:text/html,hi) "
     "see http://example.com/b.",
     '<p><a href="https://example.org/a?b=1" target="_blank" rel="noopener noreferrer">docs</a> '
     "[x](javascript:alert(1)) [y](data:text/html,hi) see "
     '<a href="http://example.com/b" target="_blank" rel="noopener noreferrer">'
     "http://example.com/b</a>.</p>"),
    ('<img src=x onerror="alert(1)"> <script>alert(2)</script>',
     "<p>&lt;img src=x onerror=\"alert(1)\"&gt; &lt;script&gt;alert(2)&lt;/script&gt;</p>"),
    ("~~~\n<b>raw</b>\n\n  kept\n~~~",
     '<div class="code-block"><div class="code-head"><span class="code-language"></span>'
     '<button class="copy" type="button">Copy</button></div>'
     "<pre><code>&lt;b&gt;raw&lt;/b&gt;\n\n  kept</code></pre></div>"),
]


class ReadingTest(BrowserTestCase):
    """Conversations rendered from their Markdown, safely, and the page's bars at phone and
    desktop widths."""

    @classmethod
    def setUpClass(cls):
        cls.service = Service()
        cls.service.ingest("claude", MARKDOWN, "Project set-up")
        cls.service.ingest("chatgpt", UNTITLED)
        cls.shots = screenshots(cls.service)

    def open_conversation(self, title):
        self.driver.get(APP)
        self.wait(lambda: title in self.script(
            "return Array.from(document.querySelectorAll('.card-title'), e => e.textContent)"),
            "no card titled " + title)
        for card in self.driver.find_elements(By.CSS_SELECTOR, ".card"):
            if card.text.startswith(title):
                card.click()
                break
        self.wait(lambda: self.driver.find_element(By.ID, "detail-title").text == title,
                  "did not open " + title)

    def script(self, source, *arguments):
        return self.driver.execute_script(source, *arguments)

    def test_markdown_becomes_nodes_and_markup_stays_text(self):
        self.driver.get(APP)
        for markdown, html in RENDERED:
            with self.subTest(markdown=markdown):
                self.assertEqual(self.script(
                    "const box = document.createElement('div');"
                    "box.append(renderMarkdown(arguments[0], 0, arguments[0].length, null));"
                    "return box.innerHTML;", markdown), html)

    def test_a_passage_is_marked_across_the_rendered_markup(self):
        self.driver.get(APP)
        text = "Intro\n\n- use **bold words** and `code` here\n\n```sh\nmake all\n```"
        start = text.index("bold words")
        end = text.index("make") + len("make")
        marks = self.script(
            "const box = document.createElement('div');"
            "box.append(renderMarkdown(arguments[0], 0, arguments[0].length,"
            "                          {start: arguments[1], end: arguments[2]}));"
            "return Array.from(box.querySelectorAll('mark.passage'),"
            "                  m => [m.parentNode.tagName, m.textContent]);", text, start, end)
        self.assertEqual(marks, [["STRONG", "bold words"], ["LI", " and "], ["CODE", "code"],
                                 ["LI", " here"], ["CODE", "make"]])

    def test_a_conversation_reads_as_markdown_and_nothing_in_it_runs(self):
        self.driver.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": "http://localhost:8000",
            "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        self.open_conversation("Project set-up")
        answer = self.driver.find_elements(By.CSS_SELECTOR, ".turn-text")[1]
        self.assertEqual(answer.find_element(By.TAG_NAME, "h4").text, "Setting up")
        self.assertEqual([li.text for li in answer.find_elements(By.CSS_SELECTOR, "ol > li")],
                         ["Install the tools", "Run the build\nwith -j2\nor without"])
        self.assertEqual(answer.find_element(By.CSS_SELECTOR, "ol ul code").text, "-j2")
        self.assertEqual(answer.find_element(By.TAG_NAME, "em").text, "carefully")
        self.assertEqual(answer.find_element(By.CSS_SELECTOR, ".code-language").text, "python")
        self.assertEqual(self.script("return document.querySelector('pre code').textContent"), CODE)
        self.assertIn("monospace", answer.find_element(By.CSS_SELECTOR, "pre code")
                      .value_of_css_property("font-family"))
        links = [(a.get_attribute("href"), a.get_attribute("rel"), a.get_attribute("target"))
                 for a in self.driver.find_elements(By.CSS_SELECTOR, "#turns a")]
        self.assertEqual(links, [("https://example.org/docs", "noopener noreferrer", "_blank")])
        self.assertIn("[this](javascript:window.ranLink=true)", answer.text)
        self.assertIn('<img src=x onerror="window.ranOnerror = true">', answer.text)
        self.assertEqual(self.script(
            "return [document.querySelectorAll('main img, main script').length,"
            " window.ranScript === true, window.ranOnerror === true, window.ranLink === true]"),
            [0, False, False, False])

        copy = self.driver.find_element(By.CSS_SELECTOR, ".code-block .copy")
        copy.click()
        self.wait(lambda: copy.text == "Copied", "the copy button did not say it copied")
        self.assertEqual(self.driver.execute_async_script(
            "navigator.clipboard.readText().then(arguments[0])"), CODE)
        self.assertEqual(self.page_errors(), [])

    def test_an_untitled_conversation_is_named_by_its_first_question(self):
        self.open_conversation(UNTITLED_TITLE)
        self.driver.find_element(By.ID, "delete").click()
        self.wait(lambda: self.driver.find_element(By.ID, "confirm").is_displayed(), "no question")
        self.assertIn(UNTITLED_TITLE, self.driver.find_element(By.ID, "confirm-text").text)

    def test_the_export_downloads_every_conversation(self):
        self.driver.get(APP)
        link = self.driver.find_element(By.ID, "export")
        self.assertEqual((link.get_attribute("href"), link.get_attribute("download")),
                         ("http://localhost:8000/chats/export", "ostrivane-conversations.jsonl"))

    def buttons_under_their_centres(self):
        """Whether Back and Delete are what a tap at their centres reaches."""
        return self.script(
            "return ['close', 'delete'].map(id => {"
            "  const button = document.getElementById(id);"
            "  const box = button.getBoundingClientRect();"
            "  const hit = document.elementFromPoint((box.left + box.right) / 2,"
            "                                        (box.top + box.bottom) / 2);"
            "  return hit !== null && hit.closest('button') === button;"
            "});")

    def test_back_and_delete_stay_reachable_when_scrolled(self):
        for name, size, touch in (("phone", browser.PHONE, True), ("desktop", browser.DESKTOP, False)):
            with self.subTest(width=name):
                self.driver = browser.chromium(size)
                self.addCleanup(self.driver.quit)
                if touch:
                    self.driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled",
                                                {"enabled": True, "maxTouchPoints": 1})
                self.open_conversation("Project set-up")
                self.driver.save_screenshot(str(self.shots / (name + "-markdown.png")))
                self.script("document.querySelector('.turn.user').scrollIntoView()")
                self.driver.save_screenshot(str(self.shots / (name + "-markdown-answer.png")))
                self.assertLessEqual(self.script(
                    "return Math.max(...Array.from(document.querySelectorAll('.turn'),"
                    " t => t.getBoundingClientRect().right))"),
                    self.script("return document.getElementById('detail')"
                                ".getBoundingClientRect().right"), "a turn is wider than its pane")
                # The window scrolls on a phone, the conversation's pane beside the list on a
                # desktop.
                self.script("window.scrollTo(0, 1500); document.getElementById('detail').scrollTop = 1500;")
                self.wait(lambda: self.script(
                    "return window.scrollY + document.getElementById('detail').scrollTop") > 1000,
                    "nothing scrolled")
                self.assertEqual(self.buttons_under_their_centres(), [True, True])
                bar = self.script("return document.querySelector('.bar').getBoundingClientRect().bottom")
                top = self.script("return document.getElementById('close').getBoundingClientRect().top")
                self.assertGreaterEqual(top, bar)
                hint = self.driver.find_element(By.CSS_SELECTOR, "#close kbd")
                self.assertEqual(hint.is_displayed(), not touch)
                self.driver.save_screenshot(str(self.shots / (name + "-markdown-scrolled.png")))
                self.driver.find_element(By.ID, "close").click()
                self.wait(lambda: not self.driver.find_element(By.ID, "detail").is_displayed(),
                          "Back did not close the conversation")

    def page_errors(self):
        return [entry["message"] for entry in self.driver.get_log("browser")
                if entry["level"] == "SEVERE" and "favicon.ico" not in entry["message"]]


HEAVY = ("User: **How** do I read the *borrow checker* errors in my `lighthouse` crate?\n\n"
         "Assistant: ## Reading the errors\n"
         "The **borrow checker** says who owns what:\n\n"
         "- read the `first` error\n"
         "- then the __second__ one\n\n"
         "```rust\nfn keeper(log: &mut Vec<String>) {\n    log.push(\"storm\".into());\n}\n```\n\n"
         "1. Fix the lifetime of the keeper\n2. Run `cargo check` again\n")
HEAVY_TITLE = "如何调试 Rust 借用检查器"
# The display of HEAVY (its summary is the whole of it), as textContent.
HEAVY_SHOWN = ("How do I read the borrow checker errors in my lighthouse crate?\n"
               "Reading the errors\n"
               "The borrow checker says who owns what:\n"
               "• read the first error\n"
               "• then the second one\n"
               "fn keeper(log: &mut Vec<String>) {\n    log.push(\"storm\".into());\n}\n"
               "1. Fix the lifetime of the keeper\n"
               "2. Run cargo check again")
# A query, and the innerHTML of the passage of HEAVY's card that it finds.
HEAVY_PASSAGES = [
    ("borrow checker lighthouse",
     "How do I read the <mark>borrow</mark> <mark>checker</mark> errors in my "
     "<code><mark>lighthouse</mark></code> crate?…"),
    ("keeper storm log push",
     '<code class="code-lines">fn <mark>keeper</mark>(<mark>log</mark>: &amp;mut Vec&lt;String&gt;) '
     '{\n    <mark>log</mark>.<mark>push</mark>("<mark>storm</mark>".into());\n}\n</code>'),
    ("cargo check",
     "…1. Fix the lifetime of the keeper\n2. Run <code><mark>cargo</mark> <mark>check</mark>"
     "</code> again…"),
]
# Stored text, the terms to mark and the innerHTML of its display.
DISPLAYED = [
    ("User: **How** do I read the *borrow checker*?", ["borrow"],
     "How do I read the <mark>borrow</mark> checker?"),
    ("Assistant: ## Steps\n1. Run `make`\n2. Check\n- a\n- b", [],
     "Steps\n1. Run <code>make</code>\n2. Check\n• a\n• b"),
    ("3. x\n4. y", [], "3. x\n4. y"),
    ("```sh\nmake all\n  install\n```\nafter", ["make"],
     '<code class="code-lines"><mark>make</mark> all\n  install\n</code>after'),
    ("See [the docs](https://example.org) and __this__, 2 * 3 and snake_case_name.", [],
     "See the docs and this, 2 * 3 and snake_case_name."),
    # A summary joins its sentences with spaces: a turn's marker may stand inside a line.
    ("How do I X? Assistant: ## Setting up\nFollow **this**. User: Thanks.", [],
     "How do I X?\nSetting up\nFollow this.\nThanks."),
    # A marker followed by a space begins a turn after a space too; one without does not.
    ("The User:field stays, as does a User: inside\r\nUser:\nline", [],
     "The User:field stays, as does a\ninside\nline"),
    ("<b>kept</b> as text", ["b"], "&lt;<mark>b</mark>&gt;kept&lt;/<mark>b</mark>&gt; as text"),
    ("**rye** bread", ["rye bread"], "<mark>rye bread</mark>"),
    ("run `cargo` check", ["cargo check"],
     "run <code><mark>cargo</mark></code><mark> check</mark>"),
    ("---\n\n# \n\nUser:\n\nAssistant:", [], ""),
]
MATCH_TAGS = {"words": ["matched your words"], "meaning": ["close in meaning"],
              "both": ["words and meaning"]}  # "matched": the tags of its card


class DisplayTextTest(BrowserTestCase):
    """Stored text shown in a few lines, as results' passages, cards' summaries and the summary
    box show it: without Markdown's markup or the turns' markers, code as code, the query's words
    marked; how a result matched; where an open conversation is scrolled to."""

    @classmethod
    def setUpClass(cls):
        cls.service = Service()
        cls.heavy = cls.service.ingest("claude", HEAVY, HEAVY_TITLE)
        cls.service.ingest("chatgpt", LIGHTHOUSE, "Birthday party ideas")
        cls.service.ingest("gemini", "User: Where is the lighthouse logbook kept?\n\n"
                           "Assistant: In the keeper's cottage.", "Lighthouse logbook words")
        cls.shots = screenshots(cls.service)

    def script(self, source, *arguments):
        return self.driver.execute_script(source, *arguments)

    def open_app(self, size):
        self.driver = browser.chromium(size)
        self.addCleanup(self.driver.quit)
        self.driver.get(APP)
        self.wait(lambda: HEAVY_TITLE in self.titles(), "the list never loaded")

    def titles(self):
        return self.script("return Array.from(document.querySelectorAll('.card .card-title'),"
                           " e => e.textContent)")

    def search(self, query):
        box = self.driver.find_element(By.ID, "query")
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys(query, Keys.ENTER)
        self.wait(lambda: self.script(
            "return document.getElementById('list-meta').textContent.startsWith('Best matches')"
            " && document.getElementById('list-heading').textContent") == "Results for “%s”"
            % query, "no results for " + query)

    def card(self, title):
        """The card of `title`: [its passage's innerHTML or null, its summary's, its tags]."""
        return self.script(
            "for (const card of document.querySelectorAll('.card')) {"
            "  if (card.querySelector('.card-title').textContent !== arguments[0]) continue;"
            "  const inner = (s) => { const e = card.querySelector(s); return e ? e.innerHTML : null; };"
            "  return [inner('.card-passage'), inner('.card-summary'),"
            "          Array.from(card.querySelectorAll('.match'), e => e.textContent)];"
            "}"
            "return null;", title)

    def open_card(self, title):
        for card in self.driver.find_elements(By.CSS_SELECTOR, ".card"):
            if card.find_element(By.CSS_SELECTOR, ".card-title").text == title:
                card.click()
                self.wait(lambda: self.script(
                    "return document.getElementById('detail-title').textContent") == title,
                    "did not open " + title)
                return
        self.fail("no card titled " + title)

    def test_display_text_drops_markup_and_markers_and_keeps_code_and_marks(self):
        self.driver.get(APP)
        for stored, terms, html in DISPLAYED:
            with self.subTest(stored=stored):
                self.assertEqual(self.script(
                    "return appendDisplayText(document.createElement('p'), arguments[0],"
                    " arguments[1]).innerHTML;", stored, terms), html)

    def test_passages_and_summaries_read_without_markup_at_both_widths(self):
        for name, size in (("phone", browser.PHONE), ("desktop", browser.DESKTOP)):
            with self.subTest(width=name):
                self.open_app(size)
                passage, summary, _ = self.card(HEAVY_TITLE)
                self.assertIsNone(passage)
                self.assertEqual(self.script(
                    "const box = document.createElement('div'); box.innerHTML = arguments[0];"
                    "return box.textContent;", summary), HEAVY_SHOWN)
                self.driver.save_screenshot(str(self.shots / (name + "-display-list.png")))
                for query, html in HEAVY_PASSAGES:
                    self.search(query)
                    self.assertEqual(self.card(HEAVY_TITLE)[0], html, query)
                    if query.startswith("keeper"):
                        self.driver.save_screenshot(str(self.shots / (name + "-display-results.png")))
                self.open_card(HEAVY_TITLE)
                summary = self.driver.find_element(By.ID, "detail-summary-text")
                self.assertEqual(self.script("return arguments[0].textContent", summary),
                                 HEAVY_SHOWN)
                block = summary.find_element(By.CSS_SELECTOR, "code.code-lines")
                self.assertIn("monospace", block.value_of_css_property("font-family"))
                self.assertEqual(block.value_of_css_property("white-space"), "pre-wrap")
                self.assertEqual(len(block.text.splitlines()), 3)
                self.assertEqual(request("GET", "/chats/" + self.heavy).json()["summary"]
                                 .count("**"), 4, "the stored summary keeps its Markdown")
                self.driver.save_screenshot(str(self.shots / (name + "-display-summary.png")))
                self.assertEqual(self.page_errors(), [])

    def test_a_new_search_on_a_phone_closes_the_open_conversation(self):
        self.open_app(browser.PHONE)
        self.open_card(HEAVY_TITLE)
        self.assertFalse(self.driver.find_element(By.ID, "list-pane").is_displayed())
        self.search("lighthouse logbook")
        self.wait(lambda: not self.driver.find_element(By.ID, "detail").is_displayed(),
                  "the conversation stayed open")
        self.assertTrue(self.driver.find_element(By.ID, "list-pane").is_displayed())
        self.assertIn("Lighthouse logbook words", self.titles())
        self.assertEqual(self.script("return document.activeElement.id"), "query")

    def in_view(self, element_id):
        """Whether the element lies within the window, below the page's bar, and is what shows
        at its own centre."""
        return self.script(
            "const e = document.getElementById(arguments[0]);"
            "const box = e.getBoundingClientRect();"
            "const bar = document.querySelector('.bar').getBoundingClientRect().bottom;"
            "const hit = document.elementFromPoint((box.left + box.right) / 2,"
            "                                      (box.top + box.bottom) / 2);"
            "return box.height > 0 && box.top >= bar && box.bottom <= innerHeight"
            "       && hit !== null && e.contains(hit);", element_id)

    def passage_below_the_head(self):
        return self.script(
            "const marks = document.querySelectorAll('#turns mark.passage');"
            "if (!marks.length) return false;"
            "const head = document.getElementById('detail-head').getBoundingClientRect().bottom;"
            "const top = marks[0].getBoundingClientRect().top;"
            "const bottom = marks[marks.length - 1].getBoundingClientRect().bottom;"
            "return top >= head && bottom <= innerHeight;")

    def test_a_result_opened_at_its_passage_keeps_its_title_and_date_in_view(self):
        for name, size in (("phone", browser.PHONE), ("desktop", browser.DESKTOP)):
            with self.subTest(width=name):
                self.open_app(size)
                self.search("schooner aground on the northern reef")
                self.open_card("Birthday party ideas")
                self.wait(self.passage_below_the_head, "the passage is not in view below the head")
                self.assertGreater(self.script(
                    "return window.scrollY + document.getElementById('detail').scrollTop"), 500,
                    "the conversation was not scrolled to its passage")
                self.assertTrue(self.in_view("detail-title"), "the title is out of view")
                self.assertTrue(self.in_view("detail-meta"), "the date is out of view")
                self.driver.save_screenshot(str(self.shots / (name + "-display-passage.png")))

    def test_results_say_how_they_matched_and_searches_ask_for_their_floor(self):
        self.open_app(browser.DESKTOP)
        # A spy on the page's requests and the service's answers.
        self.script(
            "window.searchBodies = []; window.searchAnswers = [];"
            "const realFetch = window.fetch;"
            "window.fetch = async (path, init) => {"
            "  const answer = await realFetch(path, init);"
            "  if (path !== '/chats/search') return answer;"
            "  window.searchBodies.push(JSON.parse(init.body));"
            "  window.searchAnswers.push(await answer.clone().json());"
            "  return answer;"
            "};")
        box = self.driver.find_element(By.ID, "query")
        box.send_keys("lighthouse logbook")
        self.wait(lambda: self.driver.find_element(By.ID, "suggestions").is_displayed(),
                  "no suggestions appeared")
        box.send_keys(Keys.ENTER)
        self.wait(lambda: self.script("return document.getElementById('list-meta').textContent")
                  .startswith("Best matches"), "no results")
        bodies = self.script("return window.searchBodies")
        typed, submitted = bodies[0], bodies[-1]
        self.assertEqual(typed.get("floor"), "strict")
        self.assertNotIn("floor", submitted)
        results = self.script("return window.searchAnswers.at(-1).results")
        self.assertEqual([result["title"] for result in results], self.titles())
        self.assertIn("Lighthouse logbook words", self.titles())
        for result in results:
            with self.subTest(title=result["title"]):
                tags = MATCH_TAGS[result["matched"]] + (["weak match"] if result["weak"] else [])
                self.assertEqual(self.card(result["title"])[2], tags)
        self.assertTrue(any(result["weak"] for result in results), "no weak result to show")
        title_colour = self.driver.find_element(By.CSS_SELECTOR, ".card-title") \
            .value_of_css_property("color")
        for tag in self.driver.find_elements(By.CSS_SELECTOR, ".match.weak"):
            self.assertNotEqual(tag.value_of_css_property("color"), title_colour,
                                "a weak match is not muted")
        self.assertNotIn("%", self.driver.find_element(By.ID, "list").text)
        self.driver.save_screenshot(str(self.shots / "desktop-display-matched.png"))

    def page_errors(self):
        return [entry["message"] for entry in self.driver.get_log("browser")
                if entry["level"] == "SEVERE" and "favicon.ico" not in entry["message"]]


class EmptyPageTest(unittest.TestCase):
    """The page over a store that holds nothing yet."""

    @classmethod
    def setUpClass(cls):
        cls.service = Service()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def test_an_empty_store_says_how_conversations_get_there(self):
        driver = browser.chromium(browser.PHONE)
        self.addCleanup(driver.quit)
        driver.get(APP)
        notice = driver.find_element(By.ID, "notice")
        WebDriverWait(driver, WAIT_SECONDS).until(lambda d: notice.is_displayed())
        self.assertIn("No conversations stored yet", notice.text)
        for named in ("capture script", "ostrivane-import", "ostrivane-mcp"):
            self.assertIn(named, notice.text)
        link = notice.find_element(By.CSS_SELECTOR, "a")
        self.assertEqual(link.get_attribute("href"), "http://localhost:8000/ostrivane.user.js")
        served = driver.execute_async_script(
            "const done = arguments[0];"
            "fetch(document.querySelector('#notice a').href).then(r => r.text()).then(done);")
        self.assertTrue(served.startswith("// ==UserScript=="), served[:80])
        self.assertFalse(driver.find_element(By.ID, "pager").is_displayed())
        driver.save_screenshot(str(screenshots(self.service) / "phone-empty.png"))

        box = driver.find_element(By.ID, "query")
        box.send_keys("anything at all", Keys.ENTER)
        WebDriverWait(driver, WAIT_SECONDS).until(
            lambda d: "Nothing is stored yet" in notice.text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
