// ==UserScript==
// @name         Ostrivane capture
// @namespace    https://github.com/ostrivane
// @version      1.1.0
// @description  Keeps your ChatGPT, Claude and Gemini conversations in your local Ostrivane memory and shows related earlier conversations while you type.
// @match        https://chatgpt.com/*
// @match        https://www.chatgpt.com/*
// @match        https://chat.openai.com/*
// @match        https://claude.ai/*
// @match        https://www.claude.ai/*
// @match        https://gemini.google.com/*
// @match        https://bard.google.com/*
// @match        https://grok.com/*
// @match        https://www.grok.com/*
// @connect      127.0.0.1
// @connect      localhost
// @updateURL    http://127.0.0.1:8000/ostrivane.user.js
// @downloadURL  http://127.0.0.1:8000/ostrivane.user.js
// @grant        GM_xmlhttpRequest
// @grant        GM_getValue
// @grant        GM_setValue
// @grant        GM_deleteValue
// @grant        GM_listValues
// @run-at       document-idle
// @noframes
// ==/UserScript==

(function () {
  'use strict';

  const SERVICE = 'http://127.0.0.1:8000';
  const CAPTURE_DEBOUNCE_MS = 1500;
  const SUGGEST_DEBOUNCE_MS = 400;
  const SUGGEST_MIN_CHARS = 5;
  const SUGGEST_LIMIT = 3;
  // The nearest conversations come back whatever the prompt; only those this close in meaning
  // (cosine distance) are related enough to interrupt the user with. The largest distance at
  // which no unanswerable query of the evaluation set's tuning half shows anything
  // (bench/retrieval; docs/benchmarks.md has the figures).
  const SUGGEST_MAX_DISTANCE = 0.52;
  const RETRY_FIRST_MS = 5000;
  const RETRY_MAX_MS = 30000;
  const REQUEST_TIMEOUT_MS = 60000;
  // Browsers refuse keepalive bodies above 64 KiB; longer conversations go without keepalive.
  const KEEPALIVE_MAX_BYTES = 60000;
  // Captures not stored yet are kept for later: at most this many, of at most this many bytes in all.
  const QUEUE_MAX_ENTRIES = 20;
  const QUEUE_MAX_BYTES = 20 * 1000 * 1000;
  // Answers to a capture that no retry would change: malformed, too large, invalid.
  const REFUSED_FOR_GOOD = [400, 413, 422];

  // BEGIN platforms.json: a copy of clients/platforms.json, which the importer compiles in; a
  // test checks that the two agree.
  const PLATFORM_TABLE = {
    "comment": "The canonical address of a conversation on each chat platform, shared by the importer (compiled in) and the capture script (copied in; a test checks the copy). A URL whose host is one of hosts and whose path matches one of paths becomes canonical, {id} replaced. In a path, '*' stands for any one segment and {id} for the conversation's id (letters, digits, '-' and '_'); a trailing slash, the query string and the fragment never take part.",
    "platforms": [
      {
        "name": "ChatGPT",
        "hosts": [
          "chatgpt.com",
          "www.chatgpt.com",
          "chat.openai.com"
        ],
        "paths": [
          "/c/{id}",
          "/g/*/c/{id}",
          "/project/*/c/{id}"
        ],
        "canonical": "https://chatgpt.com/c/{id}"
      },
      {
        "name": "Claude",
        "hosts": [
          "claude.ai",
          "www.claude.ai"
        ],
        "paths": [
          "/chat/{id}",
          "/project/*/chat/{id}"
        ],
        "canonical": "https://claude.ai/chat/{id}"
      },
      {
        "name": "Gemini",
        "hosts": [
          "gemini.google.com",
          "bard.google.com"
        ],
        "paths": [
          "/app/{id}",
          "/app/c/{id}",
          "/u/*/app/{id}",
          "/gem/*/{id}",
          "/u/*/gem/*/{id}",
          "/chat/{id}"
        ],
        "canonical": "https://gemini.google.com/app/{id}"
      },
      {
        "name": "Grok",
        "hosts": [
          "grok.com",
          "www.grok.com"
        ],
        "paths": [
          "/c/{id}",
          "/chat/{id}"
        ],
        "canonical": "https://grok.com/c/{id}"
      }
    ]
  };
  // END platforms.json

  // What this script knows of each platform's chat page. A page change is a fix to one entry.
  //   turns:      every message of the conversation, in page order
  //   user:       which of them the user wrote (the others are the assistant's)
  //   text:       the part of a message that holds its text (the message itself when absent)
  //   title:      the element that shows the conversation's title, tried before the document title
  //   titleTrim:  what the platform adds to the document title
  //   prompt:     the box the user types into
  const PAGES = {
    ChatGPT: {
      turns: '[data-message-author-role="user"], [data-message-author-role="assistant"]',
      user: '[data-message-author-role="user"]',
      text: '.whitespace-pre-wrap, .markdown',
      title: 'nav a[aria-current="page"]',
      titleTrim: /\s*[-|]\s*ChatGPT\s*$|^ChatGPT$/,
      prompt: '#prompt-textarea',
    },
    Claude: {
      turns: '[data-testid="user-message"], .font-claude-response',
      user: '[data-testid="user-message"]',
      text: null,
      title: '[data-testid="chat-title-button"]',
      titleTrim: /\s*[-|]\s*Claude\s*$|^Claude$/,
      prompt: 'div.ProseMirror[contenteditable="true"]',
    },
    Gemini: {
      turns: 'user-query, model-response',
      user: 'user-query',
      text: '.query-text, message-content',
      title: '.conversation.selected .conversation-title',
      titleTrim: /^Gemini$|\s*[-|]\s*Gemini\s*$/,
      prompt: 'rich-textarea .ql-editor',
    },
  };

  const RULES = PLATFORM_TABLE.platforms.map((rule) => ({
    name: rule.name,
    hosts: rule.hosts,
    paths: rule.paths.map(segments),
    canonical: rule.canonical,
  }));

  // The segments of a path after its leading '/', without the empty one a trailing '/' leaves.
  function segments(path) {
    const parts = path.replace(/^\//, '').replace(/\/$/, '').split('/');
    return parts.length === 1 && parts[0] === '' ? [] : parts;
  }

  const ID = /^[A-Za-z0-9_-]+$/;

  // The id in `parts` when they match `pattern` ('*' any one segment, '{id}' the id), else null.
  function matchPath(pattern, parts) {
    if (pattern.length !== parts.length) return null;
    let id = null;
    for (let i = 0; i < parts.length; i++) {
      if (pattern[i] === '{id}') {
        if (!ID.test(parts[i])) return null;
        id = parts[i];
      } else if (pattern[i] === '*' ? parts[i] === '' : pattern[i] !== parts[i]) {
        return null;
      }
    }
    return id;
  }

  // The platform and canonical URL of the conversation at `href`, or null when it is not one
  // (a new chat before its first answer, a settings page).
  function conversationAt(href) {
    let url;
    try {
      url = new URL(href);
    } catch (e) {
      return null;
    }
    if (url.protocol !== 'https:' && url.protocol !== 'http:') return null;
    const host = url.hostname.toLowerCase();
    const parts = segments(url.pathname);
    for (const rule of RULES) {
      if (!rule.hosts.includes(host)) continue;
      for (const pattern of rule.paths) {
        const id = matchPath(pattern, parts);
        if (id) return { platform: rule.name, url: rule.canonical.replace('{id}', id) };
      }
    }
    return null;
  }

  function platformOfHost(host) {
    const rule = RULES.find((r) => r.hosts.includes(host.toLowerCase()));
    return rule && PAGES[rule.name] ? rule.name : null;
  }

  function codePoints(text) {
    return Array.from(text).length;
  }

  const encoder = new TextEncoder();
  function utf8Bytes(text) {
    return encoder.encode(text).length;
  }

  // ---- Reading the page ----

  function outermost(elements) {
    return elements.filter((el) => !elements.some((other) => other !== el && other.contains(el)));
  }

  function turnText(page) {
    const turns = outermost(Array.from(document.querySelectorAll(page.turns)));
    const parts = [];
    let last = null;
    for (const turn of turns) {
      const body = (page.text && turn.querySelector(page.text)) || turn;
      const text = (body.innerText || body.textContent || '').trim();
      if (!text) continue;
      const speaker = turn.matches(page.user) ? 'User' : 'Assistant';
      parts.push(speaker === last ? text : speaker + ': ' + text);
      last = speaker;
    }
    return parts.join('\n\n');
  }

  function titleOf(page) {
    const shown = page.title && document.querySelector(page.title);
    const text = shown && shown.textContent.trim();
    if (text) return text;
    const documentTitle = document.title.replace(page.titleTrim, '').trim();
    return documentTitle || null;
  }

  // ---- Talking to the service ----

  // Posts `body` to `path`; resolves with the parsed answer, rejects when the service cannot be
  // reached or does not answer 200 (the error's `status` is the answer's status, if any). The
  // userscript manager's request is not bound by the page's origin; a plain fetch with a text/plain
  // body (no preflight) is the fallback.
  function post(path, body) {
    const data = JSON.stringify(body);
    const refusal = (status) => Object.assign(new Error('HTTP ' + status), { status: status });
    if (typeof GM_xmlhttpRequest === 'function') {
      return new Promise((resolve, reject) => {
        GM_xmlhttpRequest({
          method: 'POST',
          url: SERVICE + path,
          headers: { 'Content-Type': 'application/json' },
          data: data,
          timeout: REQUEST_TIMEOUT_MS,
          onload: (response) => {
            if (response.status !== 200) return reject(refusal(response.status));
            try {
              resolve(JSON.parse(response.responseText));
            } catch (e) {
              reject(e);
            }
          },
          onerror: () => reject(new Error('not reachable')),
          ontimeout: () => reject(new Error('timed out')),
        });
      });
    }
    return fetch(SERVICE + path, {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: data,
      mode: 'cors',
      credentials: 'omit',
      keepalive: utf8Bytes(data) <= KEEPALIVE_MAX_BYTES,
    }).then((response) => {
      if (!response.ok) throw refusal(response.status);
      return response.json();
    });
  }

  // ---- The script's own elements, in a shadow root so that page and script styles stay apart ----

  const STYLE = `
    :host { all: initial; }
    .notice, .panel { position: fixed; z-index: 2147483647; font: 13px/1.4 system-ui, sans-serif;
      color: #1f2328; background: #fff; border: 1px solid #d0d7de; border-radius: 8px;
      box-shadow: 0 4px 16px rgba(0,0,0,.12); }
    .notice { left: 16px; bottom: 16px; padding: 6px 10px; max-width: 320px; opacity: .92; }
    .panel { right: 16px; bottom: 96px; width: 320px; max-height: 50vh; overflow: auto; }
    .head { display: flex; align-items: center; justify-content: space-between; padding: 8px 10px;
      border-bottom: 1px solid #eaeef2; font-weight: 600; }
    .close { border: 0; background: none; font-size: 18px; line-height: 1; cursor: pointer; color: #57606a; }
    ul { list-style: none; margin: 0; padding: 0; }
    li { padding: 8px 10px; border-bottom: 1px solid #f0f2f4; }
    li:last-child { border-bottom: 0; }
    a { color: #0969da; text-decoration: none; font-weight: 600; }
    a:hover { text-decoration: underline; }
    .meta { color: #57606a; font-size: 12px; }
    .summary { margin-top: 2px; color: #1f2328; display: -webkit-box; -webkit-line-clamp: 2;
      -webkit-box-orient: vertical; overflow: hidden; }
    @media (prefers-color-scheme: dark) {
      .notice, .panel { color: #e6edf3; background: #161b22; border-color: #30363d; }
      .head, li { border-color: #30363d; }
      a { color: #58a6ff; }
      .meta, .close { color: #8b949e; }
      .summary { color: #e6edf3; }
    }`;

  let shadow = null;
  function ui() {
    if (shadow && shadow.host.isConnected) return shadow;
    const host = document.createElement('div');
    host.id = 'ostrivane-root';
    document.documentElement.appendChild(host);
    shadow = host.attachShadow({ mode: 'open' });
    const style = document.createElement('style');
    style.textContent = STYLE;
    shadow.appendChild(style);
    return shadow;
  }

  function element(tag, className, text) {
    const el = document.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  function showNotice(text) {
    const root = ui();
    let notice = root.querySelector('.notice');
    if (!notice) {
      notice = element('div', 'notice');
      notice.setAttribute('role', 'status');
      root.appendChild(notice);
    }
    notice.textContent = text;
  }

  function hideNotice() {
    const notice = shadow && shadow.querySelector('.notice');
    if (notice) notice.remove();
  }

  function hidePanel() {
    const panel = shadow && shadow.querySelector('.panel');
    if (panel) panel.remove();
  }

  function showPanel(results) {
    hidePanel();
    if (!results.length) return;
    const root = ui();
    const panel = element('div', 'panel');
    panel.setAttribute('role', 'complementary');
    panel.setAttribute('aria-label', 'Related earlier conversations');
    const head = element('div', 'head', 'Related conversations');
    const close = element('button', 'close', '\u00d7');
    close.title = 'Dismiss';
    close.setAttribute('aria-label', 'Dismiss');
    close.addEventListener('click', () => {
      suggestions.dismissed = true;
      hidePanel();
    });
    head.appendChild(close);
    panel.appendChild(head);
    const list = element('ul');
    for (const result of results) {
      const item = element('li');
      const title = element(result.url ? 'a' : 'span', null, result.title || 'Untitled');
      if (result.url) {
        title.href = result.url;
        title.target = '_blank';
        title.rel = 'noopener noreferrer';
      }
      item.appendChild(title);
      const date = result.timestamp ? new Date(result.timestamp * 1000).toLocaleDateString() : '';
      item.appendChild(element('div', 'meta', [result.platform, date].filter(Boolean).join(' \u00b7 ')));
      if (result.summary) item.appendChild(element('div', 'summary', result.summary));
      list.appendChild(item);
    }
    panel.appendChild(list);
    root.appendChild(panel);
  }

  // ---- Captures not stored yet, kept where they outlive the tab ----

  // With a userscript manager they go to its storage, which the pages of every platform share, so
  // that any tab sends what a closed one could not; without one, to the page's localStorage, which
  // only the platform's own pages see. Each conversation is an entry of its own, its newest copy,
  // so that tabs writing at once never overwrite each other's captures. What the storage cannot
  // take (a conversation over the bounds by itself, a full or blocked localStorage) stays in this
  // tab's memory, as long as the tab lives.
  const QUEUE_PREFIX = 'ostrivane.pending ';
  // The tab that sends the queue now, and until when: tabs take turns rather than send each entry
  // twice. Two that claim it at the same moment only send a copy twice, which the service stores
  // once. A claim outlives the longest request, so that a tab that vanished mid-send holds nobody up
  // for longer.
  const SENDER_KEY = 'ostrivane.sender';
  const SENDER_CLAIM_MS = REQUEST_TIMEOUT_MS + 5000;
  const TAB = Math.random().toString(36).slice(2);

  function managerStorage() {
    if (typeof GM_getValue !== 'function' || typeof GM_setValue !== 'function' ||
        typeof GM_deleteValue !== 'function' || typeof GM_listValues !== 'function') return null;
    return {
      get: (key) => {
        const value = GM_getValue(key, null);
        return typeof value === 'string' ? value : null;
      },
      set: (key, value) => GM_setValue(key, value),
      remove: (key) => GM_deleteValue(key),
      keys: () => GM_listValues(),
    };
  }

  function pageStorage() {
    try {
      const storage = window.localStorage;
      return {
        get: (key) => storage.getItem(key),
        set: (key, value) => storage.setItem(key, value),
        remove: (key) => storage.removeItem(key),
        keys: () => Array.from({ length: storage.length }, (_, i) => storage.key(i)),
      };
    } catch (e) {
      return null;  // the browser blocks the site's storage
    }
  }

  const storage = managerStorage() || pageStorage();
  const unkept = new Map();  // key -> entry: this tab's captures that the storage could not take

  function queueKey(url) {
    return QUEUE_PREFIX + url;
  }

  // The kept entry at `key` ({key, text, at, body}), or null. An entry that does not read as one
  // can never be sent, and is removed.
  function entryAt(key) {
    if (unkept.has(key)) return unkept.get(key);
    const text = storage && storage.get(key);
    if (text === null || text === undefined) return null;
    try {
      const { at, body } = JSON.parse(text);
      if (typeof at === 'number' && body && typeof body.url === 'string' && typeof body.content === 'string') {
        return { key: key, text: text, at: at, body: body };
      }
    } catch (e) {
      // removed below
    }
    storage.remove(key);
    return null;
  }

  function queuedKeys() {
    const keys = new Set(unkept.keys());
    if (storage) for (const key of storage.keys()) if (key.startsWith(QUEUE_PREFIX)) keys.add(key);
    return keys;
  }

  // Every kept capture, oldest first.
  function queued() {
    const entries = [];
    for (const key of queuedKeys()) {
      const entry = entryAt(key);
      if (entry) entries.push(entry);
    }
    return entries.sort((a, b) => a.at - b.at);
  }

  // Keeps `body` as its conversation's pending copy, in place of any older one; returns the entry.
  function keep(body) {
    const key = queueKey(body.url);
    const at = Date.now();
    const entry = { key: key, text: JSON.stringify({ at: at, body: body }), at: at, body: body };
    unkept.delete(key);
    if (storage && utf8Bytes(entry.text) <= QUEUE_MAX_BYTES) {
      try {
        storage.set(key, entry.text);
        return entry;
      } catch (e) {
        storage.remove(key);  // its older copy must not be sent after this one
      }
    }
    unkept.set(key, entry);
    return entry;
  }

  // Drops the oldest entries of the storage past its bounds; returns how many it dropped.
  function trim() {
    const entries = queued().filter((entry) => !unkept.has(entry.key));
    let bytes = entries.reduce((sum, entry) => sum + utf8Bytes(entry.text), 0);
    let dropped = 0;
    for (const entry of entries) {
      if (entries.length - dropped <= QUEUE_MAX_ENTRIES && bytes <= QUEUE_MAX_BYTES) break;
      storage.remove(entry.key);
      bytes -= utf8Bytes(entry.text);
      dropped++;
    }
    return dropped;
  }

  function isCurrent(entry) {
    return unkept.has(entry.key) ? unkept.get(entry.key) === entry : !!storage && storage.get(entry.key) === entry.text;
  }

  // Removes `entry`, which the service has answered, unless a newer copy took its place meanwhile.
  function forget(entry) {
    if (unkept.get(entry.key) === entry) unkept.delete(entry.key);
    else if (storage && storage.get(entry.key) === entry.text) storage.remove(entry.key);
  }

  // The tab's claim to send the queue ({tab, until}), or null when none reads as one.
  function sendingHolder() {
    try {
      return JSON.parse(storage.get(SENDER_KEY));
    } catch (e) {
      return null;
    }
  }

  // Whether this tab may send the queue now; claims it for SENDER_CLAIM_MS when it may.
  function claimSending() {
    if (!storage) return true;
    const now = Date.now();
    const holder = sendingHolder();
    if (holder && holder.tab !== TAB && holder.until > now) return false;
    try {
      storage.set(SENDER_KEY, JSON.stringify({ tab: TAB, until: now + SENDER_CLAIM_MS }));
    } catch (e) {
      // a full storage: this tab sends unannounced
    }
    return true;
  }

  function releaseSending() {
    if (storage && (sendingHolder() || {}).tab === TAB) storage.remove(SENDER_KEY);
  }

  // ---- Capture ----

  const sent = new Map();  // url -> the body this tab last had stored for it, as JSON
  const notes = { dropped: 0, refused: 0 };  // since the last capture, for the notice
  let captureTimer = null;
  let retryTimer = null;
  let retryDelay = RETRY_FIRST_MS;
  let sending = false;

  function scheduleCapture() {
    clearTimeout(captureTimer);
    captureTimer = setTimeout(guarded(() => {
      if (!capture()) return;
      if (retryTimer) report();  // the service is away: the next try sends it
      else flush();
    }), CAPTURE_DEBOUNCE_MS);
  }

  // Keeps the conversation on the page when it differs from what was last stored or kept of it;
  // returns its entry, or null when there was nothing new.
  function capture() {
    const where = conversationAt(location.href);
    if (!where || !PAGES[where.platform]) return null;
    const page = PAGES[where.platform];
    const content = turnText(page);
    if (!content) return null;
    const body = { platform: where.platform, title: titleOf(page), url: where.url, content: content };
    const json = JSON.stringify(body);
    const kept = entryAt(queueKey(where.url));
    if (sent.get(where.url) === json || (kept && JSON.stringify(kept.body) === json)) return null;
    const entry = keep(body);
    notes.dropped = trim();
    notes.refused = 0;
    return entry;
  }

  // Sends one kept capture. Resolves true when the service has answered it for good (stored, or
  // refused in a way no retry changes), the entry being then forgotten; false when it could not.
  function send(entry) {
    return post('/ingest', entry.body).then((answer) => {
      if (!answer || answer.status !== 'stored') return false;
      sent.set(entry.body.url, JSON.stringify(entry.body));
      forget(entry);
      return true;
    }, (error) => {
      if (!REFUSED_FOR_GOOD.includes(error.status)) return false;
      notes.refused++;
      forget(entry);
      return true;
    });
  }

  // Sends every kept capture, oldest first and one at a time, captures kept meanwhile included,
  // unless another tab is sending them. When the service cannot be reached, tries again after 5 s,
  // doubling up to 30 s.
  async function flush() {
    if (sending) return;  // the round under way lists the queue again before it ends
    clearTimeout(retryTimer);
    retryTimer = null;
    sending = true;
    let reached = true;
    try {
      if (!claimSending()) return;
      const answered = new Set();  // texts answered in this round, whatever the storage says
      let entries;
      while (reached && (entries = queued().filter((entry) => !answered.has(entry.text))).length) {
        for (const entry of entries) {
          if (!isCurrent(entry)) continue;  // replaced meanwhile: the next listing has its successor
          if (!claimSending()) return;
          reached = await send(entry);
          if (!reached) break;
          answered.add(entry.text);
        }
      }
    } catch (e) {
      console.debug('Ostrivane:', e);
      reached = false;
    } finally {
      sending = false;
      releaseSending();
      if (reached) {
        retryDelay = RETRY_FIRST_MS;
      } else {
        retryTimer = setTimeout(guarded(flush), retryDelay);
        retryDelay = Math.min(retryDelay * 2, RETRY_MAX_MS);
      }
      report();
    }
  }

  function conversations(count) {
    return count + (count === 1 ? ' conversation' : ' conversations');
  }

  function report() {
    const lines = [];
    if (retryTimer) {
      lines.push('Ostrivane could not save ' + conversations(queuedKeys().size) + ' yet (is the service ' +
        'running on 127.0.0.1:8000?). It will try again.');
    }
    if (notes.dropped) {
      lines.push('Ostrivane dropped the oldest ' + conversations(notes.dropped) + ' not saved, to keep at most ' +
        QUEUE_MAX_ENTRIES + ' conversations and ' + QUEUE_MAX_BYTES / 1e6 + ' MB.');
    }
    if (notes.refused) {
      lines.push('The service refused ' + conversations(notes.refused) + ', which will not be sent again.');
    }
    if (lines.length) showNotice(lines.join(' '));
    else hideNotice();
  }

  // ---- Suggestions while typing ----

  const suggestions = { timer: null, asked: '', dismissed: false };

  function promptText(box) {
    return (box.value !== undefined ? box.value : box.innerText || box.textContent || '').trim();
  }

  function onInput(event) {
    const where = platformOfHost(location.hostname);
    const page = where && PAGES[where];
    const box = page && event.target && event.target.closest && event.target.closest(page.prompt);
    if (!box) return;
    clearTimeout(suggestions.timer);
    suggestions.timer = setTimeout(guarded(() => suggest(promptText(box))), SUGGEST_DEBOUNCE_MS);
  }

  function suggest(text) {
    if (!text) suggestions.dismissed = false;  // the prompt was sent or cleared
    if (codePoints(text) < SUGGEST_MIN_CHARS || suggestions.dismissed) {
      if (codePoints(text) < SUGGEST_MIN_CHARS) hidePanel();
      return;
    }
    if (text === suggestions.asked) return;
    suggestions.asked = text;
    post('/suggest', { text: text, limit: SUGGEST_LIMIT }).then((answer) => {
      if (suggestions.asked !== text || suggestions.dismissed) return;  // typing went on
      const here = conversationAt(location.href);
      const results = ((answer && answer.results) || []).filter((r) =>
        typeof r.distance === 'number' && r.distance < SUGGEST_MAX_DISTANCE && (!here || r.url !== here.url));
      showPanel(results);
    }, () => {});  // suggestions are a help, not a duty: a failure shows nothing
  }

  // ---- Wiring, every entry guarded so that nothing here can break the page ----

  function guarded(fn) {
    return function () {
      try {
        return fn.apply(this, arguments);
      } catch (e) {
        console.debug('Ostrivane:', e);
      }
    };
  }

  function start() {
    if (!platformOfHost(location.hostname)) return;
    // The script's own elements hang under <html>, outside what this observes.
    new MutationObserver(guarded(scheduleCapture)).observe(document.body, { childList: true, subtree: true, characterData: true });
    let lastHref = location.href;
    setInterval(guarded(() => {
      if (location.href !== lastHref) {
        lastHref = location.href;
        suggestions.dismissed = false;
        scheduleCapture();
      }
      // Captures kept by other tabs, closed ones included, are this tab's to send as well.
      if (!sending && !retryTimer && queuedKeys().size) flush();
    }), 1000);
    document.addEventListener('input', guarded(onInput), true);
    window.addEventListener('pagehide', guarded(() => {
      clearTimeout(captureTimer);
      const entry = capture();
      releaseSending();
      if (entry) send(entry);  // while the page goes; kept for another tab until it is answered
    }));
    scheduleCapture();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', guarded(start));
  } else {
    guarded(start)();
  }
})();
