import { describe, expect, test } from "vitest";
import { flat } from "../../src/lib/rich";
import {
  accessText,
  apiStatusLine,
  appsText,
  curlLine,
  databaseHint,
  flowSubline,
  instanceLine,
  localAddress,
  pathPlaceholder,
  probeLine,
  publicAddress,
  resultLine,
  routeText,
  serviceLines,
  shellQuoted,
  showSetUp,
  tcpText,
  APP_KEY_PLACEHOLDER,
} from "../../src/lib/share";
import { instance, local, probe, service, share, shareInfo } from "../fixtures";

const line = (l: { tone: string; text: { t: string }[] }) => [l.tone, flat(l.text)];

describe("facts", () => {
  test.each([
    [shareInfo({ dbAccess: true, remotePCs: 1 }), "on, SQL Server on port 1433, 1 client allowed.", false],
    [shareInfo({ dbAccess: true, remotePCs: 0, dbKind: "tcp", dbPort: 9000 }), "on, a program on port 9000, 0 clients allowed.", false],
    [shareInfo({ dbAccess: false }), "off. Turn it on for Acme in Zelk Bridge, then add the clients there.", true],
  ])("access text %#", (s, text, muted) => {
    const a = accessText(s, "Acme");
    expect([flat(a.text), a.muted]).toEqual([text, muted]);
  });

  test.each([
    [{ appAccess: true, services: [] }, "1 program on this PC, each at its own address.", false],
    [{ appAccess: false, services: [service()] }, "1 program on this PC, each at its own address.", false],
    [{ appAccess: true, services: [service(), service()] }, "3 programs on this PC, each at its own address.", false],
    [
      { appAccess: false, services: [] },
      "nothing shared. To share an API, a website or a login server, add it for Acme in Zelk Bridge: the room → Apps & APIs → Add.",
      true,
    ],
  ])("apps text %#", (over, text, muted) => {
    expect(appsText(shareInfo(over), "Acme")).toEqual({ text, muted });
  });

  test.each([
    [{ appUrl: "https://api.acme.example", hostname: "h.example" }, "srv", "https://api.acme.example"],
    [{ appUrl: "", hostname: "h.example" }, "srv", "https://h.example"],
    [{ appUrl: "", hostname: "" }, "srv.example", "https://srv.example"],
  ])("public address %#", (over, server, address) => {
    expect(publicAddress(shareInfo(over), server)).toBe(address);
  });

  test("local address, route text and placeholders per route", () => {
    const host = shareInfo({ appRoute: "host", appHttps: true, appPort: 8443, appUrl: "https://api.acme.example" });
    expect(localAddress(host)).toBe("https://localhost:8443");
    expect(flat(routeText(host, "x"))).toBe("apps call https://api.acme.example/… in place of https://localhost:8443/… (same paths).");
    expect(pathPlaceholder(host)).toBe("/products");
    const api = shareInfo({ appRoute: "", appPort: 5000 });
    expect(flat(routeText(api, "x"))).toBe(
      "apps call this PC's API (http://localhost:5000) at https://acme.zelk.example/api/…. Only its paths under /api/ are reached.",
    );
    expect(routeText(api, "x").filter((s) => s.code).map((s) => s.t)).toEqual(["http://localhost:5000", "https://acme.zelk.example", "/api/"]);
    expect(pathPlaceholder(api)).toBe("/api/products");
  });

  test("flow sub-line", () => {
    expect(flowSubline(share({ info: { dbKind: "mysql", dbPort: 3306 } }))).toBe("MySQL / MariaDB · port 3306");
    expect(flowSubline(share({ info: { dbKind: "tcp", dbPort: 9000 } }))).toBe("program · port 9000");
    expect(flowSubline(share({ info: null }))).toBe("SERVER-01");
  });
});

describe("database check group", () => {
  test.each([
    ["tcp ok", { dbKind: "tcp", dbPort: 9000 }, probe({ product: null, version: null }), "passed", "The program answers on port 9000. Clients can reach it."],
    [
      "sqlserver ok with version",
      {},
      probe(),
      "passed",
      "SQL Server 2019 answers on port 1433 (15.0.2000). Clients can log in with this PC's SQL Server logins.",
    ],
    [
      "mysql ok: version only for SQL Server",
      { dbKind: "mysql", dbPort: 3306 },
      probe({ product: "MariaDB 10.11.6", version: "10.11.6" }),
      "passed",
      "MariaDB 10.11.6 answers on port 3306. Clients can log in with this PC's MySQL / MariaDB logins.",
    ],
    [
      "ok without product",
      { dbKind: "postgres", dbPort: 5432 },
      probe({ product: null, version: null }),
      "passed",
      "PostgreSQL answers on port 5432. Clients can log in with this PC's PostgreSQL logins.",
    ],
    ["failed", {}, probe({ ok: false, problem: "Nothing answers on port 1433." }), "failed", "Nothing answers on port 1433. Clients cannot log in yet."],
    ["failed tcp", { dbKind: "tcp" }, probe({ ok: false, problem: "Nothing answers." }), "failed", "Nothing answers. Clients cannot reach it yet."],
  ])("probe line: %s", (_what, over, p, tone, text) => {
    expect(line(probeLine(shareInfo(over), p))).toEqual([tone, text]);
  });

  test.each([
    [instance({ tcpEnabled: false, tcpPort: 1433 }), "TCP/IP off"],
    [instance({ tcpPort: 1433, dynamicPort: 50000 }), "TCP/IP on, port 1433"],
    [instance({ tcpPort: 0, dynamicPort: 50123 }), "TCP/IP on, dynamic port 50123 (changes on restart)"],
    [instance({ tcpPort: null, dynamicPort: 50123 }), "TCP/IP on, dynamic port 50123 (changes on restart)"],
    [instance({ tcpPort: 0, dynamicPort: 0 }), "TCP/IP on, no port set"],
    [instance({ tcpPort: null, dynamicPort: null }), "TCP/IP on, no port set"],
  ])("tcp text %#", (i, text) => expect(tcpText(i)).toBe(text));

  test.each([
    ["good", instance(), "passed", "Instance SQLEXPRESS: running, TCP/IP on, port 1433 "],
    ["other port", instance({ tcpPort: 1434 }), "pending", "Instance SQLEXPRESS: running, TCP/IP on, port 1434 "],
    ["stopped", instance({ running: false }), "pending", "Instance SQLEXPRESS: stopped, TCP/IP on, port 1433 "],
  ])("instance line: %s", (_what, i, tone, text) => {
    expect(line(instanceLine(i, 1433))).toEqual([tone, text]);
    expect(instanceLine(i, 1433).text.find((s) => s.b)?.t).toBe("SQLEXPRESS");
  });

  const failed = probe({ ok: false, problem: "x" });
  test.each([
    ["running on another port, probe failed", failed, instance({ tcpPort: 1434 }), true],
    ["TCP off", failed, instance({ tcpEnabled: false }), true],
    ["dynamic only", failed, instance({ tcpPort: null, dynamicPort: 50000 }), true],
    ["already right", failed, instance(), false],
    ["stopped", failed, instance({ running: false, tcpPort: 1434 }), false],
    ["probe ok", probe(), instance({ tcpPort: 1434 }), false],
  ])("set-up button: %s", (_what, p, i, shown) => {
    expect(showSetUp(p, i, 1433)).toBe(shown);
  });

  const notFound = probe({ ok: false, problem: "x", found: null });
  test.each([
    [
      "mysql advice",
      { dbKind: "mysql" },
      notFound,
      "Start MySQL / MariaDB and check its port (my.cnf or my.ini: port) and that bind-address allows 127.0.0.1. Or change the port in Zelk Bridge to the one it uses.",
    ],
    [
      "postgres advice",
      { dbKind: "postgres" },
      notFound,
      "Start PostgreSQL and check its port in postgresql.conf, and that listen_addresses includes localhost. Or change the port in Zelk Bridge to the one it uses.",
    ],
    [
      "mongodb advice",
      { dbKind: "mongodb" },
      notFound,
      "Start MongoDB and check net.port in mongod.conf, and that net.bindIp includes 127.0.0.1. Or change the port in Zelk Bridge to the one it uses.",
    ],
    ["tcp advice", { dbKind: "tcp" }, notFound, "Start the program and check the port it listens on. Or change the port in Zelk Bridge to the one it uses."],
    [
      "sqlserver, no instance",
      { dbKind: "sqlserver", dbPort: 1500, instances: [] },
      notFound,
      "In SQL Server Configuration Manager, turn on TCP/IP for the instance and set IPAll → TCP Port to 1500 (clear TCP Dynamic Ports), then restart SQL Server. Or change the port in Zelk Bridge to the one it uses.",
    ],
    [
      "sqlserver, dynamic instance",
      { instances: [instance({ tcpPort: null, dynamicPort: 50000 })] },
      notFound,
      "Or change the port in Zelk Bridge to the one the instance uses (a dynamic port changes when SQL Server restarts, so set a fixed one).",
    ],
    [
      "sqlserver, instance without port",
      { instances: [instance({ tcpPort: 0, dynamicPort: 0 }), instance({ tcpEnabled: false, tcpPort: 1433 })] },
      notFound,
      "Or change the port in Zelk Bridge to the one the instance uses.",
    ],
    ["another kind answered", { dbKind: "mysql" }, probe({ ok: false, problem: "x", found: "postgres" }), null],
    ["probe ok", { dbKind: "mysql" }, probe(), null],
  ])("hint: %s", (_what, over, p, text) => {
    const h = databaseHint(shareInfo(over), p);
    expect(h && flat(h)).toBe(text);
  });

  test("the SQL Server advice bolds its two settings", () => {
    const h = databaseHint(shareInfo({ instances: [] }), notFound)!;
    expect(h.filter((s) => s.b).map((s) => s.t)).toEqual(["TCP/IP", "IPAll → TCP Port"]);
  });
});

describe("API and services", () => {
  test.each([
    [{ appRoute: "host" }, local({ status: 404 }), "passed", "The API answers at http://localhost:5000 (GET / → HTTP 404)."],
    [{ appRoute: "" }, local(), "passed", "The API answers at http://localhost:5000 (GET /api/ → HTTP 200)."],
    [{}, local({ ok: false, status: null, problem: "Nothing answers on port 5000." }), "failed", "Nothing answers on port 5000."],
  ])("api status line %#", (over, api, tone, text) => {
    expect(line(apiStatusLine(shareInfo(over), api))).toEqual([tone, text]);
  });

  test.each([
    [[service({ https: true, port: 8443 })], [local({ status: 301 })], "passed", "Web shop answers on https://localhost:8443 (GET / → HTTP 301)."],
    [[service()], [local({ ok: false, status: null, problem: "Nothing answers on port 8080." })], "failed", "Web shop: Nothing answers on port 8080."],
    [[service()], [], "pending", "Checking Web shop…"],
  ])("service status %#", (services, serviceChecks, tone, text) => {
    const l = serviceLines(shareInfo({ services, serviceChecks }), 0);
    expect(line(l.status)).toEqual([tone, text]);
    expect(l.status.text.find((s) => s.b)?.t).toBe("Web shop");
  });

  test.each([
    [false, "https://shop.acme.example → port 8080, with an app key."],
    [true, "https://shop.acme.example → port 8080, no key needed."],
  ])("service detail, public %s", (pub, text) => {
    expect(flat(serviceLines(shareInfo({ services: [service({ public: pub })] }), 0).detail)).toBe(text);
  });

  test.each([
    [{ ok: true, status: 200, ms: 84, problem: null }, "passed", "The API answered: HTTP 200 in 84 ms."],
    [{ ok: false, status: 401, ms: 20, problem: "The key was refused." }, "failed", "The key was refused. (HTTP 401)"],
    [{ ok: false, status: null, ms: 20, problem: "No answer." }, "failed", "No answer. (HTTP )"],
  ])("result line %#", (call, tone, text) => {
    expect(line(resultLine(call))).toEqual([tone, text]);
  });

  test("the key placeholder has one prefix constant, empty for now", () => {
    expect(APP_KEY_PLACEHOLDER).toBe("App key (…)");
  });
});

describe("curl line", () => {
  const api = shareInfo({ appRoute: "", appUrl: "https://api.acme.example" });
  const host = shareInfo({ appRoute: "host", appUrl: "https://api.acme.example" });
  test.each([
    ["GET, empty path on api route", "GET", "", api, 'curl -H "X-Bridge-Key: <app key>" "https://api.acme.example/api/"'],
    ["empty path on host route", "GET", "   ", host, 'curl -H "X-Bridge-Key: <app key>" "https://api.acme.example/"'],
    ["POST adds -X", "POST", "/api/orders", api, 'curl -X POST -H "X-Bridge-Key: <app key>" "https://api.acme.example/api/orders"'],
    ["HEAD adds -X", "HEAD", "/x", api, 'curl -X HEAD -H "X-Bridge-Key: <app key>" "https://api.acme.example/x"'],
    ["a leading slash is added", "GET", "products?id=1&x=2", host, 'curl -H "X-Bridge-Key: <app key>" "https://api.acme.example/products?id=1&x=2"'],
    ["trimmed", "GET", "  /p  ", host, 'curl -H "X-Bridge-Key: <app key>" "https://api.acme.example/p"'],
    [
      "shell specials in the path are escaped",
      "GET",
      '/a"; rm -rf ~; echo "$(id)`id`\\',
      host,
      'curl -H "X-Bridge-Key: <app key>" "https://api.acme.example/a\\"; rm -rf ~; echo \\"\\$(id)\\`id\\`\\\\"',
    ],
  ])("%s", (_what, method, path, s, expected) => {
    expect(curlLine(method, path, s, "srv")).toBe(expected);
  });

  test("shell specials in the address are escaped too", () => {
    expect(curlLine("GET", "/", shareInfo({ appUrl: "https://x$(reboot)" }), "srv")).toBe(
      'curl -H "X-Bridge-Key: <app key>" "https://x\\$(reboot)/"',
    );
  });

  test("an escaped value reads back unchanged in a POSIX shell", async () => {
    const { execFileSync } = await import("node:child_process");
    for (const v of ['a"b', "$(id)", "`id`", "back\\slash", "$HOME", "plain/path?q=1&r=2"]) {
      expect(execFileSync("sh", ["-c", `printf %s ${shellQuoted(v)}`], { encoding: "utf8" })).toBe(v);
    }
  });
});
