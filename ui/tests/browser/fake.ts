// The fake command backend, installed in the page before it starts, and its test-side handle.
import type { Page } from "playwright-core";

export type Answer =
  | { value: unknown }
  | { text: string } // rejected with a text, as the core does
  | { error: string } // rejected with an Error object
  | { bare: true } // rejected with nothing
  | { hold: true }; // no answer until the test settles it

export interface FakeConfig {
  answers?: Record<string, Answer>;
  autostart?: boolean;
  notifications?: boolean;
}

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

// Runs inside the page (serialised): keep it self-contained.
function install(config: FakeConfig) {
  type Held = { name: string; resolve: (v: unknown) => void; reject: (e?: unknown) => void };
  const answers: Record<string, Answer> = { ...(config.answers ?? {}) };
  const queued: Record<string, Answer[]> = {};
  const calls: Call[] = [];
  const held: Held[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  let autostart = config.autostart ?? false;
  let notifications = config.notifications ?? true;

  const defaults = (name: string): Answer => {
    switch (name) {
      case "list_connections":
        return { value: [] };
      case "update_state":
        return { value: { version: "0.8.2", checking: false, installing: null, message: null, checkedAt: null } };
      case "default_port":
        return { value: 14333 };
      case "autostart_is_enabled":
        return { value: autostart };
      case "autostart_enable":
        autostart = true;
        return { value: null };
      case "autostart_disable":
        autostart = false;
        return { value: null };
      case "get_settings":
        return { value: { notifications } };
      case "add_database":
      case "add_share":
        return { value: { id: "0123456789ab" } };
      case "check_database":
      case "remove_connection":
      case "reconnect":
      case "fix_sql":
        return { value: null };
      case "connection_history":
        return { value: [] };
      case "check_updates":
        return { value: "Up to date." };
      default:
        return { text: `unknown command ${name}` };
    }
  };

  const settle = (a: Answer, resolve: (v: unknown) => void, reject: (e?: unknown) => void) => {
    if ("value" in a) resolve(JSON.parse(JSON.stringify(a.value ?? null)));
    else if ("text" in a) reject(a.text);
    else if ("error" in a) reject(new Error(a.error));
    else if ("bare" in a) reject();
  };

  (window as unknown as { __ZBC_FAKE__: unknown }).__ZBC_FAKE__ = {
    invoke(name: string, args: Record<string, unknown>) {
      calls.push({ name, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (name === "set_notifications" && !queued[name]?.length && !answers[name]) {
        notifications = args.on === true;
        return Promise.resolve({ notifications });
      }
      const a = queued[name]?.shift() ?? answers[name] ?? defaults(name);
      return new Promise((resolve, reject) => {
        if ("hold" in a) held.push({ name, resolve, reject });
        else settle(a, resolve, reject);
      });
    },
    listen(name: string, handler: (p: unknown) => void) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      const own = (p: unknown) => handler(p);
      set.add(own);
      return () => set.delete(own);
    },
    // --- control, for the tests ---
    answer(name: string, a: Answer | null) {
      if (a) answers[name] = a;
      else delete answers[name];
    },
    queue(name: string, a: Answer) {
      (queued[name] ??= []).push(a);
    },
    release(name: string, a: Answer) {
      const i = held.findIndex((h) => h.name === name);
      if (i < 0) throw new Error(`no held ${name}`);
      const [h] = held.splice(i, 1);
      settle(a, h.resolve, h.reject);
    },
    fire(name: string) {
      for (const h of [...(listeners.get(name) ?? [])]) h(null);
    },
    calls: () => calls,
    listenerCount: (name: string) => listeners.get(name)?.size ?? 0,
    autostart: () => autostart,
    notifications: () => notifications,
  };
}

export function fakeSource(config: FakeConfig = {}): string {
  return `(${install.toString()})(${JSON.stringify(config)})`;
}

export async function installFake(page: Page, config: FakeConfig = {}): Promise<void> {
  await page.addInitScript(fakeSource(config));
}

export class Fake {
  constructor(private page: Page) {}
  // null puts back the default answer
  answer(name: string, a: Answer | null) {
    return this.page.evaluate(([n, x]) => (window as any).__ZBC_FAKE__.answer(n, x), [name, a] as const);
  }
  queue(name: string, a: Answer) {
    return this.page.evaluate(([n, x]) => (window as any).__ZBC_FAKE__.queue(n, x), [name, a] as const);
  }
  release(name: string, a: Answer) {
    return this.page.evaluate(([n, x]) => (window as any).__ZBC_FAKE__.release(n, x), [name, a] as const);
  }
  fire(name = "connections-changed") {
    return this.page.evaluate((n) => (window as any).__ZBC_FAKE__.fire(n), name);
  }
  calls(name?: string): Promise<Call[]> {
    return this.page
      .evaluate(() => (window as any).__ZBC_FAKE__.calls() as Call[])
      .then((all) => (name ? all.filter((c) => c.name === name) : all));
  }
  listenerCount(name = "connections-changed"): Promise<number> {
    return this.page.evaluate((n) => (window as any).__ZBC_FAKE__.listenerCount(n), name);
  }
  autostart(): Promise<boolean> {
    return this.page.evaluate(() => (window as any).__ZBC_FAKE__.autostart());
  }
  notifications(): Promise<boolean> {
    return this.page.evaluate(() => (window as any).__ZBC_FAKE__.notifications());
  }
}
