// The production build in Qt 6.4's own web engine (Chrome 102), under Xvfb, with the fake backend:
// what the Chromium tests cannot show, that the page runs on the engine it ships in.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, expect, test } from "vitest";
import { ARTIFACTS, serveDist } from "../browser/harness";
import { fakeSource } from "../browser/fake";
import { check, client, instance, probe, share } from "../fixtures";
import { Cdp } from "./cdp";
import { pixel } from "./png";

const here = dirname(fileURLToPath(import.meta.url));
const has = (cmd: string) => {
  try {
    execFileSync("sh", ["-c", cmd], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
};
const ready = has("command -v g++ && command -v xvfb-run && pkg-config --exists Qt6WebEngineWidgets");

let dir: string;
let view: ChildProcess | null = null;
let server: Awaited<ReturnType<typeof serveDist>>;
let cdp: Cdp;
const problems: string[] = [];

function freePort(): Promise<number> {
  return new Promise((ok) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address() as { port: number };
      s.close(() => ok(port));
    });
  });
}

const LIST = [
  share({ info: { database: probe({ ok: false, product: null, version: null, problem: "Nothing answers on port 1433." }), instances: [instance({ tcpPort: 1434 })] } }),
  client({ check: check() }),
  client({ id: "bbbbbbbbbbbb", customerName: "Beta Foods", db: "mysql", state: "cutOff", message: "The server's owner cut this PC off in Zelk Bridge." }),
];

beforeAll(async () => {
  if (!ready) return;
  dir = mkdtempSync(join(tmpdir(), "zbc-engine-"));
  const exe = join(dir, "view");
  execFileSync("sh", ["-c", `g++ -std=c++17 -fPIC "${join(here, "view.cpp")}" -o "${exe}" $(pkg-config --cflags --libs Qt6WebEngineWidgets Qt6Widgets)`]);
  server = await serveDist();
  const port = await freePort();
  mkdirSync(join(dir, "home"));
  mkdirSync(join(dir, "run"), { mode: 0o700 });
  view = spawn("xvfb-run", ["-a", "-s", "-screen 0 1024x800x24", exe, "about:blank"], {
    env: {
      ...process.env,
      HOME: join(dir, "home"),
      XDG_RUNTIME_DIR: join(dir, "run"),
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      // Chromium's sandbox refuses to run as root, as in CI; the product never sets this.
      ...(process.getuid?.() === 0 ? { QTWEBENGINE_DISABLE_SANDBOX: "1" } : {}),
    },
    stdio: "ignore",
    detached: true,
  });
  const end = Date.now() + 30_000;
  for (;;) {
    try {
      cdp = await Cdp.page(port);
      break;
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, 100)); // the engine is still starting: no event to wait on
    }
  }
  cdp.on((method, params) => {
    if (method === "Runtime.exceptionThrown") problems.push(`exception: ${params.exceptionDetails.exception?.description}`);
    if (method === "Runtime.consoleAPICalled" && params.type === "error") problems.push(`console: ${params.args.map((a: any) => a.value).join(" ")}`);
    if (method === "Log.entryAdded" && params.entry.level === "error") problems.push(`log: ${params.entry.text}`);
  });
  await Promise.all([cdp.send("Runtime.enable"), cdp.send("Log.enable"), cdp.send("Page.enable")]);
  await cdp.send("Page.addScriptToEvaluateOnNewDocument", {
    source: `document.addEventListener("securitypolicyviolation", (e) => console.error("content policy: " + e.violatedDirective));
${fakeSource({ answers: { list_connections: { value: LIST } }, autostart: true })}`,
  });
}, 90_000);

afterAll(async () => {
  cdp?.close();
  if (view?.pid) {
    try {
      process.kill(-view.pid, "SIGTERM");
    } catch {
      // already gone
    }
  }
  await server?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Resolves inside the page on the first frame where the condition holds.
const waitFor = (expr: string) =>
  cdp.evaluate(`new Promise((ok) => { const t = () => ((${expr}) ? ok(true) : requestAnimationFrame(t)); t(); })`);

async function screenshot(name: string) {
  const { data } = await cdp.send<{ data: string }>("Page.captureScreenshot", { format: "png" });
  mkdirSync(ARTIFACTS, { recursive: true });
  writeFileSync(join(ARTIFACTS, `${name}.png`), Buffer.from(data, "base64"));
}

test.skipIf(!ready)("the page runs in Qt 6.4's engine: cards, dialog, theme; no console or content-policy error", async () => {
  await cdp.send("Page.navigate", { url: server.url });
  await waitFor(`!!document.querySelector("section[aria-label='Beta Foods database']")`);
  const facts = await cdp.evaluate<Record<string, unknown>>(`(async () => {
    await document.fonts.ready;
    return {
      chrome: Number((navigator.userAgent.match(/Chrome\\/(\\d+)/) || [])[1]),
      font: document.fonts.check('14px "Inter Variable"'),
      inert: "inert" in HTMLElement.prototype,
      texts: document.body.innerText.includes("Instance SQLEXPRESS: running, TCP/IP on, port 1434") && document.body.innerText.includes("The server's owner cut this PC off in Zelk Bridge."),
      flowColumns: getComputedStyle(document.querySelector(".flow")).gridTemplateColumns.split(" ").length,
    };
  })()`);
  expect(facts).toEqual({ chrome: 102, font: true, inert: true, texts: true, flowColumns: 5 });
  await screenshot("engine-cards-light");
  await cdp.evaluate(`document.querySelector("section[aria-label='Beta Foods database'] .btn.danger").click()`);
  await waitFor(`!!document.querySelector("[role=dialog]")`);
  expect(await cdp.evaluate(`[document.activeElement.textContent.trim(), document.querySelector(".page").inert]`)).toEqual(["Keep it", true]);
  await screenshot("engine-remove-dialog-light");
  await cdp.evaluate(`document.querySelector("[role=dialog] [data-safe]").click()`);
  await cdp.evaluate(`[...document.querySelectorAll(".theme-btn")].find((b) => b.textContent.trim() === "Dark").click()`);
  await waitFor(`getComputedStyle(document.body).backgroundColor === "rgb(11, 15, 23)"`);
  await screenshot("engine-cards-dark");
  // The dark theme's scrollbar is dark too: a light track beside dark cards is the engine's default.
  const size = await cdp.evaluate<[number, number, number]>(`(async () => {
    document.querySelector("main").style.paddingBottom = "3000px";
    await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
    return [innerWidth, innerHeight, document.documentElement.scrollHeight];
  })()`);
  expect(size[2]).toBeGreaterThan(size[1]);
  const { data } = await cdp.send<{ data: string }>("Page.captureScreenshot", { format: "png" });
  writeFileSync(join(ARTIFACTS, "engine-scrollbar-dark.png"), Buffer.from(data, "base64"));
  const png = Buffer.from(data, "base64");
  const light = (x: number, y: number) => {
    const [r, g, b] = pixel(png, x, y);
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const track = light(size[0] - 6, size[1] - 30);
  const thumb = light(size[0] - 6, 40);
  expect(track, "the track is as dark as the page").toBeLessThan(30);
  expect(thumb, "the thumb stands out from the track without glaring").toBeGreaterThan(track + 15);
  expect(thumb).toBeLessThan(120);
  expect(problems).toEqual([]);
});
