#!/usr/bin/env node
// Fails when built CSS uses what the Chrome 102 engine of the web view cannot read:
// nesting, :has(), color-mix(), container queries, dynamic viewport units.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";

const RULES = [
  { name: ":has()", re: /:has\(/i },
  { name: "color-mix()", re: /color-mix\(/i },
  { name: "container query", re: /@container\b|container(-type|-name)?\s*:/i },
  { name: "dynamic viewport unit", re: /\d(\.\d+)?(dvh|dvw|svh|svw|lvh|lvw)\b/i },
];

// Blanks comments and strings (keeping offsets) so only real syntax is looked at.
function code(css) {
  return css.replace(/\/\*[\s\S]*?\*\/|"(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'/g, (m) => m.replace(/[^\n]/g, " "));
}

export function problems(css) {
  const text = code(css);
  const found = [];
  const lineAt = (i) => text.slice(0, i).split("\n").length;
  for (const r of RULES) {
    const m = r.re.exec(text);
    if (m) found.push({ rule: r.name, line: lineAt(m.index) });
  }
  // Nesting: a block opened inside a style rule, or a nesting selector.
  const stack = [];
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (ch === "{") {
      const prelude = text.slice(start, i).trim();
      const parent = stack[stack.length - 1];
      if (parent === "style" || parent === "declarations") found.push({ rule: "nesting", line: lineAt(i) });
      const at = prelude.match(/^@([\w-]+)/);
      let kind = "style";
      if (at) kind = /^(media|supports|layer|document|container|scope)$/i.test(at[1]) ? "group" : "declarations";
      if (parent === "keyframes") kind = "frame";
      if (at && /keyframes$/i.test(at[1])) kind = "keyframes";
      if (/&/.test(prelude)) found.push({ rule: "nesting", line: lineAt(i) });
      stack.push(kind);
      start = i + 1;
    } else if (ch === "}") {
      stack.pop();
      start = i + 1;
    } else if (ch === ";") {
      start = i + 1;
    }
  }
  return found;
}

function cssFiles(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...cssFiles(p));
    else if (name.endsWith(".css")) out.push(p);
  }
  return out;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const dir = process.argv[2] ?? "dist";
  const files = cssFiles(dir);
  if (files.length === 0) {
    console.error(`check-css: no CSS under ${dir}`);
    process.exit(1);
  }
  let bad = 0;
  for (const f of files) {
    for (const p of problems(readFileSync(f, "utf8"))) {
      console.error(`${f}:${p.line}: ${p.rule} is not supported by Chrome 102`);
      bad++;
    }
  }
  if (bad) process.exit(1);
  console.log(`check-css: ${files.length} file(s) fit Chrome 102`);
}
