#!/usr/bin/env node
// Page bench (printed, never pass/fail): gzip sizes of the build, time from `connections-changed`
// to the repainted list of 100 connections, and the script heap after 1,000 reloads.
// Needs `npm ci && npm run build` in ui/ first. Chromium from PATH or ZBC_CHROMIUM.
// With `--json PATH` the figures are also written there as rows of bench/run's table.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";

const root = resolve(fileURLToPath(import.meta.url), "../../..");
const dist = join(root, "ui/dist");
const require = createRequire(join(root, "ui/package.json"));
const { chromium } = require("playwright-core");
const ROUNDS = Number(process.env.ZBC_BENCH_ROUNDS ?? 60);
const RELOADS = Number(process.env.ZBC_BENCH_RELOADS ?? 1000);
const jsonAt = process.argv.indexOf("--json");
const rows = [];
const nearestRank = (sorted, q) => sorted[Math.min(sorted.length, Math.max(1, Math.ceil(q * sorted.length))) - 1];
const samplesRow = (section, subject, unit, v) => {
  const s = [...v].sort((a, b) => a - b);
  rows.push({ section, subject, unit, n: s.length, median: nearestRank(s, 0.5), p99: nearestRank(s, 0.99), min: s[0], max: s.at(-1) });
};
const valueRow = (section, subject, unit, value) => rows.push({ section, subject, unit, n: 1, value });

if (!existsSync(join(dist, "index.html"))) {
  console.error("bench/page: no build in ui/dist; run (cd ui && npm ci && npm run build) first");
  process.exit(1);
}

// --- sizes ---
const assets = readdirSync(join(dist, "assets")).map((f) => join("assets", f));
const gz = (f) => gzipSync(readFileSync(join(dist, f)), { level: 9 }).length;
const sum = (fs) => fs.reduce((n, f) => n + gz(f), 0);
const js = assets.filter((f) => f.endsWith(".js"));
const css = assets.filter((f) => f.endsWith(".css"));
const fonts = assets.filter((f) => f.endsWith(".woff2"));
const kb = (n) => `${(n / 1024).toFixed(1)} KiB`;
console.log("page sizes (gzip -9):");
console.log(`  script      ${kb(sum(js))}  (${js.length} file)`);
console.log(`  stylesheet  ${kb(sum(css))}  (${css.length} file)`);
console.log(`  fonts       ${kb(sum(fonts))}  (${fonts.length} files; a page in Latin script loads only the latin subset)`);
console.log(`  total       ${kb(sum([...js, ...css, ...fonts, "index.html"]))}`);
valueRow("page size, gzip -9", "script", "KiB", sum(js) / 1024);
valueRow("page size, gzip -9", "stylesheet", "KiB", sum(css) / 1024);
valueRow("page size, gzip -9", "everything (fonts: every subset)", "KiB", sum([...js, ...css, ...fonts, "index.html"]) / 1024);

// --- a browser on the build, with a fake backend serving 100 connections ---
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2" };
const server = createServer((req, res) => {
  const p = new URL(req.url, "http://x").pathname;
  const f = join(dist, p === "/" ? "index.html" : p);
  if (!f.startsWith(dist) || !existsSync(f)) return res.writeHead(404).end();
  res.writeHead(200, { "content-type": TYPES[extname(f)] ?? "application/octet-stream" }).end(readFileSync(f));
});
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const url = `http://127.0.0.1:${server.address().port}/`;
const exe = process.env.ZBC_CHROMIUM || execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
const browser = await chromium.launch({
  executablePath: exe,
  args: ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const page = await browser.newPage({ viewport: { width: 760, height: 640 } });

await page.addInitScript(() => {
  const STATES = ["connecting", "connected", "cutOff", "error"];
  const KINDS = ["sqlserver", "mysql", "postgres", "mongodb", "tcp"];
  const at = "2026-01-05T09:00:00Z";
  const list = [];
  for (let i = 0; i < 100; i++) {
    const id = i.toString(16).padStart(12, "0");
    const state = STATES[i % 4];
    const base = { id, customerName: `Customer ${i}`, pcName: "PC", server: `c${i}.relay.example:${14333 + i}`, createdAt: at, check: null, share: null };
    if (i % 5 === 0) {
      list.push({ ...base, kind: { type: "share", user: `u${i}` }, status: { state, message: state === "connected" ? null : "Waiting for the relay.", since: at },
        share: { version: "1", customerName: base.customerName, hostname: "h.example", appAccess: true, appPort: 5000, appHttps: false, appRoute: "", appUrl: "",
          dbAccess: true, dbPort: 1433, dbKind: "sqlserver", remotePCs: 3, services: [{ name: "Web", port: 8080, https: false, public: false, url: "https://w.example" }],
          dbListening: true, appListening: true, database: { ok: i % 2 === 0, product: "SQL Server 2019", version: "15.0", problem: i % 2 ? "Nothing answers." : null, found: null },
          instances: [], api: { ok: true, status: 200, problem: null }, serviceChecks: [{ ok: true, status: 200, problem: null }] } });
    } else {
      list.push({ ...base, kind: { type: "database", port: 14333 + i, db: KINDS[i % 5] }, status: { state, message: state === "connected" ? null : "Waiting for the relay.", since: at },
        check: { ok: true, product: "SQL Server 2019", version: null, problem: null, found: null, at } });
    }
  }
  const handlers = new Set();
  window.__bench = { list, fire: () => handlers.forEach((h) => h(null)) };
  window.__ZBC_FAKE__ = {
    invoke(name) {
      if (name === "list_connections") return Promise.resolve(JSON.parse(JSON.stringify(window.__bench.list)));
      if (name === "update_state") return Promise.resolve({ version: "0.8.2", checking: false, installing: null, message: null, checkedAt: null });
      if (name === "autostart_is_enabled") return Promise.resolve(true);
      return Promise.resolve(null);
    },
    listen(_n, h) {
      handlers.add(h);
      return () => handlers.delete(h);
    },
  };
});
await page.goto(url);
await page.getByRole("region", { name: "Customer 99 database" }).waitFor();

// --- repaint after an event: one status changes per round ---
const times = await page.evaluate(async (rounds) => {
  const out = [];
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  for (let r = 0; r < rounds; r++) {
    const i = 1 + ((r * 7) % 99);
    const c = window.__bench.list[i];
    const next = c.status.state === "connected" ? "error" : "connected";
    c.status = { ...c.status, state: next, message: next === "connected" ? null : "Waiting for the relay." };
    const section = document.querySelector(`section[aria-label="${c.customerName} ${c.kind.type === "share" ? "server" : "database"}"]`);
    const chip = section.querySelector(".chip");
    const want = next === "connected" ? /Connected|Sharing/ : /Not connected/;
    const t0 = performance.now();
    const changed = new Promise((resolve) => {
      const mo = new MutationObserver(() => {
        if (want.test(chip.textContent)) {
          mo.disconnect();
          resolve();
        }
      });
      mo.observe(chip, { childList: true, characterData: true, subtree: true });
    });
    window.__bench.fire();
    await changed;
    await frame();
    out.push(performance.now() - t0);
    await frame();
  }
  return out;
}, ROUNDS);
times.sort((a, b) => a - b);
const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
console.log(`repaint of 100 connections after connections-changed (${ROUNDS} rounds, one status changed each):`);
console.log(`  median ${q(0.5).toFixed(1)} ms, p95 ${q(0.95).toFixed(1)} ms`);
samplesRow("page repaint after connections-changed", "100 connections, one status changed (Chromium)", "ms", times);

// --- heap after many reloads ---
const cdp = await page.context().newCDPSession(page);
const heap = async () => {
  await cdp.send("HeapProfiler.collectGarbage");
  return (await cdp.send("Runtime.getHeapUsage")).usedSize;
};
const before = await heap();
await page.evaluate(async (n) => {
  for (let r = 0; r < n; r++) {
    const c = window.__bench.list[1 + (r % 99)];
    c.status = { ...c.status, since: new Date(Date.UTC(2026, 0, 5, 9, 0, r % 60)).toISOString() };
    window.__bench.fire();
    await new Promise((ok) => setTimeout(ok, 0));
  }
}, RELOADS);
const after = await heap();
const mb = (n) => `${(n / 1048576).toFixed(2)} MiB`;
console.log(`script heap after garbage collection: ${mb(before)} at start, ${mb(after)} after ${RELOADS} reloads (${after >= before ? "+" : ""}${mb(after - before)})`);

valueRow("page script heap after garbage collection", "at start", "MiB", before / 1048576);
valueRow("page script heap after garbage collection", `after ${RELOADS} reloads of the list`, "MiB", after / 1048576);

await browser.close();
server.close();
if (jsonAt > 0 && process.argv[jsonAt + 1]) writeFileSync(process.argv[jsonAt + 1], JSON.stringify({ bench: "page", rows }, null, 2) + "\n");
