// The page's preferences as the window process keeps them: read from the values it placed in the page
// before the page's own script, each change sent to it. Earlier versions kept them in the web engine's
// local storage; a value found only there is read from it once and kept from then on.
import type { PreferenceSink } from "./core";
import type { KeyStore } from "./theme";

export function preferenceStore(
  placed: Record<string, unknown>,
  sink: Promise<PreferenceSink | undefined>,
  earlier: () => KeyStore | null,
): KeyStore {
  const values = new Map<string, string>();
  for (const [k, v] of Object.entries(placed)) if (typeof v === "string") values.set(k, v);
  // Changes go out in the order they were made, once the channel is up; without one they stay in
  // this page only.
  const send = (f: (s: PreferenceSink) => void) =>
    sink.then(
      (s) => s && f(s),
      () => {},
    );
  const fromEarlier = (key: string): string | null => {
    try {
      return earlier()?.getItem(key) ?? null;
    } catch {
      return null;
    }
  };
  return {
    getItem(key) {
      const v = values.get(key);
      if (v !== undefined) return v;
      const old = fromEarlier(key);
      if (old !== null) {
        values.set(key, old);
        send((s) => s.set(key, old));
      }
      return old;
    },
    setItem(key, value) {
      values.set(key, value);
      send((s) => s.set(key, value));
    },
    removeItem(key) {
      values.delete(key);
      try {
        earlier()?.removeItem(key);
      } catch {
        // a refused storage holds nothing to bring back
      }
      send((s) => s.remove(key));
    },
  };
}
