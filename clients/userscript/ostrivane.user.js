// ==UserScript==
// @name         Ostrivane capture
// @namespace    https://github.com/ostrivane
// @version      1.0.0
// @description  Keeps your ChatGPT, Claude and Gemini conversations in your local Ostrivane memory and shows related earlier conversations while you type.
// @match        https://chatgpt.com/*
// @match        https://www.chatgpt.com/*
// @match        https://chat.openai.com/*
// @match        https://claude.ai/*
// @match        https://www.claude.ai/*
// @match        https://gemini.google.com/*
// @match        https://bard.google.com/*
// @connect      127.0.0.1
// @connect      localhost
// @grant        GM_xmlhttpRequest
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
  const RETRY_FIRST_MS = 5000;
  const RETRY_MAX_MS = 30000;
  const REQUEST_TIMEOUT_MS = 60000;
  // Browsers refuse keepalive bodies above 64 KiB; longer conversations go without keepalive.
  const KEEPALIVE_MAX_BYTES = 60000;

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
          "/u/*/app/{id}",
          "/gem/*/{id}",
          "/u/*/gem/*/{id}",
          "/chat/{id}"
        ],
        "canonical": "https://gemini.google.com/app/{id}"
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
  // reached or does not answer 200. The userscript manager's request is not bound by the page's
  // origin; a plain fetch with a text/plain body (no preflight) is the fallback.
  function post(path, body) {
    const data = JSON.stringify(body);
    if (typeof GM_xmlhttpRequest === 'function') {
      return new Promise((resolve, reject) => {
        GM_xmlhttpRequest({
          method: 'POST',
          url: SERVICE + path,
          headers: { 'Content-Type': 'application/json' },
          data: data,
          timeout: REQUEST_TIMEOUT_MS,
          onload: (response) => {
            if (response.status !== 200) return reject(new Error('HTTP ' + response.status));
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
      keepalive: data.length <= KEEPALIVE_MAX_BYTES,
    }).then((response) => {
      if (!response.ok) throw new Error('HTTP ' + response.status);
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

  // ---- Capture ----

  const sent = new Map();     // url -> the body last stored for it
  const pending = new Map();  // url -> a body not stored yet
  let captureTimer = null;
  let retryTimer = null;
  let retryDelay = RETRY_FIRST_MS;
  let sending = false;

  function scheduleCapture() {
    clearTimeout(captureTimer);
    captureTimer = setTimeout(guarded(capture), CAPTURE_DEBOUNCE_MS);
  }

  function capture() {
    const where = conversationAt(location.href);
    if (!where || !PAGES[where.platform]) return;
    const page = PAGES[where.platform];
    const content = turnText(page);
    if (!content) return;
    const body = { platform: where.platform, title: titleOf(page), url: where.url, content: content };
    const key = JSON.stringify(body);
    if (sent.get(where.url) === key || (pending.has(where.url) && JSON.stringify(pending.get(where.url)) === key)) return;
    pending.set(where.url, body);
    if (!retryTimer && !sending) flush();
  }

  // Sends every pending conversation; what fails stays pending and is tried again later.
  function flush() {
    retryTimer = null;
    sending = true;
    const bodies = Array.from(pending.values());
    Promise.allSettled(bodies.map((body) => post('/ingest', body).then((answer) => {
      if (!answer || answer.status !== 'stored') throw new Error((answer && answer.message) || 'not stored');
      const key = JSON.stringify(body);
      sent.set(body.url, key);
      if (pending.has(body.url) && JSON.stringify(pending.get(body.url)) === key) pending.delete(body.url);
    }))).then((outcomes) => {
      sending = false;
      if (pending.size === 0) {
        retryDelay = RETRY_FIRST_MS;
        hideNotice();
        return;
      }
      const failed = outcomes.some((outcome) => outcome.status === 'rejected');
      if (failed) {
        showNotice('Ostrivane could not save this conversation yet (is the service running on ' +
          '127.0.0.1:8000?). It will try again.');
        retryTimer = setTimeout(guarded(flush), retryDelay);
        retryDelay = Math.min(retryDelay * 2, RETRY_MAX_MS);
      } else {
        retryTimer = setTimeout(guarded(flush), 0);  // changed while it was being sent
      }
    });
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
      const results = ((answer && answer.results) || []).filter((r) => !here || r.url !== here.url);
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
    }), 1000);
    document.addEventListener('input', guarded(onInput), true);
    window.addEventListener('pagehide', guarded(() => {
      clearTimeout(captureTimer);
      capture();
    }));
    scheduleCapture();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', guarded(start));
  } else {
    guarded(start)();
  }
})();
