import { describe, expect, test } from "vitest";
import { errorText } from "../../src/lib/core";
import { chip, clockTime, countNoun, kindName, removeTexts, stateAlert, stateOf, updateLine, wireTone } from "../../src/lib/text";
import { client, share, status } from "../fixtures";

describe("display rules", () => {
  test.each([
    ["sqlserver", "SQL Server"],
    ["mysql", "MySQL / MariaDB"],
    ["postgres", "PostgreSQL"],
    ["mongodb", "MongoDB"],
    ["tcp", "the program"],
    ["oracle", "SQL Server"],
    ["toString", "SQL Server"],
    [null, "SQL Server"],
    [undefined, "SQL Server"],
  ])("kind %s is named %s", (kind, name) => {
    expect(kindName(kind)).toBe(name);
  });

  test.each([
    [0, "0 clients"],
    [1, "1 client"],
    [2, "2 clients"],
  ])("count %i", (n, text) => expect(countNoun(n, "client")).toBe(text));

  test.each([
    ["connecting", false, "Connecting…", "idle", "amber"],
    ["connecting", true, "Connecting…", "idle", "amber"],
    ["connected", false, "Connected", "ok", "good"],
    ["connected", true, "Sharing", "ok", "good"],
    ["cutOff", false, "Cut off", "bad", "critical"],
    ["cutOff", true, "Stopped", "bad", "critical"],
    ["error", false, "Not connected", "warn", "amber"],
    ["error", true, "Not connected", "warn", "amber"],
  ] as const)("state %s (share %s) reads %s", (state, isShare, label, tone, wire) => {
    expect(chip(state, isShare)).toEqual({ label, tone });
    expect(wireTone(state)).toBe(wire);
  });

  test("no status counts as connecting", () => {
    expect(stateOf(client({ state: null }))).toBe("connecting");
  });

  test.each([
    ["connected", "ignored", null],
    ["cutOff", "Cut off by the server's owner.", { text: "Cut off by the server's owner.", tone: "bad" }],
    ["error", "The relay refused the login.", { text: "The relay refused the login.", tone: "warn" }],
    ["connecting", "Starting…", { text: "Starting…", tone: "warn" }],
    ["error", null, null],
    ["error", "", null],
  ] as const)("state alert for %s with %j", (state, message, alert) => {
    expect(stateAlert({ status: status(state, message) })).toEqual(alert);
  });

  test("clock time is two-digit hour and minutes in local time", () => {
    const at = "2026-01-05T07:05:00Z";
    const d = new Date(at);
    const expected = d.toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit" });
    expect(clockTime(at, "en-GB")).toBe(expected);
    expect(clockTime(at, "en-GB")).toMatch(/^\d\d:\d\d$/);
    expect(clockTime("not a time")).toBe("");
  });

  const u = { version: "0.8.2", checking: false, installing: null, message: null, checkedAt: null };
  test.each([
    [{ ...u, installing: "0.9.0", checking: true }, "· Installing version 0.9.0; the app restarts and reconnects by itself.", false],
    [{ ...u, checking: true, message: "Up to date." }, "· Checking for updates…", false],
    [u, "· Updates install by themselves.", true],
    [{ ...u, message: "Up to date." }, "· Updates install by themselves. Up to date.", true],
    [{ ...u, updates: "self" as const, message: "Up to date." }, "· Updates install by themselves. Up to date.", true],
    [{ ...u, updates: "build" as const }, "· Updates come with a new build.", false],
    [{ ...u, updates: "build" as const, message: "Updates come with a new build." }, "· Updates come with a new build.", false],
    [{ ...u, updates: "package" as const }, "· Updates come from your package manager.", false],
  ])("update line %#", (state, text, button) => {
    expect(updateLine(state)).toEqual({ text, button });
  });

  test("remove dialog texts by kind", () => {
    expect(removeTexts(share())).toMatchObject({ heading: "Stop sharing Acme Trading?", confirm: "Stop sharing" });
    expect(removeTexts(client())).toMatchObject({ heading: "Remove Acme Trading?", confirm: "Remove" });
  });
});

describe("error text of a failed command", () => {
  test.each([
    ["a text, unchanged", "Connection not found.", "Connection not found."],
    ["an empty text", "", ""],
    ["an error object", new Error("read connections.json"), "read connections.json"],
    ["nothing", undefined, "Something went wrong."],
    ["null", null, "Something went wrong."],
    ["a number", 42, "Something went wrong."],
    ["a plain object", { message: "looks like one" }, "Something went wrong."],
  ])("%s", (_what, failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});
