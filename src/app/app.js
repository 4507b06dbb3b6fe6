"use strict";
(() => {
  const PAGE_SIZE = 20;
  const SEARCH_LIMIT = 20;
  const SUGGEST_LIMIT = 5;
  const SUGGEST_MIN_CHARS = 5;
  const SUGGEST_DELAY_MS = 250;
  const WIDE_LAYOUT = window.matchMedia("(min-width: 1000px)");  // app.css sets the panes side by side from here
  const TITLE_MAX_CHARS = 80;
  const PASSAGE_GAP = 12;  // pixels between a passage scrolled to and the edges of its room

  const $ = (id) => document.getElementById(id);
  const ui = {
    query: $("query"), suggestions: $("suggestions"), layout: $("layout"), filters: $("filters"),
    platform: $("filter-platform"), from: $("filter-from"), until: $("filter-until"),
    heading: $("list-heading"), clear: $("clear"), listMeta: $("list-meta"), notice: $("notice"),
    list: $("list"), pager: $("pager"), newer: $("newer"), older: $("older"), pageLabel: $("page-label"),
    detail: $("detail"), close: $("close"), remove: $("delete"), detailNotice: $("detail-notice"),
    detailHead: $("detail-head"), detailHeading: $("detail-heading"), detailBody: $("detail-body"),
    title: $("detail-title"), meta: $("detail-meta"), url: $("detail-url"),
    summary: $("detail-summary"), summaryText: $("detail-summary-text"), turns: $("turns"),
    confirm: $("confirm"), confirmText: $("confirm-text"), keep: $("confirm-keep"),
    confirmDelete: $("confirm-delete"), toast: $("toast"),
  };

  // What the list shows: the newest conversations page by page, or the results of a search.
  const view = { mode: "newest", query: "", positions: [null], page: 0, total: 0, next: null };
  const platformsSeen = new Set();
  let openChat = null;
  let returnFocus = null;  // what takes the focus back when the open conversation closes
  let listRequest = 0;
  let suggestRequest = 0;
  let suggestTimer = 0;
  let suggestionItems = [];
  let activeSuggestion = -1;
  let toastTimer = 0;
  // The opening of each untitled conversation the page has read, by id: its title on the page.
  const openings = new Map();

  class ServiceError extends Error {}

  // Only textContent ever carries stored text into the page.
  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function describeRefusal(status, data) {
    const detail = data && data.detail;
    const said = typeof detail === "string" ? detail
      : Array.isArray(detail) && detail.length && detail[0].msg ? detail[0].msg : "";
    if (status === 403) {
      return "The service refused this page" + (said ? ": " + said : ".") +
        " Open it at http://localhost:8000/app on the machine that runs the service.";
    }
    if (status === 404) return "This conversation is no longer stored; it may have been deleted. Go back to the list.";
    if (status >= 500) return "The service failed while answering (" + status + "). Its console says why; try again.";
    return "The service could not take this request (" + status + ")" + (said ? ": " + said : ".");
  }

  async function call(method, path, body) {
    const init = { method, headers: { Accept: "application/json" } };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(path, init);
    } catch (failure) {
      throw new ServiceError("The memory service did not answer. Check that it is running " +
        "(tools/run serve), then try again.");
    }
    let data = null;
    try { data = await response.json(); } catch (ignored) { data = null; }
    if (!response.ok) throw new ServiceError(describeRefusal(response.status, data));
    if (data === null) throw new ServiceError("The service sent an answer this page cannot read. Reload the page.");
    return data;
  }

  function formatDate(seconds) {
    if (!seconds) return "date unknown";
    const date = new Date(seconds * 1000);
    return date.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
  }

  // The days a date phrase of the query held the search to, or put first, so the user sees why
  // results stop or come in the order they do.
  function datesLine(dates) {
    const day = (seconds) => new Date(seconds * 1000).toLocaleDateString(undefined, { dateStyle: "medium" });
    const first = day(dates.from), last = day(dates.until);
    return "Dates " + first + (last === first ? "" : " – " + last) +
      (dates.as === "lift" ? " first" : "") + ", from “" + dates.phrase + "”";
  }

  function formatCount(n, one, many) {
    return n.toLocaleString() + " " + (n === 1 ? one : many);
  }

  function characters(text) { return Array.from(text).length; }

  // The service names a conversation stored without a title after its platform.
  function isUntitled(chat) {
    return !chat.title || chat.title === "Chat on " + chat.platform;
  }

  // The first line of the first user turn (of the text, when it has no turns), its white space
  // collapsed, cut after a word within TITLE_MAX_CHARS characters.
  function openingOf(content) {
    const { lead, turns } = splitTurns(content);
    const first = turns.find((turn) => turn.role === "User") || (lead.end > lead.start ? lead : turns[0]);
    if (!first) return "";
    const line = content.slice(first.start, first.end).split("\n", 1)[0].replace(/\s+/g, " ").trim();
    const points = Array.from(line);
    if (points.length <= TITLE_MAX_CHARS) return line;
    const cut = points.slice(0, TITLE_MAX_CHARS - 1).join("");
    const space = points[TITLE_MAX_CHARS - 1] === " " ? cut.length : cut.lastIndexOf(" ");
    return (space > TITLE_MAX_CHARS / 2 ? cut.slice(0, space) : cut).trimEnd() + "…";
  }

  function titleOf(chat) {
    if (!isUntitled(chat)) return chat.title;
    return openings.get(chat.id) || chat.title || "Untitled conversation";
  }

  // Reads each untitled conversation of `chats` not read yet, one at a time, and puts its opening
  // on its card as its title.
  async function learnOpenings(chats) {
    for (const chat of chats) {
      if (!isUntitled(chat) || openings.has(chat.id)) continue;
      try {
        const full = await call("GET", "/chats/" + encodeURIComponent(chat.id));
        const opening = openingOf(full.content);
        if (!opening) continue;
        openings.set(chat.id, opening);
        for (const title of ui.list.querySelectorAll(".card[data-id] .card-title")) {
          if (title.parentNode.dataset.id === chat.id) title.textContent = opening;
        }
      } catch (ignored) {
        // The card keeps the name the service gave; opening the conversation reports failures.
      }
    }
  }

  // The service counts offsets in code points; a JS string indexes UTF-16 units, two per code
  // point beyond the Basic Multilingual Plane.
  function unitOffset(text, points) {
    let units = 0;
    for (let i = 0; i < points && units < text.length; i++) {
      units += text.codePointAt(units) > 0xffff ? 2 : 1;
    }
    return units;
  }

  // ---- filters ---------------------------------------------------------------------------

  function notePlatforms(chats) {
    const before = platformsSeen.size;
    for (const chat of chats) if (chat.platform) platformsSeen.add(chat.platform);
    if (platformsSeen.size === before) return;
    const chosen = ui.platform.value;
    const names = Array.from(platformsSeen).sort((a, b) => a.localeCompare(b, undefined, { sensitivity: "base" }));
    ui.platform.replaceChildren(el("option", null, "All platforms"), ...names.map((name) => el("option", null, name)));
    ui.platform.firstChild.value = "";
    ui.platform.value = chosen;
  }

  // A date input's day as seconds since the epoch: its first second in local time, or with
  // `endOfDay` its last.
  function daySeconds(input, endOfDay) {
    if (!input.value) return undefined;
    const [year, month, day] = input.value.split("-").map(Number);
    return Math.floor(new Date(year, month - 1, day + (endOfDay ? 1 : 0)).getTime() / 1000) - (endOfDay ? 1 : 0);
  }

  // The body of POST /chats/search for `query` with the filters chosen. The suggestions while
  // typing ask for the strict floor, which leaves out what is only loosely related; a search
  // `submitted` (Enter, a filter changed) takes the service's default, which leaves out only
  // what is unrelated.
  function searchBody(query, limit, submitted) {
    const body = { query, limit };
    if (!submitted) body.floor = "strict";
    if (ui.platform.value) body.platforms = [ui.platform.value];
    const from = daySeconds(ui.from, false);
    const until = daySeconds(ui.until, true);
    if (from !== undefined) body.from = from;
    if (until !== undefined) body.until = until;
    return body;
  }

  // ---- the list --------------------------------------------------------------------------

  function showNotice(target, title, text, isError) {
    target.replaceChildren(el("strong", null, title), el("p", null, text));
    target.classList.toggle("error", Boolean(isError));
    target.hidden = false;
  }

  // How conversations get here: the capture script (served by this service), the importer, and
  // the MCP server that lets an assistant read them back.
  function showEmptyStore() {
    const script = el("a", null, "Install the capture script");
    script.href = "/ostrivane.user.js";
    const ways = el("ul", "ways");
    const capture = el("li");
    capture.append(script, " (ostrivane.user.js) in a userscript manager such as Tampermonkey " +
      "or Violentmonkey: it keeps your ChatGPT, Claude and Gemini conversations as you chat.");
    const importer = el("li");
    importer.append("Bring in what you said before with the importer: ",
      el("code", null, "ostrivane-import"), " reads the data exports of ChatGPT and Claude.");
    const mcp = el("li");
    mcp.append("Let an assistant recall them through the MCP server, ", el("code", null, "ostrivane-mcp"), ".");
    ways.append(capture, importer, mcp);
    ui.notice.replaceChildren(el("strong", null, "No conversations stored yet."), ways,
      el("p", null, "Then search them by their words and meaning from the box above."));
    ui.notice.classList.remove("error");
    ui.notice.hidden = false;
  }

  // How a result of the search matched, in words, and whether the service called it weak.
  const MATCHED = {
    words: "matched your words", meaning: "close in meaning", both: "words and meaning",
  };

  function matchTags(result) {
    const said = MATCHED[result.matched];
    if (!said) return [];
    const tags = [el("span", "match", said)];
    if (result.weak === true) tags.push(el("span", "match weak", "weak match"));
    return tags;
  }

  // A conversation's card in the list; `found`, a result of a search, says how it matched.
  function card(chat, found) {
    const item = el("li");
    const button = el("button", "card");
    button.type = "button";
    button.dataset.id = chat.id;
    button.append(el("span", "card-title", titleOf(chat)));
    const meta = el("span", "card-meta");
    meta.append(el("span", "badge", chat.platform), el("span", null, formatDate(chat.timestamp)));
    if (found) {
      meta.append(...matchTags(chat));
    } else if (typeof chat.length === "number") {
      meta.append(el("span", null, formatCount(chat.length, "character", "characters")));
    }
    button.append(meta);
    const passage = chat.passage;
    if (passage && passage.text) {
      // An ellipsis says the passage goes on, beside its text but not beside a block of code,
      // which shows its bounds.
      const quote = appendDisplayText(el("span", "card-passage"), passage.text, passage.terms);
      const prose = (node) => node && !(node.classList && node.classList.contains("code-lines"));
      if (passage.start > 0 && prose(quote.firstChild)) quote.prepend("…");
      if (typeof chat.length === "number" && passage.end < chat.length && prose(quote.lastChild)) {
        quote.append("…");
      }
      button.append(quote);
    } else if (chat.summary) {
      button.append(appendDisplayText(el("span", "card-summary"), chat.summary));
    }
    if (openChat && openChat.id === chat.id) button.setAttribute("aria-current", "true");
    button.addEventListener("click", () => openConversation(chat.id, button, passage));
    item.append(button);
    return item;
  }

  function renderList(chats, found) {
    notePlatforms(chats);
    ui.list.replaceChildren(...chats.map((chat) => card(chat, found)));
    learnOpenings(chats);
  }

  function renderPager() {
    const paged = view.mode === "newest" && (view.page > 0 || view.next);
    ui.pager.hidden = !paged;
    ui.newer.disabled = view.page === 0;
    ui.older.disabled = !view.next;
    const first = view.page * PAGE_SIZE + 1;
    const last = view.page * PAGE_SIZE + ui.list.children.length;
    ui.pageLabel.textContent = first + "–" + last + " of " + view.total.toLocaleString();
  }

  // Reloads the list; a new search or page starts at the top, a reload after a deletion stays put.
  async function loadList(scrollToTop = true) {
    const ticket = ++listRequest;
    ui.notice.hidden = true;
    ui.listMeta.textContent = view.mode === "search" ? "Searching…" : "Loading…";
    ui.filters.hidden = view.mode !== "search";
    try {
      if (view.mode === "search") {
        ui.heading.textContent = "Results for “" + view.query + "”";
        ui.clear.hidden = false;
        // Until this search answers, nothing says the results shown are its own.
        ui.listMeta.textContent = "";
        const body = searchBody(view.query, SEARCH_LIMIT, true);
        if (body.from !== undefined && body.until !== undefined && body.from > body.until) {
          ui.list.replaceChildren();
          ui.listMeta.textContent = "";
          showNotice(ui.notice, "The dates leave no room.", "The from date is after the until date.");
          return;
        }
        const data = await call("POST", "/chats/search", body);
        if (ticket !== listRequest) return;
        renderList(data.results, true);
        view.next = null;
        ui.listMeta.textContent = data.results.length
          ? "Best matches first · " + formatCount(data.results.length, "conversation", "conversations") : "";
        if (data.dates) {
          ui.listMeta.textContent += (data.results.length ? " · " : "") + datesLine(data.dates);
        }
        if (!data.results.length && !view.total) {
          showNotice(ui.notice, "Nothing is stored yet to search.",
            "Once conversations are captured or imported, searching finds them by their words " +
            "and meaning. Clear the search to see the newest.");
        } else if (!data.results.length) {
          const narrowed = body.platforms || body.from !== undefined || body.until !== undefined || data.dates;
          showNotice(ui.notice, "No conversation matches “" + view.query + "”.",
            "Try other words" + (narrowed ? ", or widen the platform and dates." : "."));
        }
      } else {
        ui.heading.textContent = "Newest conversations";
        ui.clear.hidden = true;
        const before = view.positions[view.page];
        const path = "/chats?limit=" + PAGE_SIZE + (before ? "&before=" + encodeURIComponent(before) : "");
        const data = await call("GET", path);
        if (ticket !== listRequest) return;
        if (!data.chats.length && view.page > 0) {
          // The page emptied under us (deletions); step back to the one before it.
          view.positions.pop();
          view.page -= 1;
          return loadList(scrollToTop);
        }
        view.total = data.total;
        view.next = data.next;
        renderList(data.chats, false);
        ui.listMeta.textContent = data.total
          ? formatCount(data.total, "conversation", "conversations") + " stored · newest first" : "";
        if (!data.total) {
          showEmptyStore();
        }
      }
      renderPager();
      if (scrollToTop) window.scrollTo(0, 0);
    } catch (failure) {
      if (ticket !== listRequest) return;
      ui.list.replaceChildren();
      ui.pager.hidden = true;
      ui.listMeta.textContent = "";
      showNotice(ui.notice, "Could not load the conversations.", failure.message, true);
    }
  }

  function search(text) {
    hideSuggestions();
    // Alone on a narrow screen, the open conversation hides the list the search fills.
    if (!WIDE_LAYOUT.matches && !ui.detail.hidden) {
      returnFocus = null;
      closeConversation();
    }
    const query = text.trim();
    if (!query) {
      showNewest();
      return;
    }
    view.mode = "search";
    view.query = query;
    loadList();
  }

  function showNewest() {
    view.mode = "newest";
    view.query = "";
    view.positions = [null];
    view.page = 0;
    ui.query.value = "";
    // The filters narrow searches only; hidden with the list of the newest, they are cleared so
    // that no unseen filter narrows the next search or the suggestions.
    ui.platform.value = ui.from.value = ui.until.value = "";
    loadList();
  }

  // ---- suggestions -----------------------------------------------------------------------

  function hideSuggestions() {
    clearTimeout(suggestTimer);
    suggestRequest++;
    ui.suggestions.hidden = true;
    ui.suggestions.replaceChildren();
    ui.query.setAttribute("aria-expanded", "false");
    ui.query.removeAttribute("aria-activedescendant");
    suggestionItems = [];
    activeSuggestion = -1;
  }

  function markActive(index) {
    activeSuggestion = index;
    suggestionItems.forEach((item, i) => item.setAttribute("aria-selected", String(i === index)));
    if (index >= 0) ui.query.setAttribute("aria-activedescendant", suggestionItems[index].id);
    else ui.query.removeAttribute("aria-activedescendant");
  }

  function renderSuggestions(results) {
    if (!results.length) {
      hideSuggestions();
      return;
    }
    suggestionItems = results.map((result, i) => {
      const item = el("li");
      item.id = "suggestion-" + i;
      item.setAttribute("role", "option");
      item.setAttribute("aria-selected", "false");
      item.append(el("span", "s-title", titleOf(result)),
        el("span", "s-meta", result.platform + " · " + formatDate(result.timestamp)));
      // mousedown rather than click: the box keeps its focus.
      item.addEventListener("mousedown", (event) => {
        event.preventDefault();
        chooseSuggestion(result);
      });
      return item;
    });
    ui.suggestions.replaceChildren(...suggestionItems);
    ui.suggestions.hidden = false;
    ui.query.setAttribute("aria-expanded", "true");
    activeSuggestion = -1;
  }

  function chooseSuggestion(result) {
    openConversation(result.id, ui.query, result.passage);
  }

  async function suggest(text) {
    const ticket = ++suggestRequest;
    try {
      const data = await call("POST", "/chats/search", searchBody(text.trim(), SUGGEST_LIMIT, false));
      if (ticket === suggestRequest && ui.query.value === text) renderSuggestions(data.results);
    } catch (failure) {
      // Suggestions are a convenience: the search itself reports what went wrong.
      if (ticket === suggestRequest) hideSuggestions();
    }
  }

  ui.query.addEventListener("input", () => {
    clearTimeout(suggestTimer);
    const text = ui.query.value;
    if (characters(text.trim()) < SUGGEST_MIN_CHARS) {
      hideSuggestions();
      if (!text && view.mode === "search") showNewest();
      return;
    }
    suggestTimer = setTimeout(() => suggest(text), SUGGEST_DELAY_MS);
  });

  ui.query.addEventListener("keydown", (event) => {
    const open = !ui.suggestions.hidden && suggestionItems.length > 0;
    if (event.key === "ArrowDown" && open) {
      event.preventDefault();
      markActive((activeSuggestion + 1) % suggestionItems.length);
    } else if (event.key === "ArrowUp" && open) {
      event.preventDefault();
      markActive(activeSuggestion <= 0 ? suggestionItems.length - 1 : activeSuggestion - 1);
    } else if (event.key === "Enter") {
      event.preventDefault();
      if (open && activeSuggestion >= 0) {
        suggestionItems[activeSuggestion].dispatchEvent(new MouseEvent("mousedown"));
      } else {
        search(ui.query.value);
      }
    } else if (event.key === "Escape" && open) {
      event.preventDefault();
      event.stopPropagation();
      hideSuggestions();
    }
  });

  ui.query.addEventListener("blur", () => setTimeout(hideSuggestions, 100));

  // ---- one conversation ------------------------------------------------------------------

  // The block's text read as Markdown, the part of it within `span` (UTF-16 offsets into
  // `content`) marked.
  function markdownBlock(className, content, block, span) {
    const node = el("div", "markdown " + className);
    node.append(renderMarkdown(content, block.start, block.end, span));
    return node;
  }

  // Renders `chat`; `passage`, when given, is highlighted in <mark class="passage"> elements.
  function renderConversation(chat, passage) {
    if (isUntitled(chat)) {
      const opening = openingOf(chat.content.replace(/\r(?!\n)/g, "\n"));
      if (opening) openings.set(chat.id, opening);
    }
    ui.title.textContent = titleOf(chat);
    ui.meta.replaceChildren(el("span", "badge", chat.platform),
      document.createTextNode(" " + formatDate(chat.timestamp) + " · " +
        formatCount(characters(chat.content), "character", "characters")));
    let link = null;
    try {
      const parsed = new URL(chat.url);
      if (parsed.protocol === "http:" || parsed.protocol === "https:") link = parsed.href;
    } catch (ignored) { link = null; }
    ui.url.hidden = !link;
    if (link) {
      ui.url.href = link;
      ui.url.textContent = chat.url;
    } else {
      ui.url.removeAttribute("href");
      ui.url.textContent = "";
    }
    ui.summary.hidden = !chat.summary;
    ui.summaryText.replaceChildren();
    appendDisplayText(ui.summaryText, chat.summary || "");
    // A lone carriage return breaks a line as a line feed would, and keeps every offset.
    const content = chat.content.replace(/\r(?!\n)/g, "\n");
    const span = passage && typeof passage.start === "number" && typeof passage.end === "number"
      ? { start: unitOffset(content, passage.start), end: unitOffset(content, passage.end) } : null;
    const { lead, turns } = splitTurns(content);
    const blocks = [];
    if (lead.end > lead.start) blocks.push(markdownBlock("plain", content, lead, span));
    else if (!turns.length) blocks.push(el("p", "plain", "(This conversation has no text.)"));
    for (const turn of turns) {
      const block = el("div", "turn " + turn.role.toLowerCase());
      block.append(el("span", "role", turn.role), markdownBlock("turn-text", content, turn, span));
      blocks.push(block);
    }
    ui.turns.replaceChildren(...blocks);
  }

  // Opens the conversation `id`, scrolled to `passage` (code-point offsets into its content) when
  // given; `from` takes the focus back when it closes.
  async function openConversation(id, from, passage) {
    returnFocus = from || null;
    hideSuggestions();
    ui.layout.classList.add("open");
    ui.detail.hidden = false;
    ui.detailNotice.hidden = true;
    ui.detailHeading.hidden = ui.detailBody.hidden = true;
    ui.remove.disabled = true;
    openChat = { id };
    markOpenCard();
    try {
      const chat = await call("GET", "/chats/" + encodeURIComponent(id));
      if (!openChat || openChat.id !== id) return;
      openChat = chat;
      renderConversation(chat, passage);
      ui.detailHeading.hidden = ui.detailBody.hidden = false;
      ui.remove.disabled = false;
      ui.detail.scrollTop = 0;
      // Side by side, the list keeps its place; alone on a narrow screen, the conversation opens
      // at its top, or at the passage found.
      if (!WIDE_LAYOUT.matches) window.scrollTo(0, 0);
      scrollToPassage();
      ui.title.focus({ preventScroll: true });
    } catch (failure) {
      if (!openChat || openChat.id !== id) return;
      showNotice(ui.detailNotice, "Could not open this conversation.", failure.message, true);
    }
  }

  // Scrolls the open conversation to its marked passage, if any, so that the passage shows below
  // the conversation's head, which sticks with the title and date: centred in the room below
  // the head when it fits there, else from its top. Only the conversation's own scroller moves:
  // the pane beside the list, or the window when the conversation is alone.
  function scrollToPassage() {
    const marks = ui.turns.querySelectorAll("mark.passage");
    if (!marks.length) return;
    const wide = WIDE_LAYOUT.matches;
    const pane = ui.detail.getBoundingClientRect();
    const stuckTop = (wide ? pane.top + ui.detail.clientTop : 0) +
      parseFloat(getComputedStyle(ui.detailHead).top);
    const roomTop = stuckTop + ui.detailHead.offsetHeight + PASSAGE_GAP;
    const roomBottom = Math.min(wide ? pane.bottom : Infinity, window.innerHeight) - PASSAGE_GAP;
    const top = marks[0].getBoundingClientRect().top;
    const bottom = marks[marks.length - 1].getBoundingClientRect().bottom;
    const shift = bottom - top <= roomBottom - roomTop
      ? (top + bottom) / 2 - (roomTop + roomBottom) / 2 : top - roomTop;
    (wide ? ui.detail : window).scrollBy(0, shift);
  }

  function closeConversation() {
    openChat = null;
    ui.detail.hidden = true;
    ui.layout.classList.remove("open");
    markOpenCard();
    if (returnFocus && document.contains(returnFocus)) returnFocus.focus();
    returnFocus = null;
  }

  function markOpenCard() {
    for (const button of ui.list.querySelectorAll(".card")) {
      if (openChat && button.dataset.id === openChat.id) button.setAttribute("aria-current", "true");
      else button.removeAttribute("aria-current");
    }
  }

  // ---- deleting --------------------------------------------------------------------------

  function askToDelete() {
    if (!openChat || !openChat.title) return;
    ui.confirmText.textContent = "“" + titleOf(openChat) + "” will be removed from this machine's " +
      "memory with its summary and search index. This cannot be undone.";
    ui.confirmDelete.disabled = false;
    ui.confirm.showModal();
    ui.keep.focus();
  }

  async function deleteOpenConversation() {
    const chat = openChat;
    ui.confirmDelete.disabled = true;
    try {
      await call("DELETE", "/chats/" + encodeURIComponent(chat.id));
      ui.confirm.close();
      returnFocus = ui.query;
      closeConversation();
      showToast("Deleted “" + titleOf(chat) + "”.");
      loadList(false);
    } catch (failure) {
      ui.confirm.close();
      showNotice(ui.detailNotice, "Could not delete this conversation.", failure.message, true);
    }
  }

  function showToast(text) {
    clearTimeout(toastTimer);
    ui.toast.textContent = text;
    ui.toast.hidden = false;
    toastTimer = setTimeout(() => { ui.toast.hidden = true; }, 4000);
  }

  // ---- wiring ----------------------------------------------------------------------------

  ui.clear.addEventListener("click", showNewest);
  for (const filter of [ui.platform, ui.from, ui.until]) {
    filter.addEventListener("change", () => { if (view.mode === "search") loadList(); });
  }
  ui.close.addEventListener("click", closeConversation);
  ui.remove.addEventListener("click", askToDelete);
  ui.keep.addEventListener("click", () => ui.confirm.close());
  ui.confirmDelete.addEventListener("click", deleteOpenConversation);
  ui.older.addEventListener("click", () => {
    if (!view.next) return;
    view.positions[view.page + 1] = view.next;
    view.page += 1;
    loadList();
  });
  ui.newer.addEventListener("click", () => {
    if (view.page === 0) return;
    view.page -= 1;
    view.positions.length = view.page + 1;
    loadList();
  });

  // The conversation's own bar sticks below the page's, whose height changes with the width.
  const bar = document.querySelector(".bar");
  new ResizeObserver(() => {
    document.documentElement.style.setProperty("--bar-height", bar.offsetHeight + "px");
  }).observe(bar);

  document.addEventListener("keydown", (event) => {
    if (ui.confirm.open) return;
    if (event.key === "Escape" && !ui.detail.hidden) {
      event.preventDefault();
      closeConversation();
    } else if (event.key === "/" && document.activeElement !== ui.query) {
      event.preventDefault();
      ui.query.focus();
    }
  });

  // The header's one line about the backups; the page works the same when it cannot be read.
  async function showBackupState() {
    const line = document.getElementById("backup-state");
    try {
      const { backups } = await call("GET", "/status");
      if (backups.failure) {
        line.textContent = "Last backup failed: " + backups.failure.message;
      } else {
        line.textContent = "Last backup: " + (backups.last ? formatDate(backups.last.written_at) : "none yet");
      }
    } catch (ignored) {
      line.textContent = "";
    }
  }

  loadList();
  showBackupState();
})();
