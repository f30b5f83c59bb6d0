// Serves the production build on 127.0.0.1 and opens it in Debian's Chromium through playwright-core.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { Fake, installFake, type FakeConfig } from "./fake";

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = resolve(here, "../../dist");
export const ARTIFACTS = resolve(process.env.ZBC_UI_ARTIFACTS ?? resolve(here, "../../../artifacts/ui"));

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
};

export async function serveDist(): Promise<{ url: string; close: () => Promise<void> }> {
  if (!existsSync(join(DIST, "index.html"))) throw new Error(`no build at ${DIST}: run npm run build first`);
  const server: Server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    const file = join(DIST, path === "/" ? "index.html" : path);
    if (!file.startsWith(DIST) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address() as AddressInfo;
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((ok) => server.close(() => ok())) };
}

export function chromiumPath(): string {
  const set = process.env.ZBC_CHROMIUM;
  if (set) return set;
  try {
    return execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"], { encoding: "utf8" }).trim();
  } catch {
    throw new Error("Chromium not found: install Debian's chromium or set ZBC_CHROMIUM");
  }
}

export function launch(): Promise<Browser> {
  // playwright-core makes a fresh user-data-dir for every launch.
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      "--headless",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export interface Opened {
  context: BrowserContext;
  page: Page;
  fake: Fake;
  problems: string[]; // console errors, page errors and content-policy violations
}

export interface OpenOptions extends FakeConfig {
  theme?: "light" | "dark";
  width?: number;
  height?: number;
  storage?: Record<string, string>;
  clock?: boolean; // install the page clock before the page starts
  clipboard?: boolean;
}

export async function open(browser: Browser, url: string, opts: OpenOptions = {}): Promise<Opened> {
  const context = await browser.newContext({
    viewport: { width: opts.width ?? 760, height: opts.height ?? 640 },
    colorScheme: opts.theme ?? "light",
  });
  if (opts.clipboard !== false) {
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(url).origin });
  }
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error(`content policy: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  if (opts.storage) {
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem("zbc-seeded")) return;
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
      sessionStorage.setItem("zbc-seeded", "1");
    }, opts.storage);
  }
  // Keeps the real clipboard write and notes each text, since reading the clipboard back
  // needs a focused window that headless Chromium does not have.
  await page.addInitScript(() => {
    const clip = navigator.clipboard;
    if (!clip) return;
    const write = clip.writeText.bind(clip);
    const texts: string[] = [];
    Object.defineProperty(window, "__copied", { value: texts });
    clip.writeText = (t: string) => write(t).then(() => void texts.push(t));
  });
  await installFake(page, opts);
  if (opts.clock) await page.clock.install();
  await page.goto(url);
  return { context, page, fake: new Fake(page), problems };
}

export async function shot(page: Page, name: string): Promise<void> {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: true });
}

export function copied(page: Page): Promise<string[]> {
  return page.evaluate(() => [...((window as unknown as { __copied?: string[] }).__copied ?? [])]);
}
