import "@fontsource-variable/inter/wght.css";
import "./styles.css";
import { mount } from "svelte";
import App from "./components/App.svelte";
import { connect } from "./lib/core";
import { Page } from "./lib/page.svelte";

const storage = () => window.localStorage;
const page = new Page({
  core: connect(window),
  storage,
  root: document.documentElement,
  writeClipboard: (text) => navigator.clipboard.writeText(text),
});

mount(App, { target: document.getElementById("app")!, props: { page } });
