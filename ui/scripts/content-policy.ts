import { createHash } from "node:crypto";
import type { Plugin } from "vite";

const PLACEHOLDER = "%INLINE_SCRIPT_HASHES%";

// Every inline script of the document is allowed by its SHA-256, never by 'unsafe-inline'.
export function inlineScriptHashes(html: string): string[] {
  const hashes: string[] = [];
  const re = /<script(\s[^>]*)?>([\s\S]*?)<\/script>/gi;
  for (const m of html.matchAll(re)) {
    const attrs = m[1] ?? "";
    if (/\ssrc\s*=/i.test(attrs)) continue;
    const digest = createHash("sha256").update(m[2], "utf8").digest("base64");
    hashes.push(`'sha256-${digest}'`);
  }
  return hashes;
}

export function contentPolicy(): Plugin {
  return {
    name: "zbc-content-policy",
    transformIndexHtml: {
      order: "post",
      handler(html) {
        if (!html.includes(PLACEHOLDER)) throw new Error("index.html lacks the content policy placeholder");
        return html.replace(PLACEHOLDER, inlineScriptHashes(html).join(" "));
      },
    },
  };
}
