// Records as the core sends them (JSON, camelCase keys; absent values are null).

export type DbKind = "sqlserver" | "mysql" | "postgres" | "mongodb" | "tcp";
export type State = "connecting" | "connected" | "cutOff" | "error";

export type Kind =
  | { type: "database"; port: number; db?: string | null }
  | { type: "share"; user: string };

export interface Status {
  state: State;
  message: string | null;
  since: string;
}

export interface Probe {
  ok: boolean;
  product: string | null;
  version: string | null;
  problem: string | null;
  found: string | null;
}

export interface DbCheck extends Probe {
  at: string;
  // How long the answer took through the tunnel; null without an answer (absent from older cores).
  rtt_ms?: number | null;
}

// One entry of a connection's history (`connection_history`), oldest first.
export type HistoryEntry =
  | { type: "state"; at: string; state: State | string; message: string | null }
  | { type: "check"; at: string; ok: boolean; product: string | null; problem: string | null; rtt_ms: number | null }
  | { type: "skipped"; at: string; count: number; message: string | null };

export interface Instance {
  name: string;
  running: boolean;
  tcpEnabled: boolean;
  tcpPort: number | null;
  dynamicPort: number | null;
}

export interface Local {
  ok: boolean;
  status: number | null;
  problem: string | null;
}

export interface LinkService {
  name: string;
  port: number;
  https: boolean;
  public: boolean;
  url: string;
}

export interface ShareInfo {
  version: string;
  customerName: string;
  hostname: string;
  appAccess: boolean;
  appPort: number;
  appHttps: boolean;
  appRoute: string;
  appUrl: string;
  dbAccess: boolean;
  dbPort: number;
  dbKind: string;
  remotePCs: number;
  services: LinkService[];
  dbListening: boolean;
  appListening: boolean;
  database: Probe | null;
  instances: Instance[];
  api: Local | null;
  serviceChecks: Local[];
}

export interface ConnectionView {
  id: string;
  kind: Kind;
  customerName: string;
  pcName: string;
  server: string;
  createdAt: string;
  status: Status | null;
  share: ShareInfo | null;
  check: DbCheck | null;
}

// get_settings and set_notifications: the settings the program itself acts on.
export interface Settings {
  notifications: boolean;
}

export interface UpdateState {
  version: string;
  checking: boolean;
  installing: string | null;
  message: string | null;
  checkedAt: string | null;
  // Where this copy's updates come from: itself, a new build, or the package manager (absent: itself).
  updates?: "self" | "build" | "package";
}

export interface Call {
  ok: boolean;
  status: number | null;
  url: string;
  ms: number;
  body: string;
  problem: string | null;
}

export type ApiMethod = "GET" | "POST" | "HEAD";
