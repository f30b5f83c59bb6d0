import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { contentPolicy } from "./scripts/content-policy.ts";

export default defineConfig({
  base: "/",
  plugins: [svelte(), contentPolicy()],
  build: {
    target: "chrome102",
    cssTarget: "chrome102",
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    // Fonts must stay files: the content policy allows data: only for images.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: { output: { codeSplitting: false } },
  },
});
