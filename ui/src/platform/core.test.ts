import { afterEach, describe, expect, it, vi } from "vitest";
import { Channel, emit, emitTo, getConfig, invoke, invokePrepared, invokeText, listen, once } from "./core";
import { decodeReply, piecesHeader, splitText } from "./wire";
import { installFakeBridge, settle } from "../test/fakeBridge";

afterEach(() => {
  delete window.webkit;
});

describe("invoke", () => {
  const replies: [string, () => unknown, "resolves" | "rejects", unknown][] = [
    ["ok with a number", () => ({ ok: 5 }), "resolves", 5],
    ["ok with null", () => ({ ok: null }), "resolves", null],
    ["ok with an object", () => ({ ok: { a: [1, 2] } }), "resolves", { a: [1, 2] }],
    ["ok with false", () => ({ ok: false }), "resolves", false],
    ["reply given as JSON text", () => '{"ok":"text"}', "resolves", "text"],
    ["err text", () => ({ err: "PORT_OCCUPIED_CANNOT_START:7890" }), "rejects", "PORT_OCCUPIED_CANNOT_START:7890"],
    ["err wins over ok", () => ({ ok: 1, err: "bad" }), "rejects", "bad"],
    ["WebKit's promise rejects with an Error", () => Promise.reject(new Error("handler gone")), "rejects", "handler gone"],
    ["postMessage throws", () => { throw new TypeError("cannot clone"); }, "rejects", "cannot clone"],
  ];

  it.each(replies)("%s", async (_name, reply, outcome, expected) => {
    installFakeBridge({ cmd: () => reply() });
    const promise = invoke("cmd");
    if (outcome === "resolves") await expect(promise).resolves.toEqual(expected);
    else await expect(promise).rejects.toBe(expected);
  });

  it.each([
    ["an object of neither shape", { value: 1 }],
    ["an array", [1]],
    ["null", null],
    ["text that is not JSON", "oops"],
  ])("rejects with a text for %s", async (_name, reply) => {
    installFakeBridge({ cmd: () => reply });
    const error = await invoke("cmd").catch((e: unknown) => e);
    expect(typeof error).toBe("string");
    expect(error).toMatch(/invalid reply to `cmd`/);
  });

  it("sends {cmd, args} with args passed through JSON", async () => {
    const bridge = installFakeBridge({ start: () => ({ ok: null }) });
    await invoke("start", { configPath: "/x/config.json", mode: "TunProxy", skipped: undefined, at: new Date(0) });
    await invoke("start");
    expect(bridge.sent).toEqual([
      { cmd: "start", args: { configPath: "/x/config.json", mode: "TunProxy", at: "1970-01-01T00:00:00.000Z" } },
      { cmd: "start", args: {} },
    ]);
  });

  it("rejects without sending when the arguments have no JSON form", async () => {
    const bridge = installFakeBridge({ cmd: () => ({ ok: 1 }) });
    await expect(invoke("cmd", { n: 1n })).rejects.toEqual(expect.any(String));
    expect(bridge.sent).toHaveLength(0);
  });

  it("hands plain JSON arguments to postMessage as they are, without a copy", async () => {
    const bridge = installFakeBridge({ save: () => ({ ok: null }) });
    const args = { path: "/x/config.json", text: "x".repeat(1 << 20), list: [1, "a", null, { deep: [true, -1.5] }], none: null };
    await invoke("save", args);
    expect(bridge.sent[0].args).toBe(args);
    const bare = Object.assign(Object.create(null) as Record<string, unknown>, { a: 1 });
    await invoke("save", bare);
    expect(bridge.sent[1].args).toBe(bare);
  });

  class Point {
    constructor(
      public x: number,
      public y: number,
    ) {}
    norm() {
      return Math.hypot(this.x, this.y);
    }
  }
  const channel = new Channel<number>(() => {});
  const sparse: unknown[] = [];
  sparse[1] = "b";
  it.each<[string, Record<string, unknown>, unknown]>([
    ["a Date becomes its text", { at: new Date(0) }, { at: "1970-01-01T00:00:00.000Z" }],
    ["undefined members vanish, nested too", { a: undefined, b: { c: undefined, d: 1 } }, { b: { d: 1 } }],
    ["undefined and functions in an array become null", { list: [undefined, () => 1, 2] }, { list: [null, null, 2] }],
    ["a hole in an array becomes null", { list: sparse }, { list: [null, "b"] }],
    ["numbers JSON cannot hold become null", { a: NaN, b: Infinity }, { a: null, b: null }],
    ["minus zero becomes zero", { a: -0 }, { a: 0 }],
    ["a Channel becomes its id", { onEvent: channel }, { onEvent: channel.id }],
    ["an own toJSON gives the value", { v: { toJSON: () => "as text" } }, { v: "as text" }],
    ["a class instance keeps its data members only", { p: new Point(3, 4) }, { p: { x: 3, y: 4 } }],
    ["a function member vanishes", { f: () => 1, g: 2 }, { g: 2 }],
    ["a Map becomes an empty object", { m: new Map([["k", 1]]) }, { m: {} }],
  ])("sends the JSON form when %s", async (_name, args, wire) => {
    const bridge = installFakeBridge({ cmd: () => ({ ok: null }) });
    await invoke("cmd", args);
    expect(bridge.sent[0].args).toStrictEqual(wire);
    expect(Object.is((bridge.sent[0].args as { a?: unknown }).a, -0)).toBe(false);
  });

  const cyclic: Record<string, unknown> = { name: "loop" };
  cyclic.self = cyclic;
  const deep: Record<string, unknown> = {};
  let level = deep;
  for (let i = 0; i < 200; i++) level = (level.next = {}) as Record<string, unknown>;
  level.n = 1n;
  it.each<[string, Record<string, unknown>]>([
    ["a BigInt", { n: 1n }],
    ["a BigInt deep in an array", { list: [{ n: [2n] }] }],
    ["a BigInt beyond the walk's depth", deep],
    ["a cycle", cyclic],
    ["a toJSON that throws", { v: { toJSON: () => { throw new Error("no JSON for this"); } } }],
  ])("rejects %s with JSON's own error text and sends nothing", async (_name, args) => {
    const bridge = installFakeBridge({ cmd: () => ({ ok: 1 }) });
    let expected = "";
    try {
      JSON.stringify(args);
    } catch (error) {
      expected = (error as Error).message;
    }
    expect(expected).not.toBe("");
    await expect(invoke("cmd", args)).rejects.toBe(expected);
    expect(bridge.sent).toHaveLength(0);
  });

  it("rejects with a text when the page has no bridge", async () => {
    await expect(invoke("get_engine_state")).rejects.toMatch(/not available/);
  });
});

describe("replies and calls in pieces", () => {
  // Flags are two UTF-16 units each; the texts hold quotes and backslashes to escape.
  const big = { list: Array.from({ length: 300 }, (_, i) => `🇯🇵 "${i}" \\ ${"x".repeat(i % 13)}`) };

  it("invoke reassembles a reply announced in pieces", async () => {
    const bridge = installFakeBridge({ cmd: () => ({ ok: big }) }, { replyPieceChars: 997 });
    await expect(invoke("cmd")).resolves.toEqual(big);
    const takes = bridge.pieceMessages.filter((m) => m.cmd === "bridge:take");
    expect(takes.length).toBeGreaterThan(5);
    expect(takes.map((m) => m.args.index)).toEqual(takes.map((_, i) => i));
  });

  it("invokeText answers the reply's text undecoded, in its pieces", async () => {
    installFakeBridge({ cmd: () => ({ ok: big }), small: () => ({ ok: 1 }), bad: () => ({ err: "no such row" }) }, { replyPieceChars: 997 });
    const reply = await invokeText("cmd");
    expect(reply.cmd).toBe("cmd");
    expect(reply.pieces.length).toBeGreaterThan(5);
    expect(decodeReply(reply.cmd, reply.pieces.join(""))).toEqual(big);
    expect(await invokeText("small")).toEqual({ cmd: "small", pieces: ['{"ok":1}'] });
    // The error stays in the text until it is decoded.
    const failed = await invokeText("bad");
    expect(() => decodeReply(failed.cmd, failed.pieces.join(""))).toThrow("no such row");
  });

  it("rejects when a piece of a reply is lost", async () => {
    const bridge = installFakeBridge({ cmd: () => ({ ok: big }) }, { replyPieceChars: 997 });
    bridge.on("bridge:take", () => null);
    const original = window.webkit!.messageHandlers!.varnox!.postMessage;
    window.webkit!.messageHandlers!.varnox!.postMessage = (message) =>
      message.cmd === "bridge:take" && (message.args as { index: number }).index === 2 ? Promise.resolve(null) : original(message);
    await expect(invoke("cmd")).rejects.toMatch(/^the reply to `cmd` was lost \(piece 3 of \d+\)$/);
  });

  it("invokePrepared sends a call's text in pieces and runs it as one call", async () => {
    const bridge = installFakeBridge({ save: (args) => ({ ok: (args.list as string[]).length }) });
    const pieces = splitText(JSON.stringify({ cmd: "save", args: big }), 101);
    expect(pieces.length).toBeGreaterThan(10);
    await expect(invokePrepared("save", pieces)).resolves.toBe(300);
    expect(bridge.calls("save")).toEqual([big]);
    const appended = bridge.pieceMessages.filter((m) => m.cmd === "bridge:append");
    expect(appended.map((m) => m.args.text)).toEqual(pieces);
    expect(new Set(bridge.pieceMessages.map((m) => m.args.id)).size).toBe(1);
    expect(bridge.pieceMessages.at(-1)!.cmd).toBe("bridge:send");
  });

  it("invokePrepared rejects with the backend's error for a piece", async () => {
    installFakeBridge({ save: () => ({ ok: null }) });
    window.webkit!.messageHandlers!.varnox!.postMessage = () => Promise.resolve({ err: "invalid message: arguments too large" });
    await expect(invokePrepared("save", ["{}"])).rejects.toBe("invalid message: arguments too large");
  });

  it.each([
    ["the backend's announcement", '{"pieces":{"id":"ab-1","count":3}}', { id: "ab-1", count: 3 }],
    ["an ordinary reply", '{"ok":{"pieces":{"id":"x","count":1}}}', undefined],
    ["a count of zero", '{"pieces":{"id":"x","count":0}}', undefined],
    ["an object reply", { ok: 1 }, undefined],
  ])("reads %s", (_name, reply, header) => {
    expect(piecesHeader(reply)).toEqual(header);
  });

  it("splits text without cutting a character", () => {
    const text = "a🇯🇵b".repeat(50);
    for (const size of [1, 2, 3, 7, 1000]) {
      const pieces = splitText(text, size);
      expect(pieces.join("")).toBe(text);
      expect(pieces.every((p) => p.length > 0 && !/^[\uDC00-\uDFFF]|[\uD800-\uDBFF]$/.test(p))).toBe(true);
    }
  });
});

describe("events", () => {
  it("delivers to every handler of that name, in order, and to no other", async () => {
    installFakeBridge();
    const seen: string[] = [];
    const offs = [
      await listen<number>("engine-state", (m) => seen.push(`a:${m.event}:${m.payload}`)),
      await listen<number>("engine-state", (m) => seen.push(`b:${m.payload}`)),
      await listen("status-changed", () => seen.push("wrong")),
    ];
    window.__VARNOX__!.dispatchEvent("engine-state", 7);
    expect(seen).toEqual(["a:engine-state:7", "b:7"]);
    offs.forEach((off) => off());
  });

  it("gives null for a missing payload and parses JSON payloads", async () => {
    const got: unknown[] = [];
    const off = await listen("e", (m) => got.push(m.payload));
    window.__VARNOX__!.dispatchEvent("e", undefined);
    window.__VARNOX__!.dispatchEventJson("e", '{"code":1,"signal":null}');
    window.__VARNOX__!.dispatchEventJson("e", "");
    window.__VARNOX__!.dispatchEventJson("e", "[0,\"message\"]");
    expect(got).toEqual([null, { code: 1, signal: null }, null, [0, "message"]]);
    off();
  });

  it("drops a payload that is not JSON without calling handlers", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const handler = vi.fn();
    const off = await listen("e", handler);
    window.__VARNOX__!.dispatchEventJson("e", "{broken");
    expect(handler).not.toHaveBeenCalled();
    expect(error).toHaveBeenCalled();
    off();
  });

  it("keeps delivering when a handler throws", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const after = vi.fn();
    const offs = [
      await listen("e", () => {
        throw new Error("listener bug");
      }),
      await listen("e", after),
    ];
    window.__VARNOX__!.dispatchEvent("e", 1);
    expect(after).toHaveBeenCalledOnce();
    expect(error).toHaveBeenCalledOnce();
    offs.forEach((off) => off());
  });

  it("unlisten removes only its own registration, even of the same function", async () => {
    const handler = vi.fn();
    const first = await listen("e", handler);
    const second = await listen("e", handler);
    first();
    first();
    window.__VARNOX__!.dispatchEvent("e", 1);
    expect(handler).toHaveBeenCalledOnce();
    second();
    window.__VARNOX__!.dispatchEvent("e", 2);
    expect(handler).toHaveBeenCalledOnce();
  });

  it("a handler removed during delivery is not called; one added waits for the next event", async () => {
    const later = vi.fn();
    const added = vi.fn();
    let offLater: () => void = () => {};
    const offs: (() => void)[] = [];
    offs.push(
      await listen("e", () => {
        offLater();
        void listen("e", added).then((off) => offs.push(off));
      }),
    );
    offLater = await listen("e", later);
    window.__VARNOX__!.dispatchEvent("e", 1);
    expect(later).not.toHaveBeenCalled();
    expect(added).not.toHaveBeenCalled();
    await settle();
    offs[0]();
    window.__VARNOX__!.dispatchEvent("e", 2);
    expect(added).toHaveBeenCalledWith({ event: "e", payload: 2 });
    offs.forEach((off) => off());
  });

  it("once delivers a single time", async () => {
    const handler = vi.fn();
    await once("deep_link_pending", handler);
    window.__VARNOX__!.dispatchEvent("deep_link_pending", null);
    window.__VARNOX__!.dispatchEvent("deep_link_pending", null);
    expect(handler).toHaveBeenCalledOnce();
  });

  it("emit and emitTo go through the backend", async () => {
    const bridge = installFakeBridge({
      "plugin:event|emit": () => ({ ok: null }),
      "plugin:event|emit_to": () => ({ ok: null }),
    });
    await emit("varnox:theme-change", "dark");
    await emit("status-changed");
    await emitTo("sing-box-log", "x", { a: 1 });
    expect(bridge.sent).toEqual([
      { cmd: "plugin:event|emit", args: { event: "varnox:theme-change", payload: "dark" } },
      { cmd: "plugin:event|emit", args: { event: "status-changed", payload: null } },
      { cmd: "plugin:event|emit_to", args: { target: "sing-box-log", event: "x", payload: { a: 1 } } },
    ]);
  });

  it("emit rejects with the backend's text", async () => {
    installFakeBridge({ "plugin:event|emit": () => ({ err: "not allowed" }) });
    await expect(emit("x", 1)).rejects.toBe("not allowed");
  });
});

describe("channels", () => {
  it("receives its own messages until closed and serialises as its id", async () => {
    const got: unknown[] = [];
    const a = new Channel<number>((m) => got.push(["a", m]));
    const b = new Channel<number>((m) => got.push(["b", m]));
    expect(b.id).not.toBe(a.id);
    expect(JSON.parse(JSON.stringify({ onEvent: a }))).toEqual({ onEvent: a.id });
    window.__VARNOX__!.dispatchEvent(Channel.eventName(a.id), 1);
    window.__VARNOX__!.dispatchEvent(Channel.eventName(b.id), 2);
    a.close();
    window.__VARNOX__!.dispatchEvent(Channel.eventName(a.id), 3);
    expect(got).toEqual([["a", 1], ["b", 2]]);
    b.close();
  });
});

describe("installation", () => {
  it("keeps a config the backend injected before the page's code ran", async () => {
    vi.resetModules();
    const saved = window.__VARNOX__;
    (window as { __VARNOX__?: unknown }).__VARNOX__ = { config: { windowLabel: "sing-box-log", endpoint: "http://127.0.0.1:1" } };
    try {
      const fresh = await import("./core");
      expect(fresh.getConfig()).toEqual({ windowLabel: "sing-box-log", endpoint: "http://127.0.0.1:1" });
      expect(typeof window.__VARNOX__!.dispatchEvent).toBe("function");
      const handler = vi.fn();
      await fresh.listen("e", handler);
      window.__VARNOX__!.dispatchEvent("e", 1);
      expect(handler).toHaveBeenCalledOnce();
    } finally {
      window.__VARNOX__ = saved;
    }
  });

  it("reads the config lazily", async () => {
    const g = window.__VARNOX__!;
    delete g.config;
    expect(getConfig()).toBeUndefined();
    g.config = { windowLabel: "main" };
    expect(getConfig()?.windowLabel).toBe("main");
    delete g.config;
  });
});
