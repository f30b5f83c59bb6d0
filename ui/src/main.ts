import "@fontsource-variable/inter/wght.css";
import "./styles.css";
import { mount } from "svelte";
import App from "./components/App.svelte";
import { connect, inShell, shellObjects } from "./lib/core";
import { Page } from "./lib/page.svelte";
import { preferenceStore } from "./lib/preferences";

// In the window the preferences are the window process's; in a plain browser, local storage.
const placed = (window as unknown as { __zbcPreferences?: unknown }).__zbcPreferences;
const earlier = () => window.localStorage;
const kept =
  inShell(window) && placed && typeof placed === "object"
    ? preferenceStore(placed as Record<string, unknown>, shellObjects(window).then((o) => o.preferences), earlier)
    : null;
const storage = kept ? () => kept : earlier;
const page = new Page({
  core: connect(window),
  storage,
  root: document.documentElement,
  writeClipboard: (text) => navigator.clipboard.writeText(text),
});

mount(App, { target: document.getElementById("app")!, props: { page } });
