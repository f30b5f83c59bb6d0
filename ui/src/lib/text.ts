// Display rules shared by the page frame and both cards.
import type { ConnectionView, State, UpdateState } from "./types";

const KIND_NAMES: Record<string, string> = {
  sqlserver: "SQL Server",
  mysql: "MySQL / MariaDB",
  postgres: "PostgreSQL",
  mongodb: "MongoDB",
  tcp: "the program",
};

export function kindName(kind: string | null | undefined): string {
  return (kind != null && Object.hasOwn(KIND_NAMES, kind) ? KIND_NAMES[kind] : undefined) ?? "SQL Server";
}

export function stateOf(c: Pick<ConnectionView, "status">): State {
  return c.status?.state ?? "connecting";
}

export function countNoun(n: number, noun: string): string {
  return n === 1 ? `${n} ${noun}` : `${n} ${noun}s`;
}

export function clockTime(at: string, locale?: string): string {
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return "";
  return d.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" });
}

const CHIP: Record<State, { client: string; share: string; tone: string }> = {
  connecting: { client: "Connecting…", share: "Connecting…", tone: "idle" },
  connected: { client: "Connected", share: "Sharing", tone: "ok" },
  cutOff: { client: "Cut off", share: "Stopped", tone: "bad" },
  error: { client: "Not connected", share: "Not connected", tone: "warn" },
};

export function chip(state: State, share: boolean): { label: string; tone: string } {
  const c = CHIP[state] ?? CHIP.connecting;
  return { label: share ? c.share : c.client, tone: c.tone };
}

// The second wire of the flow strip shows the connection's state.
export function wireTone(state: State): string {
  switch (state) {
    case "connected":
      return "good";
    case "connecting":
    case "error":
      return "amber";
    case "cutOff":
      return "critical";
    default:
      return "idle";
  }
}

// A card's state alert: only off "connected", only with a message.
export function stateAlert(c: Pick<ConnectionView, "status">): { text: string; tone: "bad" | "warn" } | null {
  const state = stateOf(c);
  const message = c.status?.message;
  if (state === "connected" || !message) return null;
  return { text: message, tone: state === "cutOff" ? "bad" : "warn" };
}

// The footer's update line after "Version {version} "; `button` says whether "Check for updates" shows.
export function updateLine(u: UpdateState): { text: string; button: boolean } {
  if (u.installing) {
    return { text: `· Installing version ${u.installing}; the app restarts and reconnects by itself.`, button: false };
  }
  if (u.checking) return { text: "· Checking for updates…", button: false };
  // Only a copy that updates itself says so; a build or a package gets its versions elsewhere.
  if (u.updates === "build") return { text: "· Updates come with a new build.", button: false };
  if (u.updates === "package") return { text: "· Updates come from your package manager.", button: false };
  const base = "· Updates install by themselves.";
  return { text: u.message ? `${base} ${u.message}` : base, button: true };
}

export function removeTexts(c: ConnectionView): { heading: string; text: string; confirm: string } {
  if (c.kind.type === "share") {
    return {
      heading: `Stop sharing ${c.customerName ?? ""}?`,
      text: "Clients lose the database until this PC is shared again, which needs a new server code from Zelk Bridge. The clients keep their codes.",
      confirm: "Stop sharing",
    };
  }
  return {
    heading: `Remove ${c.customerName ?? ""}?`,
    text: "This disconnects the database on this PC. To use it again you need a new client code from the server's owner.",
    confirm: "Remove",
  };
}
