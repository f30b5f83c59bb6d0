// Small ConnectionView builders shared by the unit and browser tests.
import type { ConnectionView, DbCheck, Instance, Local, LinkService, Probe, ShareInfo, State } from "../src/lib/types";

export function status(state: State, message: string | null = null) {
  return { state, message, since: "2026-01-05T09:30:00Z" };
}

export function client(
  over: Partial<Omit<ConnectionView, "kind">> & { db?: string | null; port?: number; state?: State | null; message?: string | null } = {},
): ConnectionView {
  const { db = "sqlserver", port = 14333, state = "connected", message = null, ...rest } = over;
  return {
    id: "c1a2b3c4d5e6",
    kind: db === null ? ({ type: "database", port } as ConnectionView["kind"]) : { type: "database", port, db },
    customerName: "Acme Trading",
    pcName: "FRONT-DESK",
    server: "acme.relay.example:14333",
    createdAt: "2026-01-05T09:00:00Z",
    status: state === null ? null : status(state, message),
    share: null,
    check: null,
    ...rest,
  };
}

export function check(over: Partial<DbCheck> = {}): DbCheck {
  return { ok: true, product: "SQL Server 2019", version: "15.0.2000", problem: null, found: null, at: "2026-01-05T09:41:00Z", ...over };
}

export function probe(over: Partial<Probe> = {}): Probe {
  return { ok: true, product: "SQL Server 2019", version: "15.0.2000", problem: null, found: null, ...over };
}

export function instance(over: Partial<Instance> = {}): Instance {
  return { name: "SQLEXPRESS", running: true, tcpEnabled: true, tcpPort: 1433, dynamicPort: null, ...over };
}

export function local(over: Partial<Local> = {}): Local {
  return { ok: true, status: 200, problem: null, ...over };
}

export function service(over: Partial<LinkService> = {}): LinkService {
  return { name: "Web shop", port: 8080, https: false, public: false, url: "https://shop.acme.example", ...over };
}

export function shareInfo(over: Partial<ShareInfo> = {}): ShareInfo {
  return {
    version: "7",
    customerName: "Acme Trading",
    hostname: "acme.zelk.example",
    appAccess: true,
    appPort: 5000,
    appHttps: false,
    appRoute: "api",
    appUrl: "",
    dbAccess: true,
    dbPort: 1433,
    dbKind: "sqlserver",
    remotePCs: 3,
    services: [],
    dbListening: true,
    appListening: true,
    database: probe(),
    instances: [],
    api: local(),
    serviceChecks: [],
    ...over,
  };
}

export function share(
  over: Partial<Omit<ConnectionView, "kind" | "share">> & { state?: State | null; message?: string | null; info?: Partial<ShareInfo> | null } = {},
): ConnectionView {
  const { state = "connected", message = null, info = {}, ...rest } = over;
  return {
    id: "5a1b2c3d4e5f",
    kind: { type: "share", user: "acme-srv" },
    customerName: "Acme Trading",
    pcName: "SERVER-01",
    server: "acme.zelk.example",
    createdAt: "2026-01-05T09:00:00Z",
    status: state === null ? null : status(state, message),
    share: info === null ? null : shareInfo(info),
    check: null,
    ...rest,
  };
}
