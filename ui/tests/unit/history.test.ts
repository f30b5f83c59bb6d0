import { describe, expect, test } from "vitest";
import { DAY_MS, firstSentence, percentText, spanText, timeline } from "../../src/lib/history";
import type { HistoryEntry } from "../../src/lib/types";

const NOW = Date.parse("2026-01-05T12:00:00Z");
const at = (msAgo: number) => new Date(NOW - msAgo).toISOString();
const H = 3_600_000;
const state = (msAgo: number, s: string, message: string | null = null): HistoryEntry => ({ type: "state", state: s, message, at: at(msAgo) });
const clock = (msAgo: number) => new Date(NOW - msAgo).toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit" });

describe("uptime line", () => {
  test.each([
    ["nothing known", [], null],
    ["up all day", [state(30 * H, "connected")], "Up 100 % in the last 24 h"],
    ["a short drop that came back", [state(30 * H, "connected"), state(2 * H, "cutOff", "The relay was unreachable. It tries again."), state(2 * H - 6000, "connected")],
      `Up 99.9 % in the last 24 h · last drop ${clock(2 * H)}, cut off for 6 s: The relay was unreachable.`],
    ["down now", [state(10 * H, "connected"), state(H, "error", "frpc is missing.")], `Up 90 % in the last 10 h · not connected since ${clock(H)}: frpc is missing.`],
    ["a retry between drop and return counts as one drop", [state(4 * H, "connected"), state(3 * H, "connecting"), state(3 * H - 1000, "error", "Refused."), state(2 * H, "connected")],
      `Up 75 % in the last 4 h · last drop ${clock(3 * H)}, reconnecting for 1 h`],
    ["only the last 24 h count", [state(48 * H, "cutOff"), state(24 * H, "connected")], "Up 100 % in the last 24 h"],
    ["torn or foreign entries are left out", [state(H, "connected"), state(H / 2, "sleeping"), { type: "skipped", count: 2, message: "disk full", at: at(H / 4) } as HistoryEntry],
      "Up 100 % in the last hour"],
  ])("%s", (_what, entries, summary) => {
    expect(timeline(entries, NOW, false, "en-GB").summary).toBe(summary);
  });

  test("a share says sharing", () => {
    expect(timeline([state(30 * H, "connected")], NOW, true).summary).toBe("Sharing 100 % in the last 24 h");
  });
});

describe("strip", () => {
  test("segments cover the window in order, in the wires' tones, with a hover and words for screen readers", () => {
    const t = timeline([state(30 * H, "connected"), state(6 * H, "cutOff", "Link disabled."), state(3 * H, "connected")], NOW, false, "en-GB");
    expect(t.segments.map((s) => [s.state, s.tone, Math.round(s.left), Math.round(s.width)])).toEqual([
      ["connected", "good", 0, 75],
      ["cutOff", "critical", 75, 13],
      ["connected", "good", 88, 13],
    ]);
    expect(t.segments[1].title).toBe(`Cut off ${clock(6 * H)}–${clock(3 * H)}: Link disabled.`);
    expect(t.spoken).toBe(`Timeline of the last 24 h: ${t.segments.map((s) => s.title).join("; ")}.`);
  });

  test("checks are ticks with their round-trip time", () => {
    const t = timeline(
      [state(2 * H, "connected"), { type: "check", ok: true, product: "PostgreSQL", problem: null, rtt_ms: 34, at: at(H) },
        { type: "check", ok: false, product: null, problem: "No answer.", rtt_ms: null, at: at(H / 2) }, { type: "check", ok: true, product: null, problem: null, rtt_ms: 1, at: at(DAY_MS + 1) }],
      NOW, false, "en-GB");
    expect(t.ticks.map((k) => [k.ok, k.title])).toEqual([
      [true, `${clock(H)} · The database answered in 34 ms`],
      [false, `${clock(H / 2)} · No answer.`],
    ]);
  });
});

describe("words", () => {
  test.each([[0, "0 s"], [6_000, "6 s"], [59_400, "59 s"], [240_000, "4 min"], [2 * H, "2 h"], [2 * H + 300_000, "2 h 5 min"]])("%d ms is %s", (ms, text) => {
    expect(spanText(ms)).toBe(text);
  });
  test("a percentage never rounds up to 100 while anything was down", () => {
    expect(percentText(99_999, 100_000)).toBe("99.9");
    expect(percentText(1, 1)).toBe("100");
    expect(percentText(0, 0)).toBe("0");
  });
  test("the first sentence of a message", () => {
    expect(firstSentence("The relay was unreachable. It tries again.")).toBe("The relay was unreachable.");
    expect(firstSentence("Version 1.2 of frpc")).toBe("Version 1.2 of frpc");
  });
});
