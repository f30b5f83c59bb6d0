// A connection's last 24 hours from its history: the uptime line and the timeline strip.
import { chip, clockTime, wireTone } from "./text";
import type { HistoryEntry, State } from "./types";

export const DAY_MS = 24 * 60 * 60 * 1000;

export interface Segment {
  state: State;
  from: number; // ms since the epoch
  to: number;
  message: string | null;
  left: number; // per cent of the strip
  width: number;
  tone: string;
  title: string;
}

export interface Tick {
  at: number;
  left: number;
  ok: boolean;
  title: string;
}

export interface Timeline {
  summary: string | null; // none before anything is known
  segments: Segment[];
  ticks: Tick[];
  spoken: string; // the strip in words, for screen readers
}

const STATES: readonly State[] = ["connecting", "connected", "cutOff", "error"];

function isState(s: unknown): s is State {
  return typeof s === "string" && (STATES as readonly string[]).includes(s);
}

// "6 s", "4 min", "2 h 5 min".
export function spanText(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return `${s} s`;
  const m = Math.round(s / 60);
  if (m < 60) return `${m} min`;
  const h = Math.floor(m / 60);
  return m % 60 === 0 ? `${h} h` : `${h} h ${m % 60} min`;
}

// One decimal, never rounded up to a full 100 while anything was down.
export function percentText(part: number, whole: number): string {
  if (whole <= 0) return "0";
  const p = Math.floor((part / whole) * 1000) / 10;
  return Number.isInteger(p) ? String(p) : p.toFixed(1);
}

function dropWord(state: State): string {
  if (state === "cutOff") return "cut off";
  if (state === "error") return "not connected";
  return "reconnecting";
}

// The reason without its advice: the rest is on the strip's hover and in the state alert.
export function firstSentence(text: string): string {
  const end = text.search(/[.!?](\s|$)/);
  return end < 0 ? text : text.slice(0, end + 1);
}

function rttText(e: HistoryEntry): string {
  if (e.type !== "check") return "";
  if (!e.ok) return e.problem ?? "The database did not answer.";
  return e.rtt_ms == null ? "The database answered" : `The database answered in ${e.rtt_ms} ms`;
}

export function timeline(entries: HistoryEntry[] | null | undefined, now: number, share = false, locale?: string): Timeline {
  const start = now - DAY_MS;
  const changes = (entries ?? [])
    .flatMap((e) => (e.type === "state" && isState(e.state) ? [{ at: Date.parse(e.at), state: e.state, message: e.message ?? null }] : []))
    .filter((e) => !Number.isNaN(e.at) && e.at <= now)
    .sort((a, b) => a.at - b.at);
  const segments: Segment[] = [];
  for (let i = 0; i < changes.length; i++) {
    const c = changes[i];
    const to = i + 1 < changes.length ? changes[i + 1].at : now;
    const from = Math.max(c.at, start);
    if (to <= start || to < from) continue;
    const last = segments[segments.length - 1];
    // A state said again (a new message) goes on in the same colour.
    if (last && last.state === c.state && last.to === from) {
      last.to = to;
      continue;
    }
    segments.push({ state: c.state, from, to, message: c.message, left: 0, width: 0, tone: wireTone(c.state), title: "" });
  }
  for (const s of segments) {
    s.left = ((s.from - start) / DAY_MS) * 100;
    s.width = ((s.to - s.from) / DAY_MS) * 100;
    const label = chip(s.state, share).label.replace("…", "");
    const when = `${clockTime(new Date(s.from).toISOString(), locale)}–${clockTime(new Date(s.to).toISOString(), locale)}`;
    s.title = s.message ? `${label} ${when}: ${s.message}` : `${label} ${when}`;
  }
  const ticks: Tick[] = (entries ?? [])
    .filter((e) => e.type === "check")
    .map((e) => ({ e, at: Date.parse(e.at) }))
    .filter(({ at }) => !Number.isNaN(at) && at >= start && at <= now)
    .map(({ e, at }) => ({
      at,
      left: ((at - start) / DAY_MS) * 100,
      ok: e.type === "check" && e.ok,
      title: `${clockTime(e.at, locale)} · ${rttText(e)}`,
    }));

  if (segments.length === 0) return { summary: null, segments, ticks, spoken: "No history in the last 24 hours yet." };
  const known = segments.reduce((n, s) => n + (s.to - s.from), 0);
  const up = segments.filter((s) => s.state === "connected").reduce((n, s) => n + (s.to - s.from), 0);
  const word = share ? "Sharing" : "Up";
  const hours = Math.round(known / 3_600_000);
  const over = known >= DAY_MS - 60_000 ? "the last 24 h" : hours >= 2 ? `the last ${hours} h` : "the last hour";
  let summary = `${word} ${percentText(up, known)} % in ${over}`;
  // The last drop: the last time a connected stretch ended, and how long until it came back.
  for (let i = segments.length - 1; i > 0; i--) {
    if (segments[i - 1].state !== "connected" || segments[i].state === "connected") continue;
    let back = i;
    while (back < segments.length && segments[back].state !== "connected") back++;
    const down = segments[i];
    const at = clockTime(new Date(down.from).toISOString(), locale);
    summary +=
      back < segments.length
        ? ` · last drop ${at}, ${dropWord(down.state)} for ${spanText(segments[back].from - down.from)}`
        : ` · ${dropWord(down.state)} since ${at}`;
    if (down.message) summary += `: ${firstSentence(down.message)}`;
    break;
  }
  const spoken =
    `Timeline of ${over}: ` +
    segments
      .slice(-6)
      .map((s) => s.title)
      .join("; ") +
    ".";
  return { summary, segments, ticks, spoken };
}
