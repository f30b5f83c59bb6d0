import { describe, expect, test } from "vitest";
import type { PreferenceSink } from "../../src/lib/core";
import { preferenceStore } from "../../src/lib/preferences";
import type { KeyStore } from "../../src/lib/theme";

const tick = () => new Promise((r) => setTimeout(r, 0));

function recordingSink() {
  const sent: string[] = [];
  const sink: PreferenceSink = {
    set: (k, v) => void sent.push(`set ${k}=${v}`),
    remove: (k) => void sent.push(`remove ${k}`),
  };
  return { sink, sent };
}

function memoryStore(init: Record<string, string> = {}): KeyStore & { map: Map<string, string> } {
  const map = new Map(Object.entries(init));
  return {
    map,
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => void map.set(k, v),
    removeItem: (k) => void map.delete(k),
  };
}

describe("the page's preferences", () => {
  test("reads the placed values, ignores what is not text, and sends every change in order once the channel is up", async () => {
    const { sink, sent } = recordingSink();
    let up!: (s: PreferenceSink) => void;
    const store = preferenceStore({ "zelk-bridge-theme": "dark", odd: 3 }, new Promise((r) => (up = r)), () => null);
    expect(store.getItem("zelk-bridge-theme")).toBe("dark");
    expect(store.getItem("odd")).toBeNull();
    store.setItem("zelk-bridge-theme", "light");
    store.removeItem("zelk-bridge-theme");
    store.setItem("autostart-asked", "1");
    expect(store.getItem("zelk-bridge-theme")).toBeNull();
    expect(sent).toEqual([]);
    up(sink);
    await tick();
    expect(sent).toEqual(["set zelk-bridge-theme=light", "remove zelk-bridge-theme", "set autostart-asked=1"]);
  });

  test("carries a value over once from where earlier versions kept it; a removed one does not come back", async () => {
    const { sink, sent } = recordingSink();
    const earlier = memoryStore({ "zelk-bridge-theme": "dark" });
    const store = preferenceStore({}, Promise.resolve(sink), () => earlier);
    expect(store.getItem("zelk-bridge-theme")).toBe("dark");
    await tick();
    expect(sent).toEqual(["set zelk-bridge-theme=dark"]);
    store.removeItem("zelk-bridge-theme");
    expect(store.getItem("zelk-bridge-theme")).toBeNull();
    expect(earlier.map.has("zelk-bridge-theme")).toBe(false);
  });

  test("keeps working in the page when the channel never comes or the earlier storage throws", async () => {
    const refusing: KeyStore = {
      getItem: () => {
        throw new Error("SecurityError");
      },
      setItem: () => {},
      removeItem: () => {
        throw new Error("SecurityError");
      },
    };
    const store = preferenceStore({}, Promise.reject(new Error("no channel")), () => refusing);
    expect(store.getItem("zelk-bridge-theme")).toBeNull();
    store.setItem("zelk-bridge-theme", "dark");
    expect(store.getItem("zelk-bridge-theme")).toBe("dark");
    store.removeItem("zelk-bridge-theme");
    expect(store.getItem("zelk-bridge-theme")).toBeNull();
    await tick();
  });
});
