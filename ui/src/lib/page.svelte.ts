// The page's state and every action of the frame and the cards.
import { errorText, type CoreApi, type Unlisten } from "./core";
import { stateOf } from "./text";
import { applyTheme, storedTheme, type KeyStore, type Theme, type ThemeRoot } from "./theme";
import { DAY_MS } from "./history";
import type { ApiMethod, Call, ConnectionView, HistoryEntry, Instance, Settings, UpdateState } from "./types";

export const RELOAD_MS = 10_000;
export const COPIED_MS = 2_000;
export const FALLBACK_PORT = 14333;
export const AUTOSTART_ASKED = "autostart-asked";

export type FormMode = "none" | "database" | "share";

export interface FixTarget {
  connection: ConnectionView;
  instance: Instance;
  port: number;
}

export interface PageEnv {
  core: CoreApi;
  storage: () => KeyStore | null;
  root: ThemeRoot;
  writeClipboard: (text: string) => Promise<void>;
}

export class Page {
  connections = $state.raw<ConnectionView[] | null>(null);
  loadError = $state("");
  formMode = $state<FormMode>("none");
  code = $state("");
  port = $state<number | null>(FALLBACK_PORT);
  formBusy = $state(false);
  formError = $state("");
  // The connection just added: its card scrolls into view once it is there.
  revealId = $state("");
  autostartOn = $state(false);
  // The core's own setting (the tray reads it): on until the core says otherwise.
  notificationsOn = $state(true);
  copiedTag = $state("");
  removeTarget = $state.raw<ConnectionView | null>(null);
  updateState = $state.raw<UpdateState | null>(null);
  checking = $state<Record<string, boolean>>({});
  // Each connection's last 24 hours, and when they were read (the strip ends there).
  histories = $state.raw<Record<string, HistoryEntry[]>>({});
  historyAt = $state(Date.now());
  theme = $state<Theme>("system");
  fixTarget = $state.raw<FixTarget | null>(null);
  fixingId = $state("");
  fixError = $state("");
  apiMethod = $state<ApiMethod>("GET");
  apiPath = $state("");
  // Held in memory only: never stored, logged or put anywhere but the test_api call.
  apiKey = $state("");
  apiCalling = $state(false);
  apiResult = $state.raw<Call | null>(null);
  apiError = $state("");

  // Never emptied while the page lives: each connection is checked on the page's own at most once.
  readonly autoChecked = new Set<string>();

  shares = $derived((this.connections ?? []).filter((c) => c.kind.type === "share"));
  databases = $derived((this.connections ?? []).filter((c) => c.kind.type === "database"));

  #env: PageEnv;
  #unlisten: Unlisten | null = null;
  #timer: ReturnType<typeof setInterval> | null = null;

  constructor(env: PageEnv) {
    this.#env = env;
    this.theme = storedTheme(env.storage);
  }

  get core(): CoreApi {
    return this.#env.core;
  }

  async start(): Promise<void> {
    void this.reload();
    this.#unlisten = this.core.listen("connections-changed", () => void this.reload());
    this.#timer = setInterval(() => void this.reload(), RELOAD_MS);
    void this.#loadSettings();
    await this.#firstRunAutostart();
  }

  stop(): void {
    this.#unlisten?.();
    this.#unlisten = null;
    if (this.#timer !== null) clearInterval(this.#timer);
    this.#timer = null;
  }

  async #firstRunAutostart(): Promise<void> {
    try {
      let on = await this.core.autostart.isEnabled();
      if (!on && this.#storageGet(AUTOSTART_ASKED) === null) {
        await this.core.autostart.enable();
        on = true;
      }
      this.#storageSet(AUTOSTART_ASKED, "1");
      this.autostartOn = on;
    } catch {
      // the switch stays off and the question is asked again next start
    }
  }

  async #loadSettings(): Promise<void> {
    try {
      const s = await this.core.invoke<Settings>("get_settings");
      this.notificationsOn = s?.notifications !== false;
    } catch {
      // a settings file that cannot be read leaves notices on, as the tray takes it
      this.notificationsOn = true;
    }
  }

  async toggleNotifications(): Promise<void> {
    try {
      const s = await this.core.invoke<Settings>("set_notifications", { on: !this.notificationsOn });
      this.notificationsOn = s?.notifications !== false;
    } catch {
      // the switch keeps its value
    }
  }

  #storageGet(key: string): string | null {
    try {
      return this.#env.storage()?.getItem(key) ?? null;
    } catch {
      return null;
    }
  }

  #storageSet(key: string, value: string): void {
    try {
      this.#env.storage()?.setItem(key, value);
    } catch {
      // refused storage: nothing to keep
    }
  }

  async reload(): Promise<void> {
    this.core.invoke<UpdateState>("update_state").then(
      (u) => {
        this.updateState = u;
      },
      () => {},
    );
    let list: ConnectionView[];
    try {
      list = await this.core.invoke<ConnectionView[]>("list_connections");
      if (!Array.isArray(list)) throw undefined;
    } catch (e) {
      this.loadError = errorText(e);
      return;
    }
    this.connections = reuseUnchanged(this.connections, list);
    this.loadError = "";
    void this.#loadHistories(list);
    for (const c of list) {
      if (c.kind.type !== "database" || stateOf(c) !== "connected" || c.check || this.autoChecked.has(c.id)) continue;
      this.autoChecked.add(c.id);
      void this.runCheck(c.id);
    }
  }

  async #loadHistories(list: ConnectionView[]): Promise<void> {
    const now = Date.now();
    const since = new Date(now - DAY_MS).toISOString();
    const read = await Promise.all(
      list.map((c) =>
        this.core.history(c.id, since).then(
          (h) => [c.id, h] as const,
          () => [c.id, this.histories[c.id] ?? []] as const, // an older core, or a moment's failure
        ),
      ),
    );
    this.histories = Object.fromEntries(read);
    this.historyAt = now;
  }

  async runCheck(id: string): Promise<void> {
    this.checking[id] = true;
    try {
      await this.core.invoke("check_database", { id });
    } catch {
      // the card shows what the next list says
    }
    this.checking[id] = false;
    await this.reload();
  }

  async toggleAutostart(): Promise<void> {
    try {
      if (this.autostartOn) await this.core.autostart.disable();
      else await this.core.autostart.enable();
      this.autostartOn = await this.core.autostart.isEnabled();
    } catch {
      // the switch keeps its value
    }
  }

  openClientForm(): void {
    this.formMode = "database";
    this.code = "";
    this.formError = "";
    this.core.invoke<number>("default_port").then(
      (p) => {
        this.port = typeof p === "number" ? p : FALLBACK_PORT;
      },
      () => {
        this.port = FALLBACK_PORT;
      },
    );
  }

  openShareForm(): void {
    this.formMode = "share";
    this.code = "";
    this.formError = "";
  }

  cancelForm(): void {
    this.formMode = "none";
  }

  get canSubmit(): boolean {
    return !this.formBusy && this.code.trim() !== "";
  }

  // Called after the browser's own field checks passed.
  async submitForm(): Promise<void> {
    if (!this.canSubmit || this.formMode === "none") return;
    const mode = this.formMode;
    this.formBusy = true;
    this.formError = "";
    try {
      const added =
        mode === "share"
          ? await this.core.invoke<{ id?: unknown }>("add_share", { code: this.code })
          : await this.core.invoke<{ id?: unknown }>("add_database", { code: this.code, port: this.port });
      if (typeof added?.id === "string") this.revealId = added.id;
      this.formMode = "none";
      void this.reload();
    } catch (e) {
      this.formError = errorText(e);
    } finally {
      this.formBusy = false;
    }
  }

  askRemove(c: ConnectionView): void {
    this.removeTarget = c;
  }

  keep(): void {
    this.removeTarget = null;
  }

  async confirmRemove(): Promise<void> {
    const target = this.removeTarget;
    if (!target) return;
    try {
      await this.core.invoke("remove_connection", { id: target.id });
    } catch {
      return; // the dialog stays open
    }
    this.removeTarget = null;
    await this.reload();
  }

  async retry(id: string): Promise<void> {
    try {
      await this.core.invoke("reconnect", { id });
    } catch {
      // no visible effect
    }
    await this.reload();
  }

  async checkUpdates(): Promise<void> {
    if (this.updateState) this.updateState = { ...this.updateState, checking: true, message: null };
    try {
      await this.core.invoke("check_updates");
    } catch {
      // the reload shows the core's update state
    }
    await this.reload();
  }

  async copy(tag: string, text: string): Promise<void> {
    setTimeout(() => {
      this.copiedTag = "";
    }, COPIED_MS);
    try {
      await this.#env.writeClipboard(text);
      this.copiedTag = tag;
    } catch {
      this.copiedTag = "";
    }
  }

  chooseTheme(theme: Theme): void {
    this.theme = theme;
    applyTheme(theme, this.#env.storage, this.#env.root);
  }

  askFix(connection: ConnectionView, instance: Instance): void {
    if (!connection.share) return;
    this.fixTarget = { connection, instance, port: connection.share.dbPort };
    this.fixError = "";
  }

  cancelFix(): void {
    this.fixTarget = null;
  }

  async runFix(): Promise<void> {
    const target = this.fixTarget;
    if (!target || this.fixingId) return;
    this.fixingId = target.connection.id;
    this.fixError = "";
    try {
      await this.core.invoke("fix_sql", { id: target.connection.id, instance: target.instance.name });
      this.fixTarget = null;
    } catch (e) {
      this.fixError = errorText(e);
    } finally {
      this.fixingId = "";
      void this.reload();
    }
  }

  get canCall(): boolean {
    return !this.apiCalling && this.apiKey.trim() !== "";
  }

  async callApi(id: string): Promise<void> {
    if (!this.canCall) return;
    this.apiCalling = true;
    this.apiError = "";
    this.apiResult = null;
    try {
      this.apiResult = await this.core.invoke<Call>("test_api", {
        id,
        path: this.apiPath,
        key: this.apiKey,
        method: this.apiMethod,
      });
    } catch (e) {
      this.apiError = errorText(e);
    } finally {
      this.apiCalling = false;
    }
  }
}

// Keeps the previous record of each connection whose answer did not change, so a reload
// repaints only the cards that did.
export function reuseUnchanged(previous: ConnectionView[] | null, next: ConnectionView[]): ConnectionView[] {
  if (!previous) return next;
  const old = new Map(previous.map((c) => [c.id, c]));
  return next.map((c) => {
    const o = old.get(c.id);
    return o && JSON.stringify(o) === JSON.stringify(c) ? o : c;
  });
}
