import { describe, expect, test } from "vitest";
import { expectTexts, text, useBrowser } from "./setup";
import { copied, shot } from "./harness";
import { check, client, share } from "../fixtures";

const b = useBrowser();
const UPDATE = { version: "0.8.2", checking: false, installing: null, message: "Up to date.", checkedAt: "2026-01-05T09:00:00Z" };

describe("first start", () => {
  test("empty data folder: Loading…, then welcome; start at login turned on once", async () => {
    const { page, fake, problems } = await b.open({ answers: { list_connections: { hold: true } } });
    await page.getByText("Loading…").waitFor();
    await shot(page, "loading-light");
    await fake.release("list_connections", { value: [] });
    await page.getByRole("heading", { name: "Reach a database through Zelk Bridge" }).waitFor();
    await expect.poll(() => fake.autostart()).toBe(true);
    await expect.poll(() => page.getByRole("switch", { name: "Start when I sign in" }).isChecked()).toBe(true);
    expect(await page.evaluate(() => localStorage.getItem("autostart-asked"))).toBe("1");
    expect(await page.getByText("Loading…").count()).toBe(0);
    await expectTexts(page.locator("footer"), ["Version 0.8.2 · Updates install by themselves."]);
    await shot(page, "welcome-light");
    expect(problems).toEqual([]);
  });

  test("turned off, it stays off on the next start", async () => {
    const { page, fake } = await b.open({ storage: { "autostart-asked": "1" }, autostart: false });
    await page.getByRole("heading", { name: "Reach a database through Zelk Bridge" }).waitFor();
    await expect.poll(() => fake.calls("autostart_is_enabled").then((c) => c.length)).toBe(1);
    expect(await fake.calls("autostart_enable")).toEqual([]);
    expect(await page.getByRole("switch", { name: "Start when I sign in" }).isChecked()).toBe(false);
  });

  test("the switch shows the shell's answer: a failed toggle puts it back", async () => {
    const { page, fake } = await b.open({ storage: { "autostart-asked": "1" }, autostart: true });
    const sw = page.getByRole("switch", { name: "Start when I sign in" });
    await expect.poll(() => sw.isChecked()).toBe(true);
    expect(await page.locator("label.switch", { has: sw }).getAttribute("title")).toBe("Start with the computer and keep the connections up in the background");
    await fake.answer("autostart_disable", { text: "cannot write the autostart entry" });
    await sw.click();
    await expect.poll(() => fake.calls("autostart_disable").then((c) => c.length)).toBe(1);
    expect(await sw.isChecked()).toBe(true);
    await fake.answer("autostart_disable", null);
    await sw.press("Space");
    await expect.poll(() => sw.isChecked()).toBe(false);
    expect(await fake.autostart()).toBe(false);
  });
});

describe("notifications switch", () => {
  test("shows the core's setting and sets it; a failed toggle puts it back", async () => {
    const { page, fake } = await b.open({ storage: { "autostart-asked": "1" }, notifications: false });
    const sw = page.getByRole("switch", { name: "Notifications" });
    await expect.poll(() => fake.calls("get_settings").then((c) => c.length)).toBe(1);
    await expect.poll(() => sw.isChecked()).toBe(false);
    expect(await page.locator("label.switch", { has: sw }).getAttribute("title")).toBe(
      "A desktop notification when a connection is cut off, keeps failing for a minute or comes back",
    );
    await sw.click();
    await expect.poll(() => fake.notifications()).toBe(true);
    expect(await sw.isChecked()).toBe(true);
    expect((await fake.calls("set_notifications")).map((c) => c.args)).toEqual([{ on: true }]);
    await fake.answer("set_notifications", { text: "write settings.json" });
    await sw.press("Space");
    await expect.poll(() => fake.calls("set_notifications").then((c) => c.length)).toBe(2);
    await expect.poll(() => sw.isChecked()).toBe(true);
    expect(await page.getByRole("switch", { name: "Start when I sign in" }).isChecked()).toBe(false);
  });
});

describe("reloads", () => {
  test("each connections-changed event and each 10 s tick reloads; a load error sits above the last good cards", async () => {
    const { page, fake } = await b.open({ clock: true, answers: { list_connections: { value: [client({ check: check() })] } } });
    const card = page.getByRole("region", { name: "Acme Trading database" });
    await card.waitFor();
    const loads = () => fake.calls("list_connections").then((c) => c.length);
    await expect.poll(loads).toBe(1);
    await fake.answer("list_connections", { text: "read connections.json" });
    await fake.fire("connections-changed");
    const alert = page.getByRole("alert");
    await alert.waitFor();
    expect(await text(alert)).toBe("read connections.json");
    expect(await card.isVisible()).toBe(true);
    // the alert comes before the cards
    expect(await page.evaluate(() => {
      const a = document.querySelector("[role=alert]")!;
      const c = document.querySelector("section[aria-label='Acme Trading database']")!;
      return !!(a.compareDocumentPosition(c) & Node.DOCUMENT_POSITION_FOLLOWING);
    })).toBe(true);
    await shot(page, "load-error-light");
    await fake.answer("list_connections", { error: "read connections.json again" });
    await page.clock.runFor(10_000);
    await expect.poll(() => text(alert)).toBe("read connections.json again");
    await fake.answer("list_connections", { bare: true });
    await page.clock.runFor(10_000);
    await expect.poll(() => text(alert)).toBe("Something went wrong.");
    expect(await loads()).toBe(4);
    await fake.answer("list_connections", { value: [] });
    await page.clock.runFor(10_000);
    await page.getByRole("heading", { name: "Reach a database through Zelk Bridge" }).waitFor();
    expect(await page.getByRole("alert").count()).toBe(0);
  });

  test("a connected client without a check is checked once; the button waits for it", async () => {
    const { page, fake } = await b.open({ answers: { list_connections: { value: [client()] }, check_database: { hold: true } } });
    const card = page.getByRole("region", { name: "Acme Trading database" });
    await card.getByText("Checking that the server's database answers…").waitFor();
    const button = card.getByRole("button", { name: "Test connection" });
    expect(await button.isDisabled()).toBe(true);
    await fake.fire();
    await fake.fire();
    expect(await fake.calls("check_database")).toEqual([{ name: "check_database", args: { id: "c1a2b3c4d5e6" } }]);
    await fake.answer("list_connections", { value: [client({ check: check({ ok: false, product: null, problem: "Nothing answers on port 14333." }) })] });
    await fake.release("check_database", { text: "busy" });
    await card.getByText("Nothing answers on port 14333.").waitFor();
    expect(await button.isEnabled()).toBe(true);
    await fake.answer("list_connections", { value: [client()] });
    await fake.fire();
    await expect.poll(() => fake.calls("list_connections").then((c) => c.length)).toBeGreaterThanOrEqual(4);
    expect(await fake.calls("check_database")).toHaveLength(1);
  });
});

describe("forms", () => {
  test("the client form: blank code and bad ports send nothing; a failed add keeps form, code and message", async () => {
    const { page, fake, problems } = await b.open({ answers: { default_port: { value: 14340 } } });
    await page.getByRole("button", { name: "Connect to a server" }).click();
    const form = page.locator("form");
    await form.getByRole("heading", { name: "Connect to a server" }).waitFor();
    const code = form.getByLabel("Client code from the server's owner");
    const port = form.getByLabel("Local port");
    const submit = form.getByRole("button", { name: "Connect" });
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("code-field");
    await expect.poll(() => port.inputValue()).toBe("14340");
    expect(await code.getAttribute("placeholder")).toBe("TQ-XXXX-XXXX-XXXX");
    expect(await submit.isDisabled()).toBe(true);
    await code.fill("    ");
    expect(await submit.isDisabled()).toBe(true);
    await code.press("Enter");
    await code.fill("tq-abcd-efgh-jkmn");
    for (const bad of ["1023", "65536", "14333.5", ""]) {
      await port.fill(bad);
      await submit.click();
      expect(await port.evaluate((e: HTMLInputElement) => e.validity.valid), bad).toBe(false);
    }
    expect(await fake.calls("add_database")).toEqual([]);
    await port.fill("65535");
    await fake.answer("add_database", { hold: true });
    await submit.click();
    await form.getByRole("button", { name: "Connecting…" }).waitFor();
    expect(await form.getByRole("button", { name: "Connecting…" }).isDisabled()).toBe(true);
    await fake.release("add_database", { text: "This client code is not valid. Check it in Zelk Bridge." });
    await form.getByRole("alert").waitFor();
    expect(await text(form.getByRole("alert"))).toBe("This client code is not valid. Check it in Zelk Bridge.");
    expect(await code.inputValue()).toBe("tq-abcd-efgh-jkmn");
    expect(await fake.calls("add_database")).toEqual([{ name: "add_database", args: { code: "tq-abcd-efgh-jkmn", port: 65535 } }]);
    await shot(page, "client-form-error-light");
    await fake.answer("add_database", { value: client() });
    await fake.answer("list_connections", { value: [client({ check: check() })] });
    await submit.click();
    await page.getByRole("region", { name: "Acme Trading database" }).waitFor();
    expect(await page.locator("form").count()).toBe(0);
    expect(problems).toEqual([]);
  });

  test("default_port failing gives 14333; Cancel brings the welcome back", async () => {
    const { page } = await b.open({ answers: { default_port: { text: "no" } } });
    await page.getByRole("button", { name: "Connect to a server" }).click();
    await expect.poll(() => page.getByLabel("Local port").inputValue()).toBe("14333");
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("heading", { name: "Reach a database through Zelk Bridge" }).waitFor();
  });

  test("the share form sends the code as typed and shows each kind of failure", async () => {
    const { page, fake } = await b.open();
    await page.getByRole("button", { name: "Share this PC" }).click();
    const form = page.locator("form");
    await expectTexts(form, [
      "Share this PC as a server",
      "In Zelk Bridge, open the room and choose New code for its server code. Then turn on Remote database access there and add the clients.",
      "If this PC syncs branches with the Zelk Sync App, enter the code there instead (as its activation code): the Sync App shares the database too. A code used here moves the link away from the Sync App.",
    ]);
    await shot(page, "share-form-light");
    await form.getByLabel("Server code").fill(" tq-1111-2222-3333 ");
    for (const [answer, shown] of [
      [{ text: "Could not reach Zelk Bridge. Check this PC's internet connection." }, "Could not reach Zelk Bridge. Check this PC's internet connection."],
      [{ error: "channel closed" }, "channel closed"],
      [{ bare: true }, "Something went wrong."],
    ] as const) {
      await fake.answer("add_share", answer);
      await form.getByRole("button", { name: "Share this PC" }).click();
      await expect.poll(() => form.getByRole("alert").innerText().catch(() => "")).toBe(shown);
    }
    expect((await fake.calls("add_share")).map((c) => c.args)).toEqual(Array(3).fill({ code: " tq-1111-2222-3333 " }));
  });

  test("the client heading: hidden with only a share and an open form; offers Share this PC while there is no share", async () => {
    const { page, fake } = await b.open({ answers: { list_connections: { value: [share()] } } });
    const heading = page.getByRole("heading", { name: "Servers this PC connects to" });
    await heading.waitFor();
    expect(await page.locator(".section-buttons").getByRole("button", { name: "Share this PC" }).count()).toBe(0);
    await page.getByRole("button", { name: "Add a code" }).click();
    await page.locator("form").waitFor();
    expect(await heading.count()).toBe(0);
    await page.getByRole("button", { name: "Cancel" }).click();
    await fake.answer("list_connections", { value: [client({ check: check() })] });
    await fake.fire();
    await page.locator(".section-buttons").getByRole("button", { name: "Share this PC" }).waitFor();
    await page.getByRole("button", { name: "Add a code" }).click();
    expect(await heading.isVisible()).toBe(true);
  });
});

describe("remove dialog", () => {
  test("modal: focus on Keep it, Tab kept inside, Escape and the backdrop do nothing, focus back to the opener", async () => {
    const { page, fake } = await b.open({ answers: { list_connections: { value: [share(), client({ check: check() })] } } });
    const remove = page.getByRole("region", { name: "Acme Trading database" }).getByRole("button", { name: "Remove" });
    await remove.click();
    const dialog = page.getByRole("dialog", { name: "Remove Acme Trading?" });
    await dialog.waitFor();
    await expectTexts(dialog, ["This disconnects the database on this PC. To use it again you need a new client code from the server's owner."]);
    expect(await dialog.getAttribute("aria-modal")).toBe("true");
    const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim());
    // The dialog moves focus once it has opened: wait for it rather than read it at once.
    await expect.poll(focused).toBe("Keep it");
    expect(await page.locator(".page").getAttribute("inert")).not.toBeNull();
    await shot(page, "remove-dialog-light");
    const seen = new Set<string | undefined>();
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press("Tab");
      seen.add(await focused());
    }
    await page.keyboard.press("Shift+Tab");
    seen.add(await focused());
    expect([...seen].sort()).toEqual(["Keep it", "Remove"]);
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5);
    expect(await dialog.isVisible()).toBe(true);
    await dialog.getByRole("button", { name: "Keep it" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    await expect
      .poll(() => page.evaluate(() => document.activeElement?.closest("section")?.getAttribute("aria-label")))
      .toBe("Acme Trading database");
    await expect.poll(() => page.locator(".page").getAttribute("inert")).toBeNull();
    expect(await fake.calls("remove_connection")).toEqual([]);
  });

  test("a failed remove keeps the dialog; success closes it and reloads", async () => {
    const { page, fake } = await b.open({ answers: { list_connections: { value: [share()] }, remove_connection: { text: "read connections.json" } } });
    await page.getByRole("button", { name: "Stop sharing" }).click();
    const dialog = page.getByRole("dialog", { name: "Stop sharing Acme Trading?" });
    await expectTexts(dialog, ["Clients lose the database until this PC is shared again, which needs a new server code from Zelk Bridge. The clients keep their codes."]);
    await dialog.getByRole("button", { name: "Stop sharing" }).click();
    await expect.poll(() => fake.calls("remove_connection").then((c) => c.length)).toBe(1);
    expect(await dialog.isVisible()).toBe(true);
    await fake.answer("remove_connection", { value: null });
    await fake.answer("list_connections", { value: [] });
    await dialog.getByRole("button", { name: "Stop sharing" }).click();
    await page.getByRole("heading", { name: "Reach a database through Zelk Bridge" }).waitFor();
    expect((await fake.calls("remove_connection")).map((c) => c.args)).toEqual([{ id: "5a1b2c3d4e5f" }, { id: "5a1b2c3d4e5f" }]);
  });
});

describe("footer", () => {
  test("Check for updates shows checking at once, then what update_state reports", async () => {
    const { page, fake } = await b.open({ answers: { update_state: { value: UPDATE }, check_updates: { hold: true } } });
    const footer = page.locator("footer");
    await footer.getByText("Version 0.8.2 · Updates install by themselves. Up to date.").waitFor();
    await footer.getByRole("button", { name: "Check for updates" }).click();
    await expectTexts(footer, ["Version 0.8.2 · Checking for updates…"], ["Up to date.", "Check for updates"]);
    await fake.answer("update_state", { value: { ...UPDATE, message: "Could not check for updates." } });
    await fake.release("check_updates", { text: "offline" });
    await footer.getByText("Could not check for updates.").waitFor();
    await fake.answer("update_state", { value: { ...UPDATE, installing: "0.9.0", checking: true } });
    await fake.fire();
    await footer.getByText("Version 0.8.2 · Installing version 0.9.0; the app restarts and reconnects by itself.").waitFor();
    // a failing update_state keeps what the footer shows
    await fake.answer("update_state", { text: "no" });
    await fake.fire();
    await expect.poll(() => fake.calls("update_state").then((c) => c.length)).toBeGreaterThanOrEqual(4);
    await expectTexts(footer, ["Installing version 0.9.0"]);
  });

  test("theme: pressed button, stored key, attribute; system removes both; other stored values count as system", async () => {
    const { page } = await b.open({ storage: { "zelk-bridge-theme": "sepia" } });
    const group = page.getByRole("group", { name: "Theme" });
    const pressed = () => group.locator("[aria-pressed=true]").innerText();
    await expect.poll(pressed).toBe("System");
    expect(await page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBeNull();
    for (const t of ["System", "Light", "Dark"]) expect(await group.getByRole("button", { name: t }).getAttribute("title")).toBe(`${t} theme`);
    await group.getByRole("button", { name: "Dark" }).click();
    expect(await pressed()).toBe("Dark");
    const read = () => page.evaluate(() => [document.documentElement.getAttribute("data-theme"), localStorage.getItem("zelk-bridge-theme"), getComputedStyle(document.body).backgroundColor]);
    expect(await read()).toEqual(["dark", "dark", "rgb(11, 15, 23)"]);
    await page.reload();
    await expect.poll(pressed).toBe("Dark");
    // the inline script painted the first frame dark, so it ran under the content policy
    expect(await read()).toEqual(["dark", "dark", "rgb(11, 15, 23)"]);
    await group.getByRole("button", { name: "System" }).click();
    expect(await read()).toEqual([null, null, "rgb(246, 248, 251)"]);
  });
});

describe("keyboard alone", () => {
  test("adds a code, copies, removes and switches theme", async () => {
    const { page, fake } = await b.open({});
    const tabTo = async (name: string) => {
      for (let i = 0; i < 40; i++) {
        await page.keyboard.press("Tab");
        const t = await page.evaluate(() => {
          const a = document.activeElement as HTMLElement | null;
          return a?.getAttribute("aria-label") || a?.textContent?.trim() || a?.id || "";
        });
        if (t === name) return;
      }
      throw new Error(`cannot reach ${name} by Tab`);
    };
    await page.getByRole("heading", { name: "Reach a database through Zelk Bridge" }).waitFor();
    await tabTo("Connect to a server");
    await page.keyboard.press("Enter");
    await page.keyboard.type("TQ-AAAA-BBBB-CCCC");
    await fake.answer("list_connections", { value: [client({ check: check() })] });
    await page.keyboard.press("Enter");
    await page.getByRole("region", { name: "Acme Trading database" }).waitFor();
    expect((await fake.calls("add_database"))[0].args).toEqual({ code: "TQ-AAAA-BBBB-CCCC", port: 14333 });
    await tabTo("Copy");
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Copied" }).waitFor();
    expect(await copied(page)).toEqual(["acme.relay.example:14333"]);
    await tabTo("Remove");
    await page.keyboard.press("Enter");
    await page.getByRole("dialog").waitFor();
    await page.keyboard.press("Tab");
    await fake.answer("list_connections", { value: [] });
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Reach a database through Zelk Bridge" }).waitFor();
    expect(await fake.calls("remove_connection")).toHaveLength(1);
    await tabTo("Dark");
    await page.keyboard.press("Space");
    expect(await page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe("dark");
    // the focus ring is the accent outline, 2 px away
    const ring = await page.evaluate(() => {
      const s = getComputedStyle(document.activeElement!);
      return [s.outlineStyle, s.outlineWidth, s.outlineOffset, s.outlineColor];
    });
    expect(ring).toEqual(["solid", "2px", "2px", "rgb(59, 130, 246)"]);
  });
});
