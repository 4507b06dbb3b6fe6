"use strict";
// Conversation text read as Markdown and built as DOM nodes. Stored text only ever reaches the
// page through text nodes: markup in it stays text, and a link is made only for an http or https
// address. Every text node holds an exact slice of the conversation's content, so that a passage
// given as offsets into the content is marked where it shows, whatever the markers around it.
// One pass over the lines, and one over each run of inline text: linear in the text's length.
const renderMarkdown = (() => {
  const FENCE = /^ {0,3}(`{3,}|~{3,})[ \t]*([^\s`]*)/;
  const HEADING = /^ {0,3}(#{1,6})(?:[ \t]+|$)/;
  const RULE = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
  const ITEM = /^([ \t]*)(?:[-*+]|(\d{1,9})[.)])(?:[ \t]+|$)/;
  const BARE_URL = /https?:\/\/[^\s<>"'`]+/y;
  const LINK_TARGET = /[)\s]/g;
  const WORD = /[\p{L}\p{N}]/u;
  const SPACE = /\s/;
  const COPIED_MS = 2000;

  function node(tag, className) {
    const made = document.createElement(tag);
    if (className) made.className = className;
    return made;
  }

  function isWord(ch) { return ch !== undefined && WORD.test(ch); }
  function isSpace(ch) { return ch === undefined || SPACE.test(ch); }

  // A run of inline text: `text` is content[base, base + text.length). `next(token, from)` is
  // where `token` next occurs in the text at or after `from` (text.length when it does not);
  // calls with growing `from` read the text once per token, as a parse from left to right makes.
  function makeRun(content, base, end) {
    const text = content.slice(base, end);
    const found = new Map();
    function next(token, from) {
      const known = found.get(token);
      if (known !== undefined && known >= from) return known;
      let at;
      if (token === LINK_TARGET) {
        LINK_TARGET.lastIndex = from;
        const match = LINK_TARGET.exec(text);
        at = match ? match.index : text.length;
      } else {
        at = text.indexOf(token, from);
        if (at === -1) at = text.length;
      }
      found.set(token, at);
      return at;
    }
    return { text, base, next };
  }

  // Appends content[from, to) (offsets into the run's text) to `parent`, the part within the
  // passage `span` (UTF-16 offsets into the content) in a <mark class="passage">.
  function emit(parent, run, from, to, span) {
    if (from >= to) return;
    const markFrom = span ? Math.max(from, span.start - run.base) : to;
    const markTo = span ? Math.min(to, span.end - run.base) : to;
    if (markFrom >= markTo) {
      parent.append(run.text.slice(from, to));
      return;
    }
    const mark = node("mark", "passage");
    mark.textContent = run.text.slice(markFrom, markTo);
    parent.append(run.text.slice(from, markFrom), mark, run.text.slice(markTo, to));
  }

  // The inline construct that starts at `i`, or null: {tag, from, to (its text), next (where
  // the text after it starts), href, kinds (what may nest in its text)}.
  function inlineAt(run, i, end, kinds) {
    const text = run.text;
    const ch = text[i];
    if (ch === "`") {
      const tick = text[i + 1] === "`" ? "``" : "`";
      if (text[i + tick.length] === "`") return null;
      const close = run.next(tick, i + tick.length);
      if (close >= end || text[close + tick.length] === "`") return null;
      return { tag: "code", from: i + tick.length, to: close, next: close + tick.length };
    }
    if (ch === "*" || ch === "_") {
      const strong = text[i + 1] === ch;
      const kind = strong ? "strong" : "em";
      const token = strong ? ch + ch : ch;
      const inner = i + token.length;
      if (!kinds.has(kind) || isSpace(text[inner]) || text[inner] === ch) return null;
      if (ch === "_" && isWord(text[i - 1])) return null;
      const close = run.next(token, inner);
      if (close >= end || isSpace(text[close - 1])) return null;
      if (ch === "_" && isWord(text[close + token.length])) return null;
      const nested = new Set(kinds);
      nested.delete(kind);
      return { tag: kind, from: inner, to: close, next: close + token.length, kinds: nested };
    }
    if (!kinds.has("a")) return null;
    if (ch === "[") {
      const close = run.next("]", i + 1);
      if (close >= end || text[close + 1] !== "(") return null;
      const target = run.next(LINK_TARGET, close + 2);
      if (target >= end || text[target] !== ")") return null;
      const href = webAddress(text.slice(close + 2, target));
      if (!href || close === i + 1) return null;
      const nested = new Set(kinds);
      nested.delete("a");
      return { tag: "a", from: i + 1, to: close, next: target + 1, href, kinds: nested };
    }
    if (ch === "h" && !isWord(text[i - 1])) {
      BARE_URL.lastIndex = i;
      const match = BARE_URL.exec(text);
      if (!match) return null;
      let stop = Math.min(end, i + match[0].length);
      while (stop > i && ".,;:!?)]*_".includes(text[stop - 1])) stop--;
      const href = webAddress(text.slice(i, stop));
      if (!href) return null;
      return { tag: "a", from: i, to: stop, next: stop, href, kinds: new Set() };
    }
    return null;
  }

  // `address` as the href of a link when it is a whole http or https URL, else null.
  function webAddress(address) {
    if (!/^https?:\/\/\S+$/i.test(address)) return null;
    try {
      const parsed = new URL(address);
      return parsed.protocol === "http:" || parsed.protocol === "https:" ? parsed.href : null;
    } catch (ignored) {
      return null;
    }
  }

  // Appends the inline text of run.text[from, to) to `parent`: code, emphasis and links of the
  // `kinds` allowed ("strong", "em", "a"), all else as text.
  function appendInline(parent, run, from, to, kinds, span) {
    let plain = from;
    let i = from;
    while (i < to) {
      const found = "`*_[h".includes(run.text[i]) ? inlineAt(run, i, to, kinds) : null;
      if (!found) {
        i++;
        continue;
      }
      emit(parent, run, plain, i, span);
      const element = node(found.tag);
      if (found.tag === "code") {
        emit(element, run, found.from, found.to, span);
      } else {
        appendInline(element, run, found.from, found.to, found.kinds, span);
      }
      if (found.href) {
        element.href = found.href;
        element.target = "_blank";
        element.rel = "noopener noreferrer";
      }
      parent.append(element);
      i = plain = found.next;
    }
    emit(parent, run, plain, to, span);
  }

  const ALL_INLINE = new Set(["strong", "em", "a"]);

  // An element of `tag` holding the inline text of content[from, to).
  function inlineBlock(tag, content, from, to, span) {
    const block = node(tag);
    const run = makeRun(content, from, to);
    appendInline(block, run, 0, run.text.length, ALL_INLINE, span);
    return block;
  }

  function codeBlock(content, fence, span) {
    const box = node("div", "code-block");
    const head = node("div", "code-head");
    const language = node("span", "code-language");
    language.textContent = fence.language;
    const copy = node("button", "copy");
    copy.type = "button";
    copy.textContent = "Copy";
    const code = content.slice(fence.from, fence.to);
    let reset = 0;
    copy.addEventListener("click", async () => {
      try {
        await navigator.clipboard.writeText(code);
        copy.textContent = "Copied";
      } catch (ignored) {
        copy.textContent = "Copy failed";
      }
      clearTimeout(reset);
      reset = setTimeout(() => { copy.textContent = "Copy"; }, COPIED_MS);
    });
    head.append(language, copy);
    const pre = node("pre");
    const body = node("code");
    if (fence.language) body.dataset.language = fence.language;
    emit(body, makeRun(content, fence.from, fence.to), 0, fence.to - fence.from, span);
    pre.append(body);
    box.append(head, pre);
    return box;
  }

  // The nodes of content[start, end) read as Markdown: paragraphs (their line breaks kept),
  // headings, ordered and unordered lists (nested by indentation), fenced code blocks with their
  // language and a copy button, rules, and inline code, emphasis and http(s) links. `span`, when
  // given, is a passage as UTF-16 offsets into `content`, marked in <mark class="passage">
  // elements wherever its text shows.
  function render(content, start, end, span) {
    const out = document.createDocumentFragment();
    let paragraph = null;  // {from, to}
    let fence = null;      // {marker, language, from, to}
    const lists = [];      // {indent, ordered, list, item, run: {from, to} | null}, innermost last
    let afterBlank = false;

    function flushItem(level) {
      if (!level.run) return;
      const run = makeRun(content, level.run.from, level.run.to);
      appendInline(level.item, run, 0, run.text.length, ALL_INLINE, span);
      level.run = null;
    }
    function closeParagraph() {
      if (paragraph) out.append(inlineBlock("p", content, paragraph.from, paragraph.to, span));
      paragraph = null;
    }
    function closeLists(indent) {
      while (lists.length && lists[lists.length - 1].indent > indent) flushItem(lists.pop());
    }
    function closeBlocks() {
      closeParagraph();
      closeLists(-1);
    }
    function closeFence() {
      out.append(codeBlock(content, fence, span));
      fence = null;
    }
    function addItem(indent, number, from, to) {
      closeParagraph();
      closeLists(indent);
      const ordered = number !== undefined;
      let level = lists[lists.length - 1];
      if (level && level.indent === indent && level.ordered !== ordered) {
        flushItem(lists.pop());
        level = lists[lists.length - 1];
      }
      if (!level || level.indent < indent) {
        const list = node(ordered ? "ol" : "ul");
        if (ordered && Number(number) !== 1) list.start = Number(number);
        if (level) flushItem(level);
        (level ? level.item : out).append(list);
        level = { indent, ordered, list, item: null, run: null };
        lists.push(level);
      }
      flushItem(level);
      level.item = node("li");
      level.list.append(level.item);
      level.run = { from, to };
    }

    let lineStart = start;
    while (lineStart <= end) {
      let lineEnd = content.indexOf("\n", lineStart);
      if (lineEnd === -1 || lineEnd > end) lineEnd = end;
      const next = lineEnd + 1;
      const textEnd = content[lineEnd - 1] === "\r" && lineEnd > lineStart ? lineEnd - 1 : lineEnd;
      const line = content.slice(lineStart, textEnd);
      let match;
      if (fence) {
        const trimmed = line.trim();
        if (trimmed.length >= fence.marker.length && trimmed === fence.marker[0].repeat(trimmed.length)) {
          closeFence();
        } else {
          if (fence.to < fence.from) fence.from = lineStart;
          fence.to = textEnd;
        }
      } else if (!line.trim()) {
        closeParagraph();
        afterBlank = true;
      } else if ((match = FENCE.exec(line))) {
        closeBlocks();
        fence = { marker: match[1], language: match[2], from: next, to: next - 1 };
      } else if ((match = HEADING.exec(line))) {
        closeBlocks();
        let to = textEnd;
        const from = Math.min(lineStart + match[0].length, to);
        while (to > from && isSpace(content[to - 1])) to--;
        let hashes = to;
        while (hashes > from && content[hashes - 1] === "#") hashes--;
        if (hashes === from || isSpace(content[hashes - 1])) to = hashes;
        while (to > from && isSpace(content[to - 1])) to--;
        out.append(inlineBlock("h" + Math.min(6, match[1].length + 2), content, from, to, span));
      } else if (RULE.test(line)) {
        closeBlocks();
        out.append(node("hr"));
      } else if ((match = ITEM.exec(line))) {
        addItem(match[1].length, match[2], lineStart + match[0].length, textEnd);
      } else {
        const innermost = lists[lists.length - 1];
        const indented = line[0] === " " || line[0] === "\t";
        if (innermost && (!afterBlank || indented)) {
          if (innermost.run) innermost.run.to = textEnd;
          else innermost.run = { from: lineStart, to: textEnd };
        } else {
          closeLists(-1);
          if (paragraph) paragraph.to = textEnd;
          else paragraph = { from: lineStart, to: textEnd };
        }
      }
      if (line.trim()) afterBlank = false;
      lineStart = next;
    }
    if (fence) closeFence();
    closeBlocks();
    return out;
  }

  return render;
})();
