import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { makeCoreApi, type Backend } from "../../src/lib/core";
import { Page, RELOAD_MS, reuseUnchanged } from "../../src/lib/page.svelte";
import type { KeyStore } from "../../src/lib/theme";
import { check, client, instance, share } from "../fixtures";

// A scripted backend: each command answers from a queue or a default; `hold` keeps it open.
class Script implements Backend {
  calls: { name: string; args: Record<string, unknown> }[] = [];
  handlers = new Set<(p: unknown) => void>();
  defaults: Record<string, () => Promise<unknown>> = {
    list_connections: async () => [],
    update_state: async () => ({ version: "0.8.2", checking: false, installing: null, message: null, checkedAt: null }),
    autostart_is_enabled: async () => this.autostart,
    autostart_enable: async () => {
      this.autostart = true;
      return null;
    },
    autostart_disable: async () => {
      this.autostart = false;
      return null;
    },
    get_settings: async () => ({ notifications: this.notifications }),
    set_notifications: async () => {
      this.notifications = this.calls[this.calls.length - 1].args.on === true;
      return { notifications: this.notifications };
    },
  };
  queues: Record<string, (() => Promise<unknown>)[]> = {};
  autostart = false;
  notifications = true;
  invoke(name: string, args: Record<string, unknown>) {
    this.calls.push({ name, args });
    const next = this.queues[name]?.shift() ?? this.defaults[name] ?? (async () => null);
    return next();
  }
  listen(_name: string, h: (p: unknown) => void) {
    this.handlers.add(h);
    return () => this.handlers.delete(h);
  }
  on(name: string, ...answers: (() => Promise<unknown>)[]) {
    (this.queues[name] ??= []).push(...answers);
  }
  hold<T>(name: string) {
    let resolve!: (v: T) => void, reject!: (e: unknown) => void;
    const p = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
    this.on(name, () => p);
    return { resolve, reject };
  }
  named(name: string) {
    return this.calls.filter((c) => c.name === name);
  }
}

class MemoryStore implements KeyStore {
  map = new Map<string, string>();
  fail = false;
  getItem(k: string) {
    if (this.fail) throw new Error("denied");
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    if (this.fail) throw new Error("denied");
    this.map.set(k, v);
  }
  removeItem(k: string) {
    if (this.fail) throw new Error("denied");
    this.map.delete(k);
  }
}

function setup(opts: { store?: MemoryStore; clipboard?: (t: string) => Promise<void> } = {}) {
  const backend = new Script();
  const store = opts.store ?? new MemoryStore();
  const attrs = new Map<string, string>();
  const root = { setAttribute: (k: string, v: string) => attrs.set(k, v), removeAttribute: (k: string) => attrs.delete(k) };
  const clip: string[] = [];
  const page = new Page({
    core: makeCoreApi(backend),
    storage: () => store,
    root,
    writeClipboard: opts.clipboard ?? (async (t) => void clip.push(t)),
  });
  return { backend, store, attrs, page, clip };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("history", () => {
  test("each reload reads every connection's last 24 h; a failure keeps what was read", async () => {
    const { backend, page } = setup();
    vi.setSystemTime(new Date("2026-01-05T12:00:00Z"));
    const entry = { type: "state", state: "connected", message: null, at: "2026-01-05T11:00:00Z" };
    backend.on("list_connections", async () => [client({ check: check() })], async () => [client({ check: check() })]);
    backend.on("connection_history", async () => [entry], async () => Promise.reject("Connection not found."));
    await page.reload();
    await flush();
    expect(backend.named("connection_history")[0].args).toEqual({ id: "c1a2b3c4d5e6", since: "2026-01-04T12:00:00.000Z" });
    expect(page.histories).toEqual({ c1a2b3c4d5e6: [entry] });
    expect(page.historyAt).toBe(Date.parse("2026-01-05T12:00:00Z"));
    await page.reload();
    await flush();
    expect(page.histories).toEqual({ c1a2b3c4d5e6: [entry] });
  });
});

describe("reload", () => {
  test("start loads, subscribes, reloads every 10 s and on each event; teardown ends both", async () => {
    const { backend, page } = setup();
    await page.start();
    await flush();
    expect(page.connections).toEqual([]);
    expect(backend.named("list_connections")).toHaveLength(1);
    expect(backend.named("update_state")).toHaveLength(1);
    for (const h of backend.handlers) h(null);
    await flush();
    expect(backend.named("list_connections")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(RELOAD_MS - 1);
    expect(backend.named("list_connections")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(backend.named("list_connections")).toHaveLength(3);
    page.stop();
    expect(backend.handlers.size).toBe(0);
    await vi.advanceTimersByTimeAsync(RELOAD_MS * 3);
    expect(backend.named("list_connections")).toHaveLength(3);
  });

  test("update_state is not awaited and its failure is ignored", async () => {
    const { backend, page } = setup();
    backend.hold("update_state");
    backend.on("list_connections", async () => [client({ check: check() })]);
    await page.reload();
    expect(page.connections).toHaveLength(1);
    expect(page.updateState).toBeNull();
    backend.on("update_state", () => Promise.reject("boom"));
    await page.reload();
    await flush();
    expect(page.updateState).toBeNull();
  });

  test("the last answer to arrive wins", async () => {
    const { backend, page } = setup();
    const first = backend.hold<unknown>("list_connections");
    const second = backend.hold<unknown>("list_connections");
    const a = page.reload();
    const b = page.reload();
    second.resolve([client({ id: "bbbbbbbbbbbb" })]);
    await b;
    first.resolve([client({ id: "aaaaaaaaaaaa" })]);
    await a;
    expect(page.connections?.map((c) => c.id)).toEqual(["aaaaaaaaaaaa"]);
  });

  test("a failed load keeps the last good list; the next success clears the error", async () => {
    const { backend, page } = setup();
    backend.on("list_connections", async () => [client({ check: check() })], () => Promise.reject("read connections.json"));
    await page.reload();
    await page.reload();
    expect(page.loadError).toBe("read connections.json");
    expect(page.connections).toHaveLength(1);
    backend.on("list_connections", () => Promise.reject());
    await page.reload();
    expect(page.loadError).toBe("Something went wrong.");
    await page.reload();
    expect(page.loadError).toBe("");
  });

  test("derived lists keep the core's order and count as empty before the first load", async () => {
    const { backend, page } = setup();
    expect([page.shares, page.databases]).toEqual([[], []]);
    backend.on("list_connections", async () => [client({ id: "c1" }), share({ id: "s1" }), client({ id: "c2" }), share({ id: "s2" })]);
    await page.reload();
    expect(page.shares.map((c) => c.id)).toEqual(["s1", "s2"]);
    expect(page.databases.map((c) => c.id)).toEqual(["c1", "c2"]);
  });
});

test("a reload keeps unchanged records, takes changed ones and the new order", () => {
  const a = client({ id: "a", check: check() });
  const b = client({ id: "b", check: check() });
  const next = [client({ id: "b", check: check() }), client({ id: "a", state: "error", check: check() }), client({ id: "c" })];
  const kept = reuseUnchanged([a, b], next);
  expect(kept.map((c) => c.id)).toEqual(["b", "a", "c"]);
  expect([kept[0] === b, kept[1] === next[1], kept[2] === next[2]]).toEqual([true, true, true]);
  expect(reuseUnchanged(null, next)).toBe(next);
});

describe("checking on the page's own", () => {
  test("a connected client without a check is checked once per page life", async () => {
    const { backend, page } = setup();
    const held = backend.hold("check_database");
    const list = [client({ id: "c1" }), client({ id: "c2", state: "error" }), client({ id: "c3", check: check() }), share({ id: "s1" })];
    backend.defaults.list_connections = async () => list;
    await Promise.all([page.reload(), page.reload(), page.reload()]);
    expect(backend.named("check_database")).toEqual([{ name: "check_database", args: { id: "c1" } }]);
    expect(page.checking.c1).toBe(true);
    held.reject("busy");
    await flush();
    expect(page.checking.c1).toBe(false);
    // its result goes away again later: still never checked on its own again
    await page.reload();
    await page.reload();
    expect(backend.named("check_database")).toHaveLength(1);
    expect([...page.autoChecked]).toEqual(["c1"]);
  });

  test("Test connection checks, then reloads", async () => {
    const { backend, page } = setup();
    await page.runCheck("c9");
    expect(backend.calls.map((c) => c.name)).toEqual(["check_database", "update_state", "list_connections"]);
    expect(page.checking.c9).toBe(false);
  });
});

describe("start at login", () => {
  test.each([
    ["first run, off: turned on once", false, null, true, true, 1],
    ["asked before, off: stays off", false, "1", false, false, 0],
    ["first run, already on", true, null, true, true, 0],
  ])("%s", async (_what, enabled, asked, shown, after, enables) => {
    const { backend, page, store } = setup();
    backend.autostart = enabled;
    if (asked) store.map.set("autostart-asked", asked);
    await page.start();
    page.stop();
    expect(page.autostartOn).toBe(shown);
    expect(backend.autostart).toBe(after);
    expect(backend.named("autostart_enable")).toHaveLength(enables);
    expect(store.map.get("autostart-asked")).toBe("1");
  });

  test.each(["autostart_is_enabled", "autostart_enable"])("a failing %s stores nothing and leaves the switch off", async (name) => {
    const { backend, page, store } = setup();
    backend.on(name, () => Promise.reject("no"));
    await page.start();
    page.stop();
    expect(page.autostartOn).toBe(false);
    expect(store.map.has("autostart-asked")).toBe(false);
  });

  test("toggling asks again; a failure keeps the value", async () => {
    const { backend, page } = setup();
    await page.toggleAutostart();
    expect(page.autostartOn).toBe(true);
    await page.toggleAutostart();
    expect(page.autostartOn).toBe(false);
    backend.on("autostart_enable", () => Promise.reject("denied"));
    await page.toggleAutostart();
    expect(page.autostartOn).toBe(false);
    // enable worked but the shell reports it still off: the answer decides
    backend.on("autostart_is_enabled", async () => false);
    await page.toggleAutostart();
    expect(page.autostartOn).toBe(false);
  });
});

describe("notifications switch", () => {
  test.each([
    ["on", true, true],
    ["off", false, false],
  ])("start reads the core's setting (%s)", async (_what, stored, shown) => {
    const { backend, page } = setup();
    backend.notifications = stored;
    await page.start();
    await flush();
    page.stop();
    expect(page.notificationsOn).toBe(shown);
  });

  test("a setting that cannot be read shows on, as the tray takes it", async () => {
    const { backend, page } = setup();
    backend.on("get_settings", () => Promise.reject("read settings.json"));
    page.notificationsOn = false;
    await page.start();
    await flush();
    page.stop();
    expect(page.notificationsOn).toBe(true);
  });

  test("toggling sets the opposite and shows the core's answer; a failure keeps the value", async () => {
    const { backend, page } = setup();
    await page.toggleNotifications();
    expect(backend.named("set_notifications").map((c) => c.args)).toEqual([{ on: false }]);
    expect(page.notificationsOn).toBe(false);
    await page.toggleNotifications();
    expect(page.notificationsOn).toBe(true);
    backend.on("set_notifications", () => Promise.reject("write settings.json"));
    await page.toggleNotifications();
    expect(page.notificationsOn).toBe(true);
  });
});

describe("forms", () => {
  test("the client form opens at once and takes default_port, or 14333 on failure", async () => {
    const { backend, page } = setup();
    const held = backend.hold("default_port");
    page.port = 1;
    page.code = "old";
    page.formError = "old";
    page.openClientForm();
    expect([page.formMode, page.code, page.formError]).toEqual(["database", "", ""]);
    held.resolve(14350);
    await flush();
    expect(page.port).toBe(14350);
    backend.on("default_port", () => Promise.reject("x"));
    page.openClientForm();
    await flush();
    expect(page.port).toBe(14333);
  });

  test("submitting sends the code as typed and the port as a number, then closes and reloads", async () => {
    const { backend, page } = setup();
    page.openClientForm();
    await flush();
    page.code = "  tq-abcd-efgh-jkmn ";
    await page.submitForm();
    expect(backend.named("add_database")[0].args).toEqual({ code: "  tq-abcd-efgh-jkmn ", port: 14333 });
    expect(page.formMode).toBe("none");
    await flush();
    expect(backend.named("list_connections")).toHaveLength(1);
  });

  test("a failed add keeps the form, the code and the core's message", async () => {
    const { backend, page } = setup();
    page.openShareForm();
    page.code = "TQ-1";
    const held = backend.hold("add_share");
    const done = page.submitForm();
    expect(page.formBusy).toBe(true);
    expect(page.canSubmit).toBe(false);
    await page.submitForm(); // a second submission while busy sends nothing
    held.reject("This code was already used.");
    await done;
    expect([page.formMode, page.code, page.formError, page.formBusy]).toEqual(["share", "TQ-1", "This code was already used.", false]);
    expect(backend.named("add_share")).toEqual([{ name: "add_share", args: { code: "TQ-1" } }]);
  });

  test("a blank code cannot be submitted", async () => {
    const { backend, page } = setup();
    page.openShareForm();
    page.code = "   ";
    expect(page.canSubmit).toBe(false);
    await page.submitForm();
    expect(backend.named("add_share")).toHaveLength(0);
  });
});

describe("actions", () => {
  test("remove closes and reloads on success; a failure keeps the dialog", async () => {
    const { backend, page } = setup();
    const c = client();
    page.askRemove(c);
    backend.on("remove_connection", () => Promise.reject("read connections.json"));
    await page.confirmRemove();
    expect(page.removeTarget).toBe(c);
    expect(backend.named("list_connections")).toHaveLength(0);
    await page.confirmRemove();
    expect(page.removeTarget).toBeNull();
    expect(backend.named("remove_connection").map((x) => x.args)).toEqual([{ id: c.id }, { id: c.id }]);
    expect(backend.named("list_connections")).toHaveLength(1);
  });

  test("retry reloads even when reconnect fails", async () => {
    const { backend, page } = setup();
    backend.on("reconnect", () => Promise.reject("Connection not found."));
    await page.retry("c1");
    expect(backend.named("reconnect")[0].args).toEqual({ id: "c1" });
    expect(backend.named("list_connections")).toHaveLength(1);
  });

  test("check for updates shows checking at once, before the core answers", async () => {
    const { backend, page } = setup();
    await page.reload();
    await flush();
    page.updateState = { ...page.updateState!, message: "Up to date." };
    const held = backend.hold("check_updates");
    const done = page.checkUpdates();
    expect(page.updateState).toMatchObject({ checking: true, message: null });
    held.reject("offline");
    await done;
    await flush();
    expect(page.updateState).toMatchObject({ checking: false });
  });

  test("copy reads Copied for 2,000 ms from the click; a refusal never does", async () => {
    let refuse = false;
    const { page, clip } = setup({ clipboard: async (t) => (refuse ? Promise.reject(new Error("denied")) : void clip.push(t)) });
    await page.copy("c1server", "acme:14333");
    expect([page.copiedTag, clip]).toEqual(["c1server", ["acme:14333"]]);
    await vi.advanceTimersByTimeAsync(1999);
    expect(page.copiedTag).toBe("c1server");
    await vi.advanceTimersByTimeAsync(1);
    expect(page.copiedTag).toBe("");
    await page.copy("c1server", "x");
    await vi.advanceTimersByTimeAsync(1500);
    await page.copy("c1ado", "y"); // the first click's clear still falls at 2,000 ms
    await vi.advanceTimersByTimeAsync(500);
    expect(page.copiedTag).toBe("");
    refuse = true;
    await page.copy("c1curl", "z");
    expect(page.copiedTag).toBe("");
  });
});

describe("theme", () => {
  test.each([
    ["light", "light"],
    ["dark", "dark"],
    ["blue", "system"],
    ["", "system"],
    [null, "system"],
  ])("stored %j starts as %s", (stored, theme) => {
    const store = new MemoryStore();
    if (stored !== null) store.map.set("zelk-bridge-theme", stored);
    expect(setup({ store }).page.theme).toBe(theme);
  });

  test("unreadable storage starts as system", () => {
    const store = new MemoryStore();
    store.fail = true;
    expect(setup({ store }).page.theme).toBe("system");
  });

  test("choosing stores light and dark, and removes key and attribute for system", () => {
    const { page, store, attrs } = setup();
    page.chooseTheme("dark");
    expect([store.map.get("zelk-bridge-theme"), attrs.get("data-theme")]).toEqual(["dark", "dark"]);
    page.chooseTheme("system");
    expect([store.map.has("zelk-bridge-theme"), attrs.has("data-theme"), page.theme]).toEqual([false, false, "system"]);
    store.fail = true;
    page.chooseTheme("light");
    expect([page.theme, attrs.get("data-theme")]).toEqual(["light", "light"]);
  });
});

describe("SQL Server set-up and API test", () => {
  test("set-up: failure keeps the dialog with the message, success closes it; both reload", async () => {
    const { backend, page } = setup();
    const s = share({ info: { dbPort: 1500, instances: [instance()] } });
    page.askFix(s, s.share!.instances[0]);
    expect(page.fixTarget).toMatchObject({ port: 1500, instance: { name: "SQLEXPRESS" } });
    const held = backend.hold("fix_sql");
    const run = page.runFix();
    expect(page.fixingId).toBe(s.id);
    held.reject("Setting up SQL Server from here works on Windows only.");
    await run;
    expect([page.fixError, page.fixingId, page.fixTarget !== null]).toEqual([
      "Setting up SQL Server from here works on Windows only.",
      "",
      true,
    ]);
    await page.runFix();
    expect(page.fixTarget).toBeNull();
    expect(backend.named("fix_sql").map((c) => c.args)).toEqual([
      { id: s.id, instance: "SQLEXPRESS" },
      { id: s.id, instance: "SQLEXPRESS" },
    ]);
    await flush();
    expect(backend.named("list_connections")).toHaveLength(2);
  });

  test("call sends path and key as typed; result or error replaces the last", async () => {
    const { backend, page } = setup();
    page.apiKey = "   ";
    expect(page.canCall).toBe(false);
    await page.callApi("s1");
    expect(backend.named("test_api")).toHaveLength(0);
    page.apiKey = " zk_secret ";
    page.apiPath = "products";
    page.apiMethod = "POST";
    const call = { ok: true, status: 200, url: "https://x/api/products", ms: 12, body: "[]", problem: null };
    backend.on("test_api", async () => call, () => Promise.reject("Use GET, POST or HEAD here."));
    await page.callApi("s1");
    expect(backend.named("test_api")[0].args).toEqual({ id: "s1", path: "products", key: " zk_secret ", method: "POST" });
    expect(page.apiResult).toEqual(call);
    await page.callApi("s1");
    expect([page.apiResult, page.apiError, page.apiCalling]).toEqual([null, "Use GET, POST or HEAD here.", false]);
  });
});
