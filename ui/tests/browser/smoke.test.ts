import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser } from "playwright-core";
import { launch, open, serveDist, shot } from "./harness";
import { check, client, instance, probe, service, share } from "../fixtures";

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;
beforeAll(async () => {
  server = await serveDist();
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

test("smoke", async () => {
  const list = [
    share({ info: { instances: [instance({ tcpPort: 1434 })], database: probe({ ok: false, problem: "Nothing answers on port 1433." }), services: [service()], serviceChecks: [] } }),
    client({ check: check() }),
    client({ id: "bbbbbbbbbbbb", db: "mysql", state: "error", message: "The relay refused the login." }),
  ];
  for (const theme of ["light", "dark"] as const) {
    const o = await open(browser, server.url, { theme, answers: { list_connections: { value: list } } });
    await o.page.getByText("Servers this PC connects to").waitFor();
    await o.page.locator("details").evaluateAll((ds) => ds.forEach((d) => ((d as HTMLDetailsElement).open = true)));
    await shot(o.page, `smoke-${theme}`);
    expect(o.problems).toEqual([]);
    await o.context.close();
  }
});
