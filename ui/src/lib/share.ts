// What a shared PC's card works out from its ConnectionView and ShareInfo.
import { bold, code, plain, type Rich } from "./rich";
import { countNoun, kindName } from "./text";
import type { ConnectionView, Instance, Local, Probe, ShareInfo } from "./types";

// The first characters of an app key as the service issues them; not known to this build yet.
export const APP_KEY_PREFIX = "";
export const APP_KEY_PLACEHOLDER = `App key (${APP_KEY_PREFIX}…)`;

export type Tone = "passed" | "failed" | "pending";
export interface CheckLine {
  tone: Tone;
  text: Rich;
}

// Present and not 0.
const isSet = (n: number | null | undefined): n is number => n != null && n !== 0;

export const isHostRoute = (s: ShareInfo) => s.appRoute === "host";
export const defaultPath = (s: ShareInfo) => (isHostRoute(s) ? "/" : "/api/");
export const pathPlaceholder = (s: ShareInfo) => (isHostRoute(s) ? "/products" : "/api/products");

export function publicAddress(s: ShareInfo, server: string): string {
  if (s.appUrl) return s.appUrl;
  return `https://${s.hostname || server}`;
}

export function localAddress(s: ShareInfo): string {
  return `${s.appHttps ? "https" : "http"}://localhost:${s.appPort}`;
}

export function shareWhat(s: ShareInfo): string {
  return s.dbKind === "tcp" ? "a program" : kindName(s.dbKind);
}

export function flowSubline(c: ConnectionView): string {
  const s = c.share;
  if (!s) return c.pcName;
  return `${s.dbKind === "tcp" ? "program" : kindName(s.dbKind)} · port ${s.dbPort}`;
}

export function accessText(s: ShareInfo, customerName: string): { text: Rich; muted: boolean } {
  if (s.dbAccess) {
    return {
      text: [
        plain(`on, ${shareWhat(s)} on port `),
        code(String(s.dbPort)),
        plain(`, ${countNoun(s.remotePCs, "client")} allowed.`),
      ],
      muted: false,
    };
  }
  return {
    text: [plain(`off. Turn it on for ${customerName} in Zelk Bridge, then add the clients there.`)],
    muted: true,
  };
}

export function probeLine(s: ShareInfo, probe: Probe): CheckLine {
  if (probe.ok && s.dbKind === "tcp") {
    return { tone: "passed", text: [plain(`The program answers on port ${s.dbPort}. Clients can reach it.`)] };
  }
  if (probe.ok) {
    const product = probe.product || kindName(s.dbKind);
    const version = probe.version && s.dbKind === "sqlserver" ? ` (${probe.version})` : "";
    return {
      tone: "passed",
      text: [
        plain(
          `${product} answers on port ${s.dbPort}${version}. Clients can log in with this PC's ${kindName(s.dbKind)} logins.`,
        ),
      ],
    };
  }
  const verb = s.dbKind === "tcp" ? "reach it" : "log in";
  return { tone: "failed", text: [plain(`${probe.problem ?? ""} Clients cannot ${verb} yet.`)] };
}

export function instanceGood(i: Instance, dbPort: number): boolean {
  return i.running && i.tcpEnabled && i.tcpPort === dbPort;
}

export function tcpText(i: Instance): string {
  if (!i.tcpEnabled) return "TCP/IP off";
  if (isSet(i.tcpPort)) return `TCP/IP on, port ${i.tcpPort}`;
  if (isSet(i.dynamicPort)) return `TCP/IP on, dynamic port ${i.dynamicPort} (changes on restart)`;
  return "TCP/IP on, no port set";
}

export function instanceLine(i: Instance, dbPort: number): CheckLine {
  return {
    tone: instanceGood(i, dbPort) ? "passed" : "pending",
    text: [plain("Instance "), bold(i.name), plain(`: ${i.running ? "running" : "stopped"}, ${tcpText(i)} `)],
  };
}

export function showSetUp(probe: Probe, i: Instance, dbPort: number): boolean {
  return !probe.ok && i.running && !(i.tcpEnabled && i.tcpPort === dbPort);
}

const ADVICE: Record<string, string> = {
  mysql: "Start MySQL / MariaDB and check its port (my.cnf or my.ini: port) and that bind-address allows 127.0.0.1.",
  postgres: "Start PostgreSQL and check its port in postgresql.conf, and that listen_addresses includes localhost.",
  mongodb: "Start MongoDB and check net.port in mongod.conf, and that net.bindIp includes 127.0.0.1.",
  tcp: "Start the program and check the port it listens on.",
};

export function databaseHint(s: ShareInfo, probe: Probe): Rich | null {
  if (probe.ok || probe.found) return null;
  if (s.dbKind !== "sqlserver") {
    const advice = Object.hasOwn(ADVICE, s.dbKind) ? ADVICE[s.dbKind] : "";
    return [plain(`${advice} Or change the port in Zelk Bridge to the one it uses.`.trimStart())];
  }
  if (s.instances.length === 0) {
    return [
      plain("In SQL Server Configuration Manager, turn on "),
      bold("TCP/IP"),
      plain(" for the instance and set "),
      bold("IPAll → TCP Port"),
      plain(
        ` to ${s.dbPort} (clear TCP Dynamic Ports), then restart SQL Server. Or change the port in Zelk Bridge to the one it uses.`,
      ),
    ];
  }
  const dynamic = s.instances.some((i) => i.tcpEnabled && (isSet(i.tcpPort) || isSet(i.dynamicPort)));
  const note = dynamic ? " (a dynamic port changes when SQL Server restarts, so set a fixed one)" : "";
  return [plain(`Or change the port in Zelk Bridge to the one the instance uses${note}.`)];
}

export function appCount(s: ShareInfo): number {
  return (s.appAccess ? 1 : 0) + s.services.length;
}

export function appsText(s: ShareInfo, customerName: string): { text: string; muted: boolean } {
  const n = appCount(s);
  if (n > 0) {
    return { text: `${n} ${n === 1 ? "program" : "programs"} on this PC, each at its own address.`, muted: false };
  }
  return {
    text: `nothing shared. To share an API, a website or a login server, add it for ${customerName} in Zelk Bridge: the room → Apps & APIs → Add.`,
    muted: true,
  };
}

export function routeText(s: ShareInfo, server: string): Rich {
  const pub = publicAddress(s, server);
  const local = localAddress(s);
  if (isHostRoute(s)) {
    return [plain("apps call "), code(pub), plain("/… in place of "), code(local), plain("/… (same paths).")];
  }
  return [
    plain("apps call this PC's API ("),
    code(local),
    plain(") at "),
    code(pub),
    plain("/api/…. Only its paths under "),
    code("/api/"),
    plain(" are reached."),
  ];
}

export function apiStatusLine(s: ShareInfo, api: Local): CheckLine {
  if (api.ok) {
    return {
      tone: "passed",
      text: [plain(`The API answers at ${localAddress(s)} (GET ${defaultPath(s)} → HTTP ${api.status ?? ""}).`)],
    };
  }
  return { tone: "failed", text: [plain(api.problem ?? "")] };
}

export function serviceLines(s: ShareInfo, index: number): { status: CheckLine; detail: Rich } {
  const svc = s.services[index];
  const check = s.serviceChecks[index];
  let status: CheckLine;
  if (check && check.ok) {
    const scheme = svc.https ? "https" : "http";
    status = {
      tone: "passed",
      text: [bold(svc.name), plain(` answers on ${scheme}://localhost:${svc.port} (GET / → HTTP ${check.status ?? ""}).`)],
    };
  } else if (check) {
    status = { tone: "failed", text: [bold(svc.name), plain(`: ${check.problem ?? ""}`)] };
  } else {
    status = { tone: "pending", text: [plain("Checking "), bold(svc.name), plain("…")] };
  }
  const detail = [code(svc.url), plain(` → port ${svc.port}, ${svc.public ? "no key needed" : "with an app key"}.`)];
  return { status, detail };
}

export function resultLine(call: { ok: boolean; status?: number | null; ms?: number; problem?: string | null }): CheckLine {
  if (call.ok) return { tone: "passed", text: [plain(`The API answered: HTTP ${call.status ?? ""} in ${call.ms ?? ""} ms.`)] };
  return { tone: "failed", text: [plain(`${call.problem ?? ""} (HTTP ${call.status ?? ""})`)] };
}

// Inside double quotes a shell still expands $ and ` and honours \ and ": escape all four,
// so a copied line runs nothing but curl.
export function shellQuoted(text: string): string {
  return `"${text.replace(/[\\"$`]/g, (c) => `\\${c}`)}"`;
}

export function curlPath(apiPath: string, s: ShareInfo): string {
  const p = apiPath.trim() || defaultPath(s);
  return p.startsWith("/") ? p : `/${p}`;
}

export function curlLine(method: string, apiPath: string, s: ShareInfo, server: string): string {
  const x = method === "GET" ? "" : ` -X ${method}`;
  const url = publicAddress(s, server) + curlPath(apiPath, s);
  return `curl${x} -H "X-Bridge-Key: <app key>" ${shellQuoted(url)}`;
}
