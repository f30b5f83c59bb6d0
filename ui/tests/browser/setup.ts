// One browser and one build server per test file; helpers to read what a person sees.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import type { Browser, Locator, Page } from "playwright-core";
import { launch, open, serveDist, type OpenOptions, type Opened } from "./harness";

// Pages are closed after each test, unless the file runs its tests at once and closes its own.
export function useBrowser({ closeAfterEach = true } = {}) {
  const env = {} as { browser: Browser; url: string; close: () => Promise<void> };
  const opened: Opened[] = [];
  beforeAll(async () => {
    const s = await serveDist();
    env.url = s.url;
    env.close = s.close;
    env.browser = await launch();
  });
  afterEach(async () => {
    if (!closeAfterEach) return;
    await Promise.all(opened.splice(0).map((o) => o.context.close()));
  });
  afterAll(async () => {
    await env.browser?.close();
    await env.close?.();
  });
  return {
    async open(opts: OpenOptions = {}): Promise<Opened> {
      const o = await open(env.browser, env.url, opts);
      opened.push(o);
      return o;
    },
  };
}

export const text = async (l: Locator) => (await l.innerText()).replace(/\s+/g, " ").trim();

export async function expectTexts(l: Locator, wanted: string[], unwanted: string[] = []) {
  const t = await text(l);
  for (const w of wanted) expect(t, `shows "${w}"`).toContain(w);
  for (const u of unwanted) expect(t, `does not show "${u}"`).not.toContain(u);
}

const require = createRequire(import.meta.url);
const AXE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

// Colour pairs of the house palette that are under 4.5:1 and kept as they are.
export const KNOWN_CONTRAST = [
  { theme: "light", fg: "#64748b", bg: "#f6f8fb", what: "muted on surface" },
  { theme: "light", fg: "#64748b", bg: "#f1f5f9", what: "muted on sunken" },
  { theme: "light", fg: "#dc2626", bg: "#fef2f2", what: "bad on bad-soft" },
  { theme: "light", fg: "#dc2626", bg: "#f1f5f9", what: "bad on sunken (failed check lines)" },
  { theme: "dark", fg: "#3b82f6", bg: "#15233f", what: "accent on accent-soft (relay node)" },
  { theme: "dark", fg: "#ffffff", bg: "#3b82f6", what: "white on accent" },
];

export async function axe(page: Page, theme: "light" | "dark"): Promise<string[]> {
  await page.evaluate(AXE);
  const violations = await page.evaluate(async () => {
    const r = await (window as any).axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] },
      resultTypes: ["violations"],
    });
    return r.violations.map((v: any) => ({
      id: v.id,
      nodes: v.nodes.map((n: any) => ({ target: n.target.join(" "), data: n.any[0]?.data ?? null })),
    }));
  });
  const left: string[] = [];
  for (const v of violations as { id: string; nodes: { target: string; data: any }[] }[]) {
    for (const n of v.nodes) {
      if (v.id === "color-contrast" && n.data) {
        const known = KNOWN_CONTRAST.some((k) => k.theme === theme && k.fg === n.data.fgColor && k.bg === n.data.bgColor);
        if (known) continue;
        left.push(`${v.id}: ${n.target} ${n.data.fgColor} on ${n.data.bgColor} (${n.data.contrastRatio})`);
      } else {
        left.push(`${v.id}: ${n.target}`);
      }
    }
  }
  return left;
}
