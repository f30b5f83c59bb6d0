import { describe, expect, test } from "vitest";
import { shot } from "./harness";
import { axe, expectTexts, text, useBrowser } from "./setup";
import { CLIENT_STATES, SHARE_STATES, type CardState } from "./states";
import { client, share } from "../fixtures";

const b = useBrowser({ closeAfterEach: false });

async function showState(s: CardState, theme: "light" | "dark") {
  const o = await b.open({
    theme,
    answers: {
      list_connections: { value: s.list },
      ...(s.history ? { connection_history: { value: s.history } } : {}),
      ...(s.holdCheck ? { check_database: { hold: true } } : {}),
    },
  });
  const card = o.page.getByRole("region", { name: s.region });
  await card.waitFor();
  if (s.history) await card.locator(".strip").waitFor();
  await card.locator("details").evaluateAll((ds) => ds.forEach((d) => ((d as HTMLDetailsElement).open = true)));
  return { ...o, card };
}

describe.each(["light", "dark"] as const)("%s theme", (theme) => {
  test.concurrent.each([...CLIENT_STATES, ...SHARE_STATES].map((s) => [s.name, s] as const))("%s", async (name, s) => {
    const { page, card, problems, context } = await showState(s, theme);
    try {
      await expectTexts(card, s.shows, s.hides);
      await shot(page, `${name}-${theme}`);
      expect(await axe(page, theme)).toEqual([]);
      expect(problems).toEqual([]);
    } finally {
      await context.close();
    }
  });
});

describe("chips and wires", () => {
  test.each([
    ["connecting", "Connecting…", "rgb(71, 85, 105)", "rgb(241, 245, 249)", "rgb(250, 178, 25)"],
    ["connected", "Connected", "rgb(21, 128, 61)", "rgb(240, 253, 244)", "rgb(12, 163, 12)"],
    ["cutOff", "Cut off", "rgb(220, 38, 38)", "rgb(254, 242, 242)", "rgb(208, 59, 59)"],
    ["error", "Not connected", "rgb(180, 83, 9)", "rgb(255, 251, 235)", "rgb(250, 178, 25)"],
  ] as const)("%s: %s", async (state, label, fg, bg, wire) => {
    const { page } = await b.open({ answers: { list_connections: { value: [client({ state, check: { ok: true, product: "x", version: null, problem: null, found: null, at: "2026-01-05T09:00:00Z" } })] } } });
    const chip = page.locator(".chip");
    await chip.waitFor();
    expect(await text(chip)).toBe(label);
    const colours = await page.evaluate(() => {
      const c = getComputedStyle(document.querySelector(".chip")!);
      const wires = [...document.querySelectorAll(".wire")].map((w) => getComputedStyle(w).backgroundColor);
      return [c.color, c.backgroundColor, wires];
    });
    expect(colours).toEqual([fg, bg, ["rgb(12, 163, 12)", wire]]);
  });
});

describe("display", () => {
  test("core values show as text, never markup", async () => {
    const evil = '<img src=x onerror="document.title=1">';
    const { page, problems } = await b.open({ answers: { list_connections: { value: [client({ customerName: evil, server: evil, state: "error", message: evil })] } } });
    const card = page.getByRole("region", { name: `${evil} database` });
    await card.waitFor();
    await expectTexts(card, [`This PC: FRONT-DESK`, evil]);
    expect(await page.locator("img").count()).toBe(0);
    expect(await page.title()).toBe("Zelk Bridge Connect");
    expect(problems).toEqual([]);
  });

  test("at 520 px the flow strip stacks and each wire is a 12 px vertical stroke", async () => {
    const { page } = await b.open({ width: 520, answers: { list_connections: { value: [client({ state: "error", message: "x" })] } } });
    await page.locator(".flow").waitFor();
    const r = await page.evaluate(() => {
      const cols = getComputedStyle(document.querySelector(".flow")!).gridTemplateColumns.split(" ").length;
      const w = document.querySelector(".wire:not(.good)")!.getBoundingClientRect();
      return [cols, Math.round(w.height), Math.round(w.width)];
    });
    expect(r).toEqual([1, 12, 2]);
    await shot(page, "client-narrow-light");
  });

  test("the flow strip is hidden from assistive technology and icons are decorative", async () => {
    const { page } = await b.open({ answers: { list_connections: { value: [share(), client()] } } });
    await page.locator(".flow").first().waitFor();
    expect(await page.locator(".flow:not([aria-hidden=true])").count()).toBe(0);
    expect(await page.locator("svg:not([aria-hidden=true])").count()).toBe(0);
  });
});
