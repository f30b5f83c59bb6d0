import { createHash } from "node:crypto";
import { describe, expect, test } from "vitest";
import { inlineScriptHashes } from "./content-policy";
// @ts-expect-error plain ESM script without types
import { problems } from "./check-css.mjs";

describe("content policy hashes", () => {
  test("each inline script is hashed exactly; scripts with src are not", () => {
    const body = 'try{var t=1}catch(e){}';
    const html = `<script>${body}</script><script type="module" src="/a.js"></script><script >\n x()\n</script>`;
    const sha = (s: string) => `'sha256-${createHash("sha256").update(s).digest("base64")}'`;
    expect(inlineScriptHashes(html)).toEqual([sha(body), sha("\n x()\n")]);
  });
});

describe("Chrome 102 CSS check", () => {
  test.each([
    ["plain rules", ".a{color:red}@media (max-width:520px){.b{display:none}}@font-face{font-family:x}", []],
    ["keyframes", "@keyframes k{from{opacity:0}to{opacity:1}}", []],
    ["words in strings and comments", '.a::after{content:":has( color-mix( 10dvh &"}/* .a{.b{}} */', []],
    ["nested rule", ".a{color:red;.b{color:blue}}", ["nesting"]],
    ["nesting selector", ".a{&:hover{color:red}}", ["nesting", "nesting"]],
    ["nested media in a rule", ".a{@media (x){color:red}}", ["nesting"]],
    [":has()", ".a:has(.b){color:red}", [":has()"]],
    ["color-mix()", ".a{color:color-mix(in srgb,red 40%,white)}", ["color-mix()"]],
    ["container query", "@container (min-width:1px){.a{color:red}}", ["container query"]],
    ["container type", ".a{container-type:inline-size}", ["container query"]],
    ["dvh", ".a{height:100dvh}", ["dynamic viewport unit"]],
  ])("%s", (_what, css, rules) => {
    expect(problems(css).map((p: { rule: string }) => p.rule)).toEqual(rules);
  });
});
