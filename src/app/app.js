"use strict";
(() => {
  const PAGE_SIZE = 20;
  const SEARCH_LIMIT = 20;
  const SUGGEST_LIMIT = 5;
  const SUGGEST_MIN_CHARS = 5;
  const SUGGEST_DELAY_MS = 250;
  const TURN_MARKER = /^(User|Assistant):[ \t]?(.*)$/;
  const WIDE_LAYOUT = window.matchMedia("(min-width: 1000px)");  // app.css sets the panes side by side from here

  const $ = (id) => document.getElementById(id);
  const ui = {
    query: $("query"), suggestions: $("suggestions"), layout: $("layout"),
    heading: $("list-heading"), clear: $("clear"), listMeta: $("list-meta"), notice: $("notice"),
    list: $("list"), pager: $("pager"), newer: $("newer"), older: $("older"), pageLabel: $("page-label"),
    detail: $("detail"), close: $("close"), remove: $("delete"), detailNotice: $("detail-notice"),
    detailBody: $("detail-body"), title: $("detail-title"), meta: $("detail-meta"), url: $("detail-url"),
    summary: $("detail-summary"), summaryText: $("detail-summary-text"), turns: $("turns"),
    confirm: $("confirm"), confirmText: $("confirm-text"), keep: $("confirm-keep"),
    confirmDelete: $("confirm-delete"), toast: $("toast"),
  };

  // What the list shows: the newest conversations page by page, or the results of a search.
  const view = { mode: "newest", query: "", positions: [null], page: 0, total: 0, next: null };
  let openChat = null;
  let listRequest = 0;
  let suggestRequest = 0;
  let suggestTimer = 0;
  let suggestionItems = [];
  let activeSuggestion = -1;
  let toastTimer = 0;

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

  function formatCount(n, one, many) {
    return n.toLocaleString() + " " + (n === 1 ? one : many);
  }

  function characters(text) { return Array.from(text).length; }

  // ---- the list --------------------------------------------------------------------------

  function showNotice(target, title, text, isError) {
    target.replaceChildren(el("strong", null, title), el("p", null, text));
    target.classList.toggle("error", Boolean(isError));
    target.hidden = false;
  }

  function closenessOf(distance) {
    if (typeof distance !== "number") return null;
    return Math.max(0, Math.min(1, 1 - distance));
  }

  function card(chat) {
    const item = el("li");
    const button = el("button", "card");
    button.type = "button";
    button.dataset.id = chat.id;
    button.append(el("span", "card-title", chat.title || "Untitled conversation"));
    const meta = el("span", "card-meta");
    meta.append(el("span", "badge", chat.platform), el("span", null, formatDate(chat.timestamp)));
    const closeness = closenessOf(chat.distance);
    if (closeness !== null) {
      const wrap = el("span", "closeness");
      const meter = el("span", "meter");
      const fill = el("span", "meter-fill");
      fill.style.width = Math.round(closeness * 100) + "%";
      meter.append(fill);
      wrap.append(meter, el("span", null, Math.round(closeness * 100) + "% close"));
      wrap.title = "Cosine distance " + chat.distance.toFixed(3);
      meta.append(wrap);
    } else if (typeof chat.length === "number") {
      meta.append(el("span", null, formatCount(chat.length, "character", "characters")));
    }
    button.append(meta);
    if (chat.summary) button.append(el("span", "card-summary", chat.summary));
    if (openChat && openChat.id === chat.id) button.setAttribute("aria-current", "true");
    button.addEventListener("click", () => openConversation(chat.id, button));
    item.append(button);
    return item;
  }

  function renderList(chats) {
    ui.list.replaceChildren(...chats.map(card));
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
    try {
      if (view.mode === "search") {
        ui.heading.textContent = "Results for “" + view.query + "”";
        ui.clear.hidden = false;
        const data = await call("POST", "/chats/search", { query: view.query, limit: SEARCH_LIMIT });
        if (ticket !== listRequest) return;
        renderList(data.results);
        view.next = null;
        ui.listMeta.textContent = data.results.length
          ? "Closest first · " + formatCount(data.results.length, "conversation", "conversations") : "";
        if (!data.results.length) {
          showNotice(ui.notice, "Nothing is stored yet to search.",
            "Once conversations are captured or imported, searching finds them by meaning. " +
            "Clear the search to see the newest.");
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
        renderList(data.chats);
        ui.listMeta.textContent = data.total
          ? formatCount(data.total, "conversation", "conversations") + " stored · newest first" : "";
        if (!data.total) {
          showNotice(ui.notice, "No conversations stored yet.",
            "Conversations appear here once a capture script or the importer sends them to this " +
            "service (POST /ingest). Then search them by meaning from the box above.");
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
      item.append(el("span", "s-title", result.title),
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
    ui.query.value = result.title;
    search(result.title);
  }

  async function suggest(text) {
    const ticket = ++suggestRequest;
    try {
      const data = await call("POST", "/suggest", { text, limit: SUGGEST_LIMIT });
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

  // A turn starts at a line beginning with "User:" or "Assistant:"; text before the first
  // marker, and text without any, is kept as plain text.
  function splitTurns(content) {
    const lead = [];
    const turns = [];
    for (const line of content.split(/\r\n|\n|\r/)) {
      const marker = TURN_MARKER.exec(line);
      if (marker) turns.push({ role: marker[1], lines: [marker[2]] });
      else if (turns.length) turns[turns.length - 1].lines.push(line);
      else lead.push(line);
    }
    return {
      lead: lead.join("\n").trim(),
      turns: turns.map((turn) => ({ role: turn.role, text: turn.lines.join("\n").trim() })),
    };
  }

  function renderConversation(chat) {
    ui.title.textContent = chat.title || "Untitled conversation";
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
    ui.summaryText.textContent = chat.summary;
    const { lead, turns } = splitTurns(chat.content);
    const blocks = [];
    if (lead || !turns.length) blocks.push(el("p", "plain", lead || "(This conversation has no text.)"));
    for (const turn of turns) {
      const block = el("div", "turn " + turn.role.toLowerCase());
      block.append(el("span", "role", turn.role), el("p", "turn-text", turn.text));
      blocks.push(block);
    }
    ui.turns.replaceChildren(...blocks);
  }

  let returnFocus = null;

  async function openConversation(id, from) {
    returnFocus = from || null;
    hideSuggestions();
    ui.layout.classList.add("open");
    ui.detail.hidden = false;
    ui.detailNotice.hidden = true;
    ui.detailBody.hidden = true;
    ui.remove.disabled = true;
    openChat = { id };
    markOpenCard();
    try {
      const chat = await call("GET", "/chats/" + encodeURIComponent(id));
      if (!openChat || openChat.id !== id) return;
      openChat = chat;
      renderConversation(chat);
      ui.detailBody.hidden = false;
      ui.remove.disabled = false;
      ui.detail.scrollTop = 0;
      // Side by side, the list keeps its place; alone on a narrow screen, the conversation opens
      // at its top.
      if (!WIDE_LAYOUT.matches) window.scrollTo(0, 0);
      ui.title.focus({ preventScroll: true });
    } catch (failure) {
      if (!openChat || openChat.id !== id) return;
      showNotice(ui.detailNotice, "Could not open this conversation.", failure.message, true);
    }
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
    ui.confirmText.textContent = "“" + openChat.title + "” will be removed from this machine's " +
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
      showToast("Deleted “" + chat.title + "”.");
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

  loadList();
})();
