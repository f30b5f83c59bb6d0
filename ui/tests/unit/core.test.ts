import { describe, expect, test } from "vitest";
import { channelBackend, connect, makeCoreApi, type ChannelObject } from "../../src/lib/core";

// A stand-in for the shell's `zbc` object: records calls, lets the test emit answers and events.
function shellObject() {
  const sent: { callId: number; name: string; argsJson: string }[] = [];
  let answer: (id: number, ok: boolean, payload: string) => void = () => {};
  let event: (name: string, payload: string) => void = () => {};
  const zbc: ChannelObject = {
    call: (callId, name, argsJson) => void sent.push({ callId, name, argsJson }),
    answer: { connect: (fn) => void (answer = fn) },
    event: { connect: (fn) => void (event = fn) },
  };
  return { zbc, sent, answer: (...a: Parameters<typeof answer>) => answer(...a), event: (...a: Parameters<typeof event>) => event(...a) };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("the shell's channel", () => {
  test("answers in any order reach their own calls; arguments cross as JSON text", async () => {
    const shell = shellObject();
    const core = makeCoreApi(channelBackend(Promise.resolve(shell.zbc)));
    const a = core.invoke("list_connections");
    const b = core.invoke("check_database", { id: "c1" });
    const c = core.invoke("add_database", { code: "TQ", port: 14333 });
    await tick();
    expect(shell.sent.map((s) => [s.name, JSON.parse(s.argsJson)])).toEqual([
      ["list_connections", {}],
      ["check_database", { id: "c1" }],
      ["add_database", { code: "TQ", port: 14333 }],
    ]);
    const [ia, ib, ic] = shell.sent.map((s) => s.callId);
    expect(new Set([ia, ib, ic]).size).toBe(3);
    shell.answer(ic, false, "The port 14333 is used by another connection.");
    shell.answer(ia, true, "[]");
    shell.answer(ib, true, '{"ok":true}');
    shell.answer(ib, true, "null"); // a repeated answer is dropped
    await expect(a).resolves.toEqual([]);
    await expect(b).resolves.toEqual({ ok: true });
    await expect(c).rejects.toBe("The port 14333 is used by another connection.");
  });

  test("an unreadable answer rejects with the generic text", async () => {
    const shell = shellObject();
    const p = channelBackend(Promise.resolve(shell.zbc)).invoke("default_port", {});
    await tick();
    shell.answer(shell.sent[0].callId, true, "{broken");
    await expect(p).rejects.toBe("Something went wrong.");
  });

  test("events reach listeners until they unlisten", async () => {
    const shell = shellObject();
    const backend = channelBackend(Promise.resolve(shell.zbc));
    const heard: unknown[] = [];
    const off1 = backend.listen("connections-changed", (p) => heard.push(["one", p]));
    backend.listen("connections-changed", (p) => heard.push(["two", p]));
    await tick();
    shell.event("connections-changed", "null");
    off1();
    shell.event("connections-changed", "null");
    shell.event("something-else", "null");
    expect(heard).toEqual([
      ["one", null],
      ["two", null],
      ["two", null],
    ]);
  });

  test("a channel that never comes up rejects every call clearly", async () => {
    const p = channelBackend(Promise.reject(new Error("no command channel"))).invoke("list_connections", {});
    await expect(p).rejects.toBe("no command channel");
  });
});

describe("choosing the backend", () => {
  test("without the shell the fake backend serves; start at login maps to its three commands", async () => {
    const calls: string[] = [];
    const fake = {
      invoke: async (name: string) => {
        calls.push(name);
        return name === "autostart_is_enabled" ? true : null;
      },
      listen: () => () => {},
    };
    const core = connect({ __ZBC_FAKE__: fake } as unknown as Window);
    expect(await core.autostart.isEnabled()).toBe(true);
    await core.autostart.enable();
    await core.autostart.disable();
    expect(calls).toEqual(["autostart_is_enabled", "autostart_enable", "autostart_disable"]);
  });

  test("with neither, every call rejects with a text", async () => {
    await expect(connect({} as Window).invoke("list_connections")).rejects.toBe("The command channel is not available.");
  });
});
