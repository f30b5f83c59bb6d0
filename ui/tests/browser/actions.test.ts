import { describe, expect, test } from "vitest";
import { copied, shot } from "./harness";
import { axe, expectTexts, text, useBrowser } from "./setup";
import { check, client, instance, probe, share } from "../fixtures";

const b = useBrowser();
const KEY = "zk_live_S3cr3t-Key-7f3a9c";
const CALL = { ok: true, status: 200, url: "https://acme.zelk.example/api/products", ms: 84, body: '[{"id":1,"name":"<b>Tea</b>"}]', problem: null };

describe("the frame's states in both themes", () => {
  test.each(["light", "dark"] as const)("%s: welcome, forms and dialogs pass axe and are saved", async (theme) => {
    const sql = share({ info: { database: probe({ ok: false, product: null, version: null, problem: "Nothing answers on port 1433." }), instances: [instance({ tcpPort: 1434 })] } });
    const { page, fake } = await b.open({ theme, answers: { list_connections: { value: [] }, add_share: { text: "This server code was already used." } } });
    await page.getByRole("heading", { name: "Reach a database through Zelk Bridge" }).waitFor();
    expect(await axe(page, theme)).toEqual([]);
    await shot(page, `welcome-${theme}`);
    await page.getByRole("button", { name: "Connect to a server" }).click();
    await page.locator("form").waitFor();
    expect(await axe(page, theme)).toEqual([]);
    await shot(page, `client-form-${theme}`);
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Share this PC" }).click();
    await page.getByLabel("Server code").fill("TQ-1");
    await page.getByRole("button", { name: "Share this PC" }).click();
    await page.getByRole("alert").waitFor();
    expect(await axe(page, theme)).toEqual([]);
    await shot(page, `share-form-error-${theme}`);
    await fake.answer("list_connections", { value: [sql, client({ check: check() })] });
    await page.getByRole("button", { name: "Cancel" }).click();
    await fake.fire();
    await page.getByRole("button", { name: "Stop sharing" }).click();
    await page.getByRole("dialog").waitFor();
    expect(await axe(page, theme)).toEqual([]);
    await shot(page, `remove-dialog-${theme}`);
    await page.getByRole("button", { name: "Keep it" }).click();
    await page.getByRole("button", { name: "Set up on port 1433" }).click();
    await page.getByRole("dialog").waitFor();
    expect(await axe(page, theme)).toEqual([]);
    await shot(page, `setup-dialog-${theme}`);
    await fake.answer("list_connections", { text: "read connections.json" });
    await page.getByRole("button", { name: "Cancel" }).click();
    await fake.fire();
    await page.getByRole("alert").waitFor();
    expect(await axe(page, theme)).toEqual([]);
    await shot(page, `load-error-${theme}`);
  });
});

describe("client card actions", () => {
  test("copy buttons have their own tags per card and reset after 2,000 ms", async () => {
    const second = client({ id: "bbbbbbbbbbbb", customerName: "Beta Foods", server: "beta.relay.example:14334", db: "mysql", port: 14334, check: check() });
    const { page } = await b.open({ clock: true, answers: { list_connections: { value: [client({ check: check() }), second] } } });
    const acme = page.getByRole("region", { name: "Acme Trading database" });
    const beta = page.getByRole("region", { name: "Beta Foods database" });
    await beta.waitFor();
    await beta.locator("details summary").click();
    await acme.getByRole("button", { name: "Copy", exact: true }).click();
    await acme.getByRole("button", { name: "Copied" }).waitFor();
    expect(await beta.getByRole("button", { name: "Copied" }).count()).toBe(0);
    await beta.getByRole("button", { name: "Copy connection string" }).click();
    await beta.getByRole("button", { name: "Copied" }).waitFor();
    expect(await beta.getByRole("button", { name: "Copy", exact: true }).count()).toBe(1);
    expect(await copied(page)).toEqual(["acme.relay.example:14333", "Server=127.0.0.1;Port=14334;Database=<database>;Uid=<user>;Pwd=<password>;"]);
    await page.clock.runFor(2000);
    await expect.poll(() => page.getByRole("button", { name: "Copied" }).count()).toBe(0);
  });

  test("a refused clipboard never reads Copied", async () => {
    const { page } = await b.open({ answers: { list_connections: { value: [client({ check: check() })] } } });
    await page.evaluate(() => (navigator.clipboard.writeText = () => Promise.reject(new DOMException("denied"))));
    await page.getByRole("button", { name: "Copy", exact: true }).click();
    await page.getByRole("button", { name: "Test connection" }).click(); // a later action lets the page settle
    expect(await page.getByRole("button", { name: "Copied" }).count()).toBe(0);
  });

  test("Test connection and Retry now send their id; an open section and the card survive reloads", async () => {
    const { page, fake } = await b.open({ answers: { list_connections: { value: [client({ check: check() })] }, check_database: { hold: true } } });
    const card = page.getByRole("region", { name: "Acme Trading database" });
    await card.locator("details summary").click();
    await card.getByRole("button", { name: "Test connection" }).click();
    await card.getByText("Checking that the server's database answers…").waitFor();
    expect(await card.getByRole("button", { name: "Test connection" }).isDisabled()).toBe(true);
    await fake.release("check_database", { value: check() });
    await expect.poll(() => card.getByRole("button", { name: "Test connection" }).isEnabled()).toBe(true);
    expect(await fake.calls("check_database")).toEqual([{ name: "check_database", args: { id: "c1a2b3c4d5e6" } }]);
    const handle = await card.elementHandle();
    await fake.answer("list_connections", { value: [client({ state: "error", message: "Lost the relay." })] });
    await fake.fire();
    await card.getByText("Lost the relay.").waitFor();
    expect(await card.locator("details").evaluate((d: HTMLDetailsElement) => d.open)).toBe(true);
    expect(await handle!.evaluate((e) => e.isConnected)).toBe(true);
    await fake.answer("reconnect", { text: "Connection not found." });
    await card.getByRole("button", { name: "Retry now" }).click();
    await expect.poll(() => fake.calls("reconnect")).toEqual([{ name: "reconnect", args: { id: "c1a2b3c4d5e6" } }]);
  });
});

describe("SQL Server set-up", () => {
  test("the dialog runs fix_sql; a failure keeps it open with the core's message and both buttons come back", async () => {
    const failing = share({ info: { dbPort: 1433, database: probe({ ok: false, product: null, version: null, problem: "Nothing answers on port 1433." }), instances: [instance({ tcpPort: 1434 })] } });
    const { page, fake } = await b.open({ answers: { list_connections: { value: [failing] }, fix_sql: { hold: true } } });
    await page.getByRole("button", { name: "Set up on port 1433" }).click();
    const dialog = page.getByRole("dialog", { name: "Set up SQLEXPRESS on port 1433?" });
    await expectTexts(dialog, [
      "This turns on TCP/IP for SQL Server instance SQLEXPRESS, sets it to listen on port 1433, and restarts it. Anyone using it is disconnected for a few seconds. Windows asks for administrator permission first.",
    ]);
    expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toBe("Cancel");
    await dialog.getByRole("button", { name: "Set up and restart" }).click();
    const busy = dialog.getByRole("button", { name: "Setting up…" });
    await busy.waitFor();
    expect([await busy.isDisabled(), await dialog.getByRole("button", { name: "Cancel" }).isDisabled()]).toEqual([true, true]);
    await fake.release("fix_sql", { text: "Setting up SQL Server from here works on Windows only." });
    await dialog.getByRole("alert").waitFor();
    expect(await text(dialog.getByRole("alert"))).toBe("Setting up SQL Server from here works on Windows only.");
    expect(await dialog.getByRole("button", { name: "Set up and restart" }).isEnabled()).toBe(true);
    expect(await dialog.getByRole("button", { name: "Cancel" }).isEnabled()).toBe(true);
    await fake.answer("fix_sql", { value: null });
    await dialog.getByRole("button", { name: "Set up and restart" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect((await fake.calls("fix_sql")).map((c) => c.args)).toEqual([
      { id: "5a1b2c3d4e5f", instance: "SQLEXPRESS" },
      { id: "5a1b2c3d4e5f", instance: "SQLEXPRESS" },
    ]);
  });

  test("no set-up button once the probe succeeds", async () => {
    const { page } = await b.open({ answers: { list_connections: { value: [share({ info: { instances: [instance({ tcpPort: 1434 })] } })] } } });
    await page.getByText("Instance SQLEXPRESS").waitFor();
    expect(await page.getByRole("button", { name: /Set up on port/ }).count()).toBe(0);
  });
});

describe("API test panel", () => {
  test("the call, its result and errors; the key stays in its field and the test_api call only", async () => {
    const consoleAll: string[] = [];
    const two = [share(), share({ id: "6b6b6b6b6b6b", customerName: "Beta Foods", info: { appRoute: "host", appUrl: "https://api.beta.example" } })];
    const { page, fake, problems } = await b.open({ answers: { list_connections: { value: two }, test_api: { hold: true } } });
    page.on("console", (m) => consoleAll.push(m.text()));
    const acme = page.getByRole("region", { name: "Acme Trading server" });
    const beta = page.getByRole("region", { name: "Beta Foods server" });
    await acme.getByText("Test an API call through Zelk Bridge").click();
    await beta.getByText("Test an API call through Zelk Bridge").click();
    const key = acme.getByLabel("App key");
    const path = acme.getByLabel("Path");
    expect(await path.getAttribute("placeholder")).toBe("/api/products");
    expect(await beta.getByLabel("Path").getAttribute("placeholder")).toBe("/products");
    expect(await key.getAttribute("placeholder")).toBe("App key (…)");
    expect(await key.getAttribute("type")).toBe("password");
    expect(await key.getAttribute("autocomplete")).toBe("off");
    expect(await key.evaluate((e: HTMLInputElement) => e.form)).toBeNull();
    const call = acme.getByRole("button", { name: "Call" });
    await key.fill("   ");
    expect(await call.isDisabled()).toBe(true);
    await expectTexts(acme, ['curl -H "X-Bridge-Key: <app key>" "https://acme.zelk.example/api/"']);
    await expectTexts(beta, ['curl -H "X-Bridge-Key: <app key>" "https://api.beta.example/"']);
    await key.fill(KEY);
    await path.fill("products");
    await acme.getByLabel("Method").selectOption("POST");
    // one page-wide panel state: the other card shows the same
    expect(await beta.getByLabel("Path").inputValue()).toBe("products");
    await expectTexts(acme, ['curl -X POST -H "X-Bridge-Key: <app key>" "https://acme.zelk.example/products"']);
    await call.click();
    await acme.getByRole("button", { name: "Calling…" }).waitFor();
    await fake.release("test_api", { value: CALL });
    await expectTexts(acme, ["The API answered: HTTP 200 in 84 ms.", '[{"id":1,"name":"<b>Tea</b>"}]']);
    expect(await acme.locator("pre b").count()).toBe(0);
    expect(await fake.calls("test_api")).toEqual([{ name: "test_api", args: { id: "5a1b2c3d4e5f", path: "products", key: KEY, method: "POST" } }]);
    await acme.getByRole("button", { name: "Copy", exact: true }).click();
    await acme.getByRole("button", { name: "Copied" }).waitFor();
    // the panel and what was typed survive a reload
    await fake.fire();
    await expect.poll(() => fake.calls("list_connections").then((c) => c.length)).toBeGreaterThanOrEqual(2);
    expect(await key.inputValue()).toBe(KEY);
    expect(await acme.locator("details.api-panel").evaluate((d: HTMLDetailsElement) => d.open)).toBe(true);
    await fake.answer("test_api", { value: { ok: false, status: null, url: "", ms: 3, body: "", problem: "The relay could not reach this PC's API." } });
    await call.click();
    await acme.getByText("The relay could not reach this PC's API. (HTTP )").waitFor();
    await fake.answer("test_api", { text: "Paste an app key. Create one in Zelk Bridge: the room → Apps & APIs → New key." });
    await call.click();
    await acme.getByRole("alert").waitFor();
    expect(await text(acme.getByRole("alert"))).toBe("Paste an app key. Create one in Zelk Bridge: the room → Apps & APIs → New key.");
    await shot(page, "api-panel-error-light");

    // Where the key must not be.
    const where = await page.evaluate(() => {
      const field = document.querySelector<HTMLInputElement>("input[type=password]")!;
      const stores = [localStorage, sessionStorage].flatMap((s) => Object.keys(s).map((k) => `${k}=${s.getItem(k)}`));
      return {
        html: document.documentElement.outerHTML,
        text: document.body.innerText,
        stores,
        url: location.href,
        cookie: document.cookie,
        title: document.title,
        curl: [...document.querySelectorAll(".code-block")].map((e) => e.textContent).join("\n"),
        attributes: [...document.querySelectorAll("*")].flatMap((e) => [...e.attributes].map((a) => a.value)),
        fieldValue: field.value,
      };
    });
    expect(where.fieldValue).toBe(KEY);
    for (const [place, value] of Object.entries({ ...where, fieldValue: "", console: consoleAll.join("\n"), clipboard: (await copied(page)).join("\n") })) {
      expect(String(value).includes(KEY), `key found in ${place}`).toBe(false);
    }
    expect(await copied(page)).toEqual(['curl -X POST -H "X-Bridge-Key: <app key>" "https://acme.zelk.example/products"']);
    expect(problems).toEqual([]);
  });

  test("the curl line escapes what a shell would run", async () => {
    const { page } = await b.open({ answers: { list_connections: { value: [share({ info: { appRoute: "host", appUrl: "https://api.acme.example" } })] } } });
    await page.getByText("Test an API call through Zelk Bridge").click();
    await page.getByLabel("Path").fill('/x"; touch /tmp/pwned; echo "$(id)`id`');
    await expectTexts(page.locator(".api-panel"), ['curl -H "X-Bridge-Key: <app key>" "https://api.acme.example/x\\"; touch /tmp/pwned; echo \\"\\$(id)\\`id\\`"']);
  });
});

describe("the add form", () => {
  test("Escape is Cancel; with a dialog above, the dialog keeps it", async () => {
    const { page } = await b.open({ answers: { list_connections: { value: [] } } });
    await page.getByRole("button", { name: "Connect to a server" }).click();
    await page.getByLabel("Client code from the server's owner").fill("TQ-AB");
    await page.keyboard.press("Escape");
    await page.getByRole("heading", { name: "Reach a database through Zelk Bridge" }).waitFor();
    expect(await page.locator("form").count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("main");

    const withShare = await b.open({ answers: { list_connections: { value: [share(), client({ check: check() })] } } });
    await withShare.page.getByRole("button", { name: "Add a code" }).click();
    await withShare.page.locator("form").waitFor();
    await withShare.page.getByRole("button", { name: "Stop sharing" }).click();
    await withShare.page.getByRole("dialog").waitFor();
    await withShare.page.keyboard.press("Escape");
    expect(await withShare.page.getByRole("dialog").count()).toBe(1);
    expect(await withShare.page.locator("form").count()).toBe(1);
  });

  test("the card of a connection just added is scrolled to and focused", async () => {
    const names = ["Acme Trading", "Beta Foods", "Corto Ltd", "Delta Parts", "Echo Retail"];
    const many = names.map((n, i) => client({ id: `${i}`.repeat(12), customerName: n, check: check() }));
    const { page, fake } = await b.open({ answers: { list_connections: { value: many } } });
    await page.getByRole("region", { name: "Echo Retail database" }).waitFor();
    await page.getByRole("button", { name: "Add a code" }).click();
    await page.getByLabel("Client code from the server's owner").fill("TQ-ABCD-EFGH-JKLM");
    const added = client({ id: "0123456789ab", customerName: "Zeta Wholesale", port: 14339, check: check() });
    await fake.answer("list_connections", { value: [...many, added] });
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    const card = page.getByRole("region", { name: "Zeta Wholesale database" });
    await card.waitFor();
    await expect
      .poll(() => card.evaluate((el) => el === document.activeElement && el.getBoundingClientRect().bottom <= innerHeight + 1))
      .toBe(true);
    expect(await page.evaluate(() => scrollY)).toBeGreaterThan(0);
  });

  test("a code or its format never breaks across lines, at any width", async () => {
    const { page } = await b.open({
      answers: { list_connections: { value: [] }, add_database: { text: "That is not a Zelk code. It looks like TQ-XXXX-XXXX-XXXX." } },
    });
    await page.getByRole("button", { name: "Connect to a server" }).click();
    await page.getByLabel("Client code from the server's owner").fill("nope");
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.getByRole("alert").waitFor();
    // Lines taken by each code on the page, welcome hint and form error alike.
    const lines = () =>
      page.evaluate(() => {
        const out: number[] = [];
        const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (let n = walk.nextNode(); n; n = walk.nextNode()) {
          for (const m of (n.textContent ?? "").matchAll(/[A-Z]{2}(?:-[A-Z0-9]{4}){3}/g)) {
            const r = document.createRange();
            r.setStart(n, m.index);
            r.setEnd(n, m.index + m[0].length);
            out.push(new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size);
          }
        }
        return out;
      });
    expect(await lines()).toEqual([1]);
    await page.getByRole("button", { name: "Cancel" }).click();
    for (let width = 300; width <= 560; width += 8) {
      await page.setViewportSize({ width, height: 640 });
      expect(await lines(), `at ${width} px`).toEqual([1]);
    }
  });
});
