#!/usr/bin/env node
// Holds the page build to what the agent embeds: dist/index.html, one script
// and one stylesheet under dist/assets/, nothing else, and no inline script
// (the window's content security policy would refuse one).
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const dist = process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), "..", "dist");
const problems = [];

function listFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? listFiles(path) : [relative(dist, path).split("\\").join("/")];
  });
}

let files = [];
try {
  files = listFiles(dist).sort();
} catch (error) {
  console.error(`check-dist: cannot read ${dist}: ${error.message}`);
  process.exit(1);
}

const scripts = files.filter((f) => /^assets\/index-[A-Za-z0-9_-]+\.js$/.test(f));
const styles = files.filter((f) => /^assets\/index-[A-Za-z0-9_-]+\.css$/.test(f));
const expected = new Set(["index.html", ...scripts, ...styles]);

if (!files.includes("index.html")) problems.push("index.html is missing");
if (scripts.length !== 1) problems.push(`expected one script assets/index-*.js, found ${scripts.length}`);
if (styles.length !== 1) problems.push(`expected one stylesheet assets/index-*.css, found ${styles.length}`);
for (const f of files) if (!expected.has(f)) problems.push(`unexpected file ${f}`);

if (files.includes("index.html")) {
  const html = readFileSync(join(dist, "index.html"), "utf8");
  const scriptTags = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)];
  if (scriptTags.length !== 1) problems.push(`index.html has ${scriptTags.length} script elements, expected one`);
  for (const [, attrs, body] of scriptTags) {
    if (body.trim() !== "") problems.push("index.html has an inline script");
    if (!/\bsrc=/.test(attrs)) problems.push("index.html has a script without src");
  }
  if (/\son[a-z]+\s*=/i.test(html)) problems.push("index.html has an inline event handler");
  if (/javascript:/i.test(html)) problems.push("index.html has a javascript: address");

  const refs = (pattern) => [...html.matchAll(pattern)].map((m) => m[1]);
  const scriptRefs = refs(/<script\b[^>]*\bsrc="([^"]+)"/gi);
  const styleRefs = refs(/<link\b[^>]*\brel="stylesheet"[^>]*\bhref="([^"]+)"/gi);
  if (scripts.length === 1 && (scriptRefs.length !== 1 || scriptRefs[0] !== `/${scripts[0]}`)) {
    problems.push(`index.html must load /${scripts[0]} and nothing else, loads ${JSON.stringify(scriptRefs)}`);
  }
  if (styles.length === 1 && (styleRefs.length !== 1 || styleRefs[0] !== `/${styles[0]}`)) {
    problems.push(`index.html must link /${styles[0]} and nothing else, links ${JSON.stringify(styleRefs)}`);
  }
  if (!/<script\b[^>]*\btype="module"[^>]*\bcrossorigin\b/i.test(html)) {
    problems.push("the script must be a module requested with crossorigin");
  }
  if (!/<link\b[^>]*\bcrossorigin\b/i.test(html)) problems.push("the stylesheet must be requested with crossorigin");
  if (!/<html lang="en">/i.test(html)) problems.push('index.html must declare lang="en"');
  if (!/<title>Tallyweave<\/title>/.test(html)) problems.push("index.html must be titled Tallyweave");
  if (!/<div id="root"><\/div>/.test(html)) problems.push('index.html must hold an empty <div id="root">');
}

if (problems.length > 0) {
  for (const p of problems) console.error(`check-dist: ${p}`);
  process.exit(1);
}
console.log(`check-dist: ok (${files.join(", ")})`);
