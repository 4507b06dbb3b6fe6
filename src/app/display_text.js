"use strict";
// Stored text shown in a few lines (a search's passage, a summary): read as turns and Markdown
// as the conversation itself is (turns.js, markdown.js), then shown without their markers, code
// kept as code. The page shows every such text through here, and only through here.
const appendDisplayText = (() => {
  // A summary joins its sentences with spaces, so that a turn's marker may stand inside a line:
  // there, as at a line's start, it begins a turn.
  const INLINE_TURN = new RegExp("[ \\t]+(?=(?:" + TURN_SPEAKERS.join("|") + "):[ \\t])", "g");

  // The pieces of the text shown: {code: "" (prose), "inline" or "block", text}.
  class Pieces {
    constructor() { this.list = []; }
    add(text, code = "") {
      const last = this.list[this.list.length - 1];
      if (!code && last && !last.code) last.text += text;
      else this.list.push({ code, text });
    }
    // A line break between blocks, one however many blocks end there. A block of code holds its
    // own, which shows no empty line where a break after the block would.
    breakLine() {
      const last = this.list[this.list.length - 1];
      if (last && !(last.code !== "inline" && last.text.endsWith("\n"))) this.add("\n");
    }
  }

  // Adds the text of the nodes renderMarkdown built to `pieces`: lists' items each on a line
  // after a bullet or their number, a code block's text without its heading, markers dropped.
  function flatten(nodes, pieces) {
    for (const child of nodes) {
      if (child.nodeType === Node.TEXT_NODE) {
        pieces.add(child.textContent);
        continue;
      }
      if (child.nodeType !== Node.ELEMENT_NODE) continue;
      const tag = child.tagName;
      if (child.classList.contains("code-block")) {
        pieces.breakLine();
        pieces.add(child.querySelector("pre").textContent + "\n", "block");
      } else if (tag === "CODE") {
        pieces.add(child.textContent, "inline");
      } else if (tag === "UL" || tag === "OL") {
        let number = tag === "OL" ? child.start : 0;
        for (const item of child.children) {
          pieces.breakLine();
          pieces.add(tag === "OL" ? number++ + ". " : "• ");
          flatten(item.childNodes, pieces);
        }
        pieces.breakLine();
      } else if (tag === "HR" || /^(P|H[1-6])$/.test(tag)) {
        pieces.breakLine();
        flatten(child.childNodes, pieces);
        pieces.breakLine();
      } else {
        flatten(child.childNodes, pieces);
      }
    }
  }

  // Where each of `terms` occurs in `text`, as [start, end) ranges in order, none overlapping:
  // where two overlap, the one starting first (then the longer) wins.
  function termRanges(text, terms) {
    const found = [];
    for (const term of new Set(terms)) {
      if (typeof term !== "string" || !term) continue;
      for (let at = text.indexOf(term); at !== -1; at = text.indexOf(term, at + term.length)) {
        found.push([at, at + term.length]);
      }
    }
    found.sort((a, b) => a[0] - b[0] || b[1] - a[1]);
    const kept = [];
    for (const range of found) {
      if (!kept.length || range[0] >= kept[kept.length - 1][1]) kept.push(range);
    }
    return kept;
  }

  // Appends text[from, to) to `parent`, the parts within `ranges` in <mark> elements.
  function appendMarked(parent, text, from, to, ranges) {
    const appendText = (start, end) => { if (end > start) parent.append(text.slice(start, end)); };
    let done = from;
    for (const [start, end] of ranges) {
      if (end <= done || start >= to) continue;
      const markFrom = Math.max(start, done), markTo = Math.min(end, to);
      const mark = document.createElement("mark");
      mark.textContent = text.slice(markFrom, markTo);
      appendText(done, markFrom);
      parent.append(mark);
      done = markTo;
    }
    appendText(done, to);
  }

  // Appends `stored` to `node` as display text: turns without their "User:" and "Assistant:",
  // Markdown without its markup (emphasis, headings, links as their text, list items after "•"
  // or their number), inline code in <code>, a code block in <code class="code-lines"> with its
  // line breaks; every block ends in a line break (a code block's inside its element), which
  // the element's white-space shows or folds.
  // Each occurrence of each of `terms` (texts as they appear in `stored`) in the text shown is
  // in <mark> elements, in code too. Returns `node`. O(length × terms).
  function appendDisplayText(node, stored, terms) {
    const text = stored.replace(/\r\n?/g, "\n").replace(INLINE_TURN, "\n");
    const { lead, turns } = splitTurns(text);
    const pieces = new Pieces();
    for (const block of [lead, ...turns]) {
      if (block.end <= block.start) continue;
      pieces.breakLine();
      flatten(renderMarkdown(text, block.start, block.end, null).childNodes, pieces);
    }
    const list = pieces.list;
    while (list.length && !list[0].code && !list[0].text.trim()) list.shift();
    const last = list[list.length - 1];
    if (last && !last.code) last.text = last.text.replace(/\n+$/, "");
    if (last && !last.text) list.pop();
    const shown = list.map((piece) => piece.text).join("");
    const ranges = termRanges(shown, terms || []);
    let at = 0;
    for (const piece of list) {
      const end = at + piece.text.length;
      let parent = node;
      if (piece.code) {
        parent = document.createElement("code");
        if (piece.code === "block") parent.className = "code-lines";
        node.append(parent);
      }
      appendMarked(parent, shown, at, end, ranges);
      at = end;
    }
    return node;
  }

  return appendDisplayText;
})();
