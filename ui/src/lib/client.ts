// What a client connection's card works out from its ConnectionView.
import { bold, code, ital, plain, type Rich } from "./rich";
import { clockTime, kindName } from "./text";
import type { ConnectionView } from "./types";

export function clientKind(c: ConnectionView): string {
  return (c.kind.type === "database" && c.kind.db) || "sqlserver";
}

export function clientPort(c: ConnectionView): number | undefined {
  return c.kind.type === "database" ? c.kind.port : undefined;
}

export function howToSummary(kind: string): string {
  if (kind === "sqlserver") return "How to connect SQL Server Management Studio or the ERP";
  if (kind === "tcp") return "How to connect";
  return `How to connect to ${kindName(kind)}`;
}

export function toolHint(kind: string, server: string, port: number | undefined): Rich {
  const p = String(port ?? "");
  switch (kind) {
    case "sqlserver":
      return [
        bold("SSMS:"),
        plain(" Server name "),
        code(server),
        plain(", SQL Server Authentication with the server's SQL login. Under Connection Properties set "),
        ital("Encrypt connection"),
        plain(" and "),
        ital("Trust server certificate"),
        plain("."),
      ];
    case "mysql":
      return [
        bold("MySQL Workbench, HeidiSQL or DBeaver:"),
        plain(" host "),
        code("127.0.0.1"),
        plain(", port "),
        code(p),
        plain(", with the server's MySQL user."),
      ];
    case "postgres":
      return [
        bold("pgAdmin, DBeaver or psql:"),
        plain(" host "),
        code("127.0.0.1"),
        plain(", port "),
        code(p),
        plain(", with the server's PostgreSQL user."),
      ];
    case "mongodb":
      return [
        bold("MongoDB Compass or mongosh:"),
        plain(" connect to "),
        code(`127.0.0.1:${p}`),
        plain(" with the server's MongoDB user."),
      ];
    default:
      return [
        plain("Point the program's client at "),
        code(server),
        plain(", as if the program ran on this PC."),
      ];
  }
}

// None for "tcp": a plain TCP program has no connection string.
export function connectionString(kind: string, server: string, port: number | undefined): string | null {
  const p = String(port ?? "");
  switch (kind) {
    case "tcp":
      return null;
    case "mysql":
      return `Server=127.0.0.1;Port=${p};Database=<database>;Uid=<user>;Pwd=<password>;`;
    case "postgres":
      return `Host=127.0.0.1;Port=${p};Database=<database>;Username=<user>;Password=<password>;`;
    case "mongodb":
      return `mongodb://<user>:<password>@127.0.0.1:${p}/?directConnection=true`;
    default:
      return `Server=${server};Database=<database>;User Id=<SQL login>;Password=<password>;Encrypt=True;TrustServerCertificate=True;`;
  }
}

export function connectionStringLabel(kind: string): string {
  return kind === "mongodb" ? "Connection string:" : "ERP or app connection string:";
}

export function loginNote(kind: string): string {
  const whose = kind === "tcp" ? "the program's" : kindName(kind);
  return `Keep ${whose} logins strong: the server sees these connections as coming from the server PC itself.`;
}

export type CheckStatus =
  | { kind: "checking"; text: string }
  | { kind: "ok"; text: string }
  | { kind: "failed"; text: string }
  | null;

export function checkStatus(c: ConnectionView, checking: boolean, locale?: string): CheckStatus {
  const kind = clientKind(c);
  if (checking) {
    return { kind: "checking", text: `Checking that the server's ${kind === "tcp" ? "program" : "database"} answers…` };
  }
  const check = c.check;
  if (check && check.ok) {
    const product = check.product || (kind === "tcp" ? "program" : kindName(kind));
    const took = typeof check.rtt_ms === "number" ? ` in ${check.rtt_ms} ms` : "";
    return { kind: "ok", text: `The server's ${product} answered${took} · ${clockTime(check.at, locale)}` };
  }
  if (check) return { kind: "failed", text: check.problem ?? "" };
  return null;
}
