// Every card state the Parts describe, with the texts a person must see (and must not).
import { check, client, instance, local, probe, service, share } from "../fixtures";
import type { ConnectionView, HistoryEntry } from "../../src/lib/types";

export interface CardState {
  name: string;
  list: ConnectionView[];
  region: string;
  shows: string[];
  hides?: string[];
  holdCheck?: boolean;
  history?: HistoryEntry[];
}

// A day with one short drop, relative to when the tests run: the strip always ends now.
const NOW = Date.now();
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const HOUR = 3_600_000;
const DAY_WITH_A_DROP: HistoryEntry[] = [
  { type: "state", state: "connected", message: null, at: ago(30 * HOUR) },
  { type: "check", ok: true, product: "SQL Server 2019", problem: null, rtt_ms: 41, at: ago(20 * HOUR) },
  { type: "state", state: "cutOff", message: "The relay was unreachable. It tries again after a pause.", at: ago(5 * HOUR) },
  { type: "state", state: "connected", message: null, at: ago(5 * HOUR - 6 * 60_000) },
  { type: "check", ok: true, product: "SQL Server 2019", problem: null, rtt_ms: 34, at: ago(HOUR) },
];

const SSMS = "SSMS: Server name acme.relay.example:14333, SQL Server Authentication with the server's SQL login.";

export const CLIENT_STATES: CardState[] = [
  {
    name: "client-connecting",
    list: [client({ state: null })],
    region: "Acme Trading database",
    shows: ["Acme Trading", "This PC: FRONT-DESK", "Connecting…", "Server acme.relay.example:14333 Copy", "How to connect SQL Server Management Studio or the ERP", "Retry now", "Remove"],
    hides: ["Connected to", "Test connection"],
  },
  {
    name: "client-connected-checked",
    list: [client({ check: check() })],
    region: "Acme Trading database",
    shows: ["Connected", "Connected to Acme Trading's database on acme.relay.example:14333.", "The server's SQL Server 2019 answered ·", "Test connection", SSMS,
      "ERP or app connection string: Server=acme.relay.example:14333;Database=<database>;User Id=<SQL login>;Password=<password>;Encrypt=True;TrustServerCertificate=True; Copy connection string",
      "Keep SQL Server logins strong: the server sees these connections as coming from the server PC itself."],
    hides: ["Retry now"],
  },
  {
    name: "client-connected-history",
    list: [client({ check: check({ rtt_ms: 34 }) })],
    history: DAY_WITH_A_DROP,
    region: "Acme Trading database",
    shows: ["The server's SQL Server 2019 answered in 34 ms ·",
      "Up 99.5 % in the last 24 h · last drop ", ", cut off for 6 min: The relay was unreachable.", "24 h ago", "now"],
  },
  {
    name: "client-connected-checking",
    list: [client()],
    holdCheck: true,
    region: "Acme Trading database",
    shows: ["Checking that the server's database answers…"],
  },
  {
    name: "client-check-failed",
    list: [client({ db: "postgres", port: 15432, check: check({ ok: false, product: null, version: null, problem: "Nothing answers on port 15432 through the tunnel." }) })],
    region: "Acme Trading database",
    shows: ["Nothing answers on port 15432 through the tunnel.", "How to connect to PostgreSQL", "pgAdmin, DBeaver or psql: host 127.0.0.1, port 15432, with the server's PostgreSQL user.",
      "Host=127.0.0.1;Port=15432;Database=<database>;Username=<user>;Password=<password>;"],
  },
  {
    name: "client-cut-off",
    list: [client({ db: "mysql", state: "cutOff", message: "The server's owner cut this PC off in Zelk Bridge." })],
    region: "Acme Trading database",
    shows: ["Cut off", "The server's owner cut this PC off in Zelk Bridge.", "Retry now", "How to connect to MySQL / MariaDB", "Server=127.0.0.1;Port=14333;Database=<database>;Uid=<user>;Pwd=<password>;"],
  },
  {
    name: "client-error",
    list: [client({ db: "mongodb", state: "error", message: "Could not reach the relay. Check this PC's internet connection." })],
    region: "Acme Trading database",
    shows: ["Not connected", "Could not reach the relay. Check this PC's internet connection.", "How to connect to MongoDB", "MongoDB Compass or mongosh: connect to 127.0.0.1:14333 with the server's MongoDB user.",
      "Connection string: mongodb://<user>:<password>@127.0.0.1:14333/?directConnection=true"],
  },
  {
    name: "client-error-no-message",
    list: [client({ db: "tcp", state: "error" })],
    region: "Acme Trading database",
    shows: ["Not connected", "Retry now", "How to connect", "Point the program's client at acme.relay.example:14333, as if the program ran on this PC.",
      "Keep the program's logins strong: the server sees these connections as coming from the server PC itself."],
    hides: ["Connected to", "connection string", "Copy connection string"],
  },
  {
    name: "client-tcp-connected",
    list: [client({ db: "tcp", check: check({ product: null, version: null }) })],
    region: "Acme Trading database",
    shows: ["The server's program answered ·"],
    hides: ["Copy connection string"],
  },
  {
    name: "client-kind-missing",
    list: [client({ db: null, check: check({ product: null }) })],
    region: "Acme Trading database",
    shows: ["The server's SQL Server answered ·", "How to connect SQL Server Management Studio or the ERP", SSMS],
  },
];

const SQL_HINT =
  "In SQL Server Configuration Manager, turn on TCP/IP for the instance and set IPAll → TCP Port to 1433 (clear TCP Dynamic Ports), then restart SQL Server. Or change the port in Zelk Bridge to the one it uses.";

export const SHARE_STATES: CardState[] = [
  {
    name: "share-connected-history",
    list: [share()],
    history: DAY_WITH_A_DROP,
    region: "Acme Trading server",
    shows: ["Sharing 99.5 % in the last 24 h · last drop ", ", cut off for 6 min: The relay was unreachable."],
  },
  {
    name: "share-connected",
    list: [share({ info: { services: [service(), service({ name: "Login server", port: 8443, https: true, public: true, url: "https://login.acme.example" })], serviceChecks: [local(), local({ ok: false, status: null, problem: "Nothing answers on port 8443." })] } })],
    region: "Acme Trading server",
    shows: ["Server · this PC: SERVER-01", "Sharing", "This PC is the server Acme Trading on Zelk Bridge, at acme.zelk.example.",
      "Remote database access: on, SQL Server on port 1433, 3 clients allowed.",
      "SQL Server 2019 answers on port 1433 (15.0.2000). Clients can log in with this PC's SQL Server logins.",
      "Apps & APIs: 3 programs on this PC, each at its own address.",
      "Room API: apps call this PC's API (http://localhost:5000) at https://acme.zelk.example/api/…. Only its paths under /api/ are reached.",
      "The API answers at http://localhost:5000 (GET /api/ → HTTP 200).",
      "Test an API call through Zelk Bridge",
      "Web shop answers on http://localhost:8080 (GET / → HTTP 200).",
      "https://shop.acme.example → port 8080, with an app key.",
      "Login server: Nothing answers on port 8443.",
      "https://login.acme.example → port 8443, no key needed.",
      "Changes made in Zelk Bridge reach this PC within a minute. Keep this app running.", "Stop sharing"],
    hides: ["Retry now"],
  },
  {
    name: "share-db-off",
    list: [share({ info: { dbAccess: false, appAccess: false, services: [], api: null } })],
    region: "Acme Trading server",
    shows: ["Remote database access: off. Turn it on for Acme Trading in Zelk Bridge, then add the clients there.",
      "Apps & APIs: nothing shared. To share an API, a website or a login server, add it for Acme Trading in Zelk Bridge: the room → Apps & APIs → Add."],
    hides: ["answers on port", "Room API", "Test an API call"],
  },
  {
    name: "share-mysql-not-found",
    list: [share({ info: { dbKind: "mysql", dbPort: 3306, database: probe({ ok: false, product: null, version: null, problem: "Nothing answers on port 3306." }) } })],
    region: "Acme Trading server",
    shows: ["on, MySQL / MariaDB on port 3306", "Nothing answers on port 3306. Clients cannot log in yet.",
      "Start MySQL / MariaDB and check its port (my.cnf or my.ini: port) and that bind-address allows 127.0.0.1. Or change the port in Zelk Bridge to the one it uses."],
  },
  {
    name: "share-sqlserver-no-instance",
    list: [share({ info: { database: probe({ ok: false, product: null, version: null, problem: "Nothing answers on port 1433." }) } })],
    region: "Acme Trading server",
    shows: [SQL_HINT],
  },
  {
    name: "share-sqlserver-instance-other-port",
    list: [share({ info: { database: probe({ ok: false, product: null, version: null, problem: "Nothing answers on port 1433." }), instances: [instance({ tcpPort: 1434 }), instance({ name: "OLD", running: false, tcpPort: 1500 })] } })],
    region: "Acme Trading server",
    shows: ["Instance SQLEXPRESS: running, TCP/IP on, port 1434 Set up on port 1433", "Instance OLD: stopped, TCP/IP on, port 1500",
      "Or change the port in Zelk Bridge to the one the instance uses (a dynamic port changes when SQL Server restarts, so set a fixed one)."],
  },
  {
    name: "share-sqlserver-dynamic",
    list: [share({ info: { database: probe({ ok: false, product: null, version: null, problem: "Nothing answers on port 1433." }), instances: [instance({ tcpPort: null, dynamicPort: 50123 })] } })],
    region: "Acme Trading server",
    shows: ["Instance SQLEXPRESS: running, TCP/IP on, dynamic port 50123 (changes on restart) Set up on port 1433", "(a dynamic port changes when SQL Server restarts, so set a fixed one)."],
  },
  {
    name: "share-host-route",
    list: [share({ info: { appRoute: "host", appHttps: true, appPort: 8443, appUrl: "https://api.acme.example", api: local({ ok: false, status: null, problem: "Nothing answers on port 8443." }), dbKind: "tcp", dbPort: 9000, database: probe({ product: null, version: null }), remotePCs: 1 } })],
    region: "Acme Trading server",
    shows: ["on, a program on port 9000, 1 client allowed.", "The program answers on port 9000. Clients can reach it.",
      "Apps & APIs: 1 program on this PC, each at its own address.",
      "Room API: apps call https://api.acme.example/… in place of https://localhost:8443/… (same paths).", "Nothing answers on port 8443."],
  },
  {
    name: "share-service-pending",
    list: [share({ info: { appAccess: false, api: null, services: [service()], serviceChecks: [] } })],
    region: "Acme Trading server",
    shows: ["Apps & APIs: 1 program on this PC, each at its own address.", "Checking Web shop…"],
    hides: ["Room API", "Test an API call"],
  },
  {
    name: "share-stopped",
    list: [share({ state: "cutOff", message: "This PC is no longer the server of Acme Trading. Share it again with a new server code." })],
    region: "Acme Trading server",
    shows: ["Stopped", "This PC is no longer the server of Acme Trading. Share it again with a new server code.", "Retry now", "Stop sharing"],
    hides: ["This PC is the server"],
  },
  {
    name: "share-connecting-no-facts",
    list: [share({ state: null, info: null })],
    region: "Acme Trading server",
    shows: ["Connecting…", "Retry now"],
    hides: ["Remote database access", "Changes made in Zelk Bridge"],
  },
  {
    name: "share-error",
    list: [share({ state: "error", message: "The relay refused the login. Check the link in Zelk Bridge." })],
    region: "Acme Trading server",
    shows: ["Not connected", "The relay refused the login. Check the link in Zelk Bridge."],
  },
];
