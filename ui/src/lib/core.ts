// The page's only door to the core: the commands, `connections-changed` and start at login.
import type { HistoryEntry } from "./types";

export type Unlisten = () => void;
export type Handler = (payload: unknown) => void;

export interface Backend {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(name: string, handler: Handler): Unlisten;
}

export interface CoreApi {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  // A connection's history since a time (an RFC 3339 text), oldest first.
  history(id: string, since?: string): Promise<HistoryEntry[]>;
  listen(name: "connections-changed", handler: Handler): Unlisten;
  autostart: {
    isEnabled(): Promise<boolean>;
    enable(): Promise<void>;
    disable(): Promise<void>;
  };
}

export const SOMETHING_WENT_WRONG = "Something went wrong.";

// The core rejects with its message as text; anything else is shown generically.
export function errorText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return SOMETHING_WENT_WRONG;
}

export function makeCoreApi(backend: Backend): CoreApi {
  const invoke = <T,>(name: string, args: Record<string, unknown> = {}) =>
    backend.invoke(name, args) as Promise<T>;
  return {
    invoke,
    history: async (id, since) => {
      const list = await invoke<HistoryEntry[]>("connection_history", since === undefined ? { id } : { id, since });
      return Array.isArray(list) ? list : [];
    },
    listen: (name, handler) => backend.listen(name, handler),
    autostart: {
      isEnabled: async () => (await invoke<boolean>("autostart_is_enabled")) === true,
      enable: async () => {
        await invoke("autostart_enable");
      },
      disable: async () => {
        await invoke("autostart_disable");
      },
    },
  };
}

// --- the desktop shell's channel ---

export interface ChannelObject {
  call(callId: number, name: string, argsJson: string): void;
  answer: { connect(fn: (callId: number, ok: boolean, payload: string) => void): void };
  event: { connect(fn: (name: string, payloadJson: string) => void): void };
}

// Wraps the shell's `zbc` object: one call id per request, answers may come in any order.
export function channelBackend(object: Promise<ChannelObject>): Backend {
  let nextId = 1;
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const handlers = new Map<string, Set<Handler>>();
  const ready = object.then((zbc) => {
    zbc.answer.connect((callId, ok, payload) => {
      const p = pending.get(callId);
      if (!p) return;
      pending.delete(callId);
      if (!ok) return p.reject(payload);
      try {
        p.resolve(JSON.parse(payload));
      } catch {
        p.reject(SOMETHING_WENT_WRONG);
      }
    });
    zbc.event.connect((name, payloadJson) => {
      let payload: unknown = null;
      try {
        payload = JSON.parse(payloadJson);
      } catch {
        // the payload is never used; a broken one still means "reload"
      }
      for (const h of [...(handlers.get(name) ?? [])]) h(payload);
    });
    return zbc;
  });
  return {
    invoke(name, args) {
      const callId = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(callId, { resolve, reject });
        ready.then(
          (zbc) => zbc.call(callId, name, JSON.stringify(args)),
          (e) => {
            pending.delete(callId);
            reject(errorText(e));
          },
        );
      });
    },
    listen(name, handler) {
      let set = handlers.get(name);
      if (!set) handlers.set(name, (set = new Set()));
      // A wrapper per subscription, so the same handler can be subscribed twice and unlistened once.
      const own: Handler = (p) => handler(p);
      set.add(own);
      return () => {
        set.delete(own);
      };
    },
  };
}

// What the window process's preferences object takes (see preferences.ts).
export interface PreferenceSink {
  set(key: string, value: string): void;
  remove(key: string): void;
}

interface ShellObjects {
  zbc?: ChannelObject;
  preferences?: PreferenceSink;
}

interface QtWindow {
  qt?: { webChannelTransport?: unknown };
  QWebChannel?: new (transport: unknown, ready: (ch: { objects: ShellObjects }) => void) => unknown;
  __ZBC_FAKE__?: Backend;
  __zbcShell?: Promise<ShellObjects>;
}

function loadScript(src: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const s = document.createElement("script");
    s.src = src;
    s.onload = () => resolve();
    s.onerror = () => reject(new Error(`load ${src}`));
    document.head.appendChild(s);
  });
}

// True in the window, where the window process's channel is there to be set up.
export function inShell(win: Window = window): boolean {
  return !!(win as unknown as QtWindow).qt?.webChannelTransport;
}

// The window process's objects, set up once for every user of the channel.
export function shellObjects(win: Window = window): Promise<ShellObjects> {
  return objectsOf(win as unknown as QtWindow);
}

function objectsOf(w: QtWindow): Promise<ShellObjects> {
  w.__zbcShell ??= loadScript("/qwebchannel.js").then(
    () =>
      new Promise<ShellObjects>((resolve, reject) => {
        if (!w.QWebChannel) return reject(new Error("no QWebChannel"));
        new w.QWebChannel(w.qt!.webChannelTransport, (ch) => resolve(ch.objects));
      }),
  );
  return w.__zbcShell;
}

function shellObject(w: QtWindow): Promise<ChannelObject> {
  return objectsOf(w).then((o) => o.zbc ?? Promise.reject(new Error("no command channel")));
}

const noBackend: Backend = {
  invoke: () => Promise.reject("The command channel is not available."),
  listen: () => () => {},
};

export function connect(w: Window = window): CoreApi {
  const qw = w as unknown as QtWindow;
  if (inShell(w)) return makeCoreApi(channelBackend(shellObject(qw)));
  if (qw.__ZBC_FAKE__) return makeCoreApi(qw.__ZBC_FAKE__);
  return makeCoreApi(noBackend);
}
