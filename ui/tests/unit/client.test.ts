import { describe, expect, test } from "vitest";
import { checkStatus, clientKind, connectionString, connectionStringLabel, howToSummary, loginNote, toolHint } from "../../src/lib/client";
import { flat } from "../../src/lib/rich";
import { check, client } from "../fixtures";

const SERVER = "acme.relay.example:14333";

describe("client card by kind", () => {
  test.each([
    {
      kind: "sqlserver",
      summary: "How to connect SQL Server Management Studio or the ERP",
      hint: `SSMS: Server name ${SERVER}, SQL Server Authentication with the server's SQL login. Under Connection Properties set Encrypt connection and Trust server certificate.`,
      conn: `Server=${SERVER};Database=<database>;User Id=<SQL login>;Password=<password>;Encrypt=True;TrustServerCertificate=True;`,
      label: "ERP or app connection string:",
      note: "Keep SQL Server logins strong: the server sees these connections as coming from the server PC itself.",
    },
    {
      kind: "mysql",
      summary: "How to connect to MySQL / MariaDB",
      hint: "MySQL Workbench, HeidiSQL or DBeaver: host 127.0.0.1, port 14400, with the server's MySQL user.",
      conn: "Server=127.0.0.1;Port=14400;Database=<database>;Uid=<user>;Pwd=<password>;",
      label: "ERP or app connection string:",
      note: "Keep MySQL / MariaDB logins strong: the server sees these connections as coming from the server PC itself.",
    },
    {
      kind: "postgres",
      summary: "How to connect to PostgreSQL",
      hint: "pgAdmin, DBeaver or psql: host 127.0.0.1, port 14400, with the server's PostgreSQL user.",
      conn: "Host=127.0.0.1;Port=14400;Database=<database>;Username=<user>;Password=<password>;",
      label: "ERP or app connection string:",
      note: "Keep PostgreSQL logins strong: the server sees these connections as coming from the server PC itself.",
    },
    {
      kind: "mongodb",
      summary: "How to connect to MongoDB",
      hint: "MongoDB Compass or mongosh: connect to 127.0.0.1:14400 with the server's MongoDB user.",
      conn: "mongodb://<user>:<password>@127.0.0.1:14400/?directConnection=true",
      label: "Connection string:",
      note: "Keep MongoDB logins strong: the server sees these connections as coming from the server PC itself.",
    },
    {
      kind: "tcp",
      summary: "How to connect",
      hint: `Point the program's client at ${SERVER}, as if the program ran on this PC.`,
      conn: null,
      label: "ERP or app connection string:",
      note: "Keep the program's logins strong: the server sees these connections as coming from the server PC itself.",
    },
    {
      kind: "oracle",
      summary: "How to connect to SQL Server",
      hint: `Point the program's client at ${SERVER}, as if the program ran on this PC.`,
      conn: `Server=${SERVER};Database=<database>;User Id=<SQL login>;Password=<password>;Encrypt=True;TrustServerCertificate=True;`,
      label: "ERP or app connection string:",
      note: "Keep SQL Server logins strong: the server sees these connections as coming from the server PC itself.",
    },
  ])("$kind", ({ kind, summary, hint, conn, label, note }) => {
    expect(howToSummary(kind)).toBe(summary);
    expect(flat(toolHint(kind, SERVER, 14400))).toBe(hint);
    expect(connectionString(kind, SERVER, 14400)).toBe(conn);
    expect(connectionStringLabel(kind)).toBe(label);
    expect(loginNote(kind)).toBe(note);
  });

  test("the part before the colon is bold and addresses are code", () => {
    expect(toolHint("mysql", SERVER, 14400).filter((s) => s.b).map((s) => s.t)).toEqual(["MySQL Workbench, HeidiSQL or DBeaver:"]);
    expect(toolHint("mysql", SERVER, 14400).filter((s) => s.code).map((s) => s.t)).toEqual(["127.0.0.1", "14400"]);
    expect(toolHint("sqlserver", SERVER, 1).filter((s) => s.i).map((s) => s.t)).toEqual(["Encrypt connection", "Trust server certificate"]);
  });

  test("a missing kind.db is SQL Server throughout", () => {
    expect(clientKind(client({ db: null }))).toBe("sqlserver");
  });
});

describe("check status", () => {
  const at = "2026-01-05T09:41:00Z";
  const time = new Date(at).toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit" });
  test.each([
    ["checking wins", client({ check: check() }), true, { kind: "checking", text: "Checking that the server's database answers…" }],
    ["checking a program", client({ db: "tcp" }), true, { kind: "checking", text: "Checking that the server's program answers…" }],
    ["ok with product", client({ check: check({ at }) }), false, { kind: "ok", text: `The server's SQL Server 2019 answered · ${time}` }],
    ["ok without product", client({ db: "mysql", check: check({ product: null, at }) }), false, { kind: "ok", text: `The server's MySQL / MariaDB answered · ${time}` }],
    ["ok program", client({ db: "tcp", check: check({ product: null, at }) }), false, { kind: "ok", text: `The server's program answered · ${time}` }],
    ["ok with its round trip", client({ check: check({ at, rtt_ms: 34 }) }), false, { kind: "ok", text: `The server's SQL Server 2019 answered in 34 ms · ${time}` }],
    ["ok, round trip unknown", client({ check: check({ at, rtt_ms: null }) }), false, { kind: "ok", text: `The server's SQL Server 2019 answered · ${time}` }],
    ["failed", client({ check: check({ ok: false, product: null, problem: "Nothing answers on port 14333." }) }), false, { kind: "failed", text: "Nothing answers on port 14333." }],
    ["no check", client(), false, null],
  ])("%s", (_what, c, checking, expected) => {
    expect(checkStatus(c, checking, "en-GB")).toEqual(expected);
  });
});
