// Reads JSON strings, one a line, from standard input and writes, for each, one line: the
// JSON string of the href that node's URL parser gives it, or null when the parser rejects it.
"use strict";
const readline = require("node:readline");

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
let pending = [];
const flush = () => {
  if (pending.length === 0) return;
  process.stdout.write(pending.join("\n") + "\n");
  pending = [];
};
lines.on("line", (line) => {
  let href = null;
  try {
    href = new URL(JSON.parse(line)).href;
  } catch {
    href = null;
  }
  pending.push(JSON.stringify(href));
  if (pending.length >= 512) flush();
});
lines.on("close", flush);
