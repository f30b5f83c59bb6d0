import "@fontsource-variable/inter/wght.css";
import "./styles.css";
import { mount } from "svelte";
import App from "./components/App.svelte";
import { connect, shellObjects } from "./lib/core";
import { Page } from "./lib/page.svelte";
import { preferenceStore } from "./lib/preferences";
import type { KeyStore } from "./lib/theme";

// In the window the preferences are the window process's; in a plain browser, local storage.
const w = window as unknown as { __zbcPreferences?: Record<string, unknown>; qt?: { webChannelTransport?: unknown } };
const earlier = () => window.localStorage;
let kept: KeyStore | null = null;
if (w.__zbcPreferences && typeof w.__zbcPreferences === "object" && w.qt?.webChannelTransport) {
  kept = preferenceStore(
    w.__zbcPreferences,
    shellObjects(window).then((o) => o.preferences),
    earlier,
  );
}
const storage = kept ? () => kept : earlier;
const page = new Page({
  core: connect(window),
  storage,
  root: document.documentElement,
  writeClipboard: (text) => navigator.clipboard.writeText(text),
});

mount(App, { target: document.getElementById("app")!, props: { page } });
