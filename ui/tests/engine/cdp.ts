// A small Chrome DevTools Protocol client over the page target's WebSocket: Qt's engine refuses
// the browser-context commands that playwright's connectOverCDP sends first.
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const { ws: WebSocket } = require("playwright-core/lib/utilsBundle");

export class Cdp {
  private next = 1;
  private pending = new Map<number, { ok: (v: any) => void; fail: (e: Error) => void }>();
  private handlers: ((method: string, params: any) => void)[] = [];
  private constructor(private sock: any) {
    sock.on("message", (data: Buffer) => {
      const m = JSON.parse(data.toString());
      if (m.id && this.pending.has(m.id)) {
        const p = this.pending.get(m.id)!;
        this.pending.delete(m.id);
        if (m.error) p.fail(new Error(`${m.error.message}`));
        else p.ok(m.result);
      } else if (m.method) {
        for (const h of this.handlers) h(m.method, m.params);
      }
    });
  }

  static async page(port: number): Promise<Cdp> {
    const targets = (await (await fetch(`http://127.0.0.1:${port}/json`)).json()) as { type: string; webSocketDebuggerUrl: string }[];
    const page = targets.find((t) => t.type === "page");
    if (!page) throw new Error("no page target");
    const sock = new WebSocket(page.webSocketDebuggerUrl, { perMessageDeflate: false });
    await new Promise((ok, fail) => {
      sock.once("open", ok);
      sock.once("error", fail);
    });
    return new Cdp(sock);
  }

  send<T = any>(method: string, params: object = {}): Promise<T> {
    const id = this.next++;
    return new Promise((ok, fail) => {
      this.pending.set(id, { ok, fail });
      this.sock.send(JSON.stringify({ id, method, params }));
    });
  }

  on(handler: (method: string, params: any) => void) {
    this.handlers.push(handler);
  }

  async evaluate<T>(expression: string): Promise<T> {
    const r = await this.send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
    return r.result.value as T;
  }

  close() {
    this.sock.close();
  }
}
