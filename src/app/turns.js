"use strict";
// The turns of a conversation's text, as the importer and the capture script write them.
const TURN_SPEAKERS = ["User", "Assistant"];

const splitTurns = (() => {
  const TURN_MARKER = new RegExp("^(" + TURN_SPEAKERS.join("|") + "):[ \\t]?");
  const LINE_BREAK = /\r\n|\n/g;

  // A turn starts at a line beginning with "User:" or "Assistant:"; text before the first
  // marker, and text without any, is kept as plain text. Each block is where its text lies in
  // `content` (UTF-16 offsets), so that a passage found in the content can be shown in it.
  // Returns {lead, turns}: lead is {role: null, start, end}, each turn {role, start, end}, role
  // one of TURN_SPEAKERS, every block's white space at either end left out. O(length).
  function splitTurns(content) {
    const lead = { role: null, start: 0, end: 0 };
    const turns = [];
    let block = lead;
    let lineStart = 0;
    while (lineStart <= content.length) {
      LINE_BREAK.lastIndex = lineStart;
      const lineBreak = LINE_BREAK.exec(content);
      const lineEnd = lineBreak ? lineBreak.index : content.length;
      const marker = TURN_MARKER.exec(content.slice(lineStart, lineEnd));
      if (marker) {
        block = { role: marker[1], start: lineStart + marker[0].length, end: lineEnd };
        turns.push(block);
      } else {
        block.end = lineEnd;
      }
      if (!lineBreak) break;
      lineStart = lineEnd + lineBreak[0].length;
    }
    for (const each of [lead, ...turns]) {
      const text = content.slice(each.start, each.end);
      each.start += text.length - text.trimStart().length;
      each.end = Math.max(each.start, each.end - (text.length - text.trimEnd().length));
    }
    return { lead, turns };
  }

  return splitTurns;
})();
