/*
 * The page's side of the desktop framework
 * =========================================
 *
 * Screens import services from here and never touch the transport.
 *
 * Calls (page -> backend)
 * -----------------------
 * The backend registers one WebKit script message handler with reply, named
 * "varnox", for pages of the application's own scheme. A call is
 *
 *     window.webkit.messageHandlers.varnox.postMessage({cmd: string, args: object})
 *
 * which returns a Promise that WebKit resolves with the handler's reply.
 * `args` is always a JSON object (keys in lower camel case); the page passes
 * it through JSON first, so undefined members are absent and binary data is
 * sent as base64 text. The reply is one of
 *
 *     {"ok": <any JSON value>}     success; a command without a value answers {"ok": null}
 *     {"err": <string>}            failure, with the human-readable error text
 *
 * given as the JS object (or, accepted as well, its JSON text). `invoke`
 * resolves with the "ok" value and rejects with the "err" text as a plain
 * string, never an Error object. A rejection of WebKit's Promise itself, a
 * missing handler or a reply of another shape also rejects with a text.
 *
 * Large replies and calls: a reply whose JSON text is longer than 512 KiB
 * is answered with {"pieces": {"id": <string>, "count": <n>}} instead, and
 * its text is then taken a piece at a time with the bridge's own call
 *
 *     {cmd: "bridge:take", args: {id, index}}    -> the piece's text (a string), or null
 *
 * (only by a page of the origin that made the call; the reply is forgotten
 * after its last piece). A call may likewise be sent as its JSON text in
 * pieces, {cmd: "bridge:append", args: {id, text}} each answered {"ok": null},
 * and then run with {cmd: "bridge:send", args: {id}}, which answers as the
 * call itself would; the assembled text is held to the same 64 MiB cap as a
 * single message. invoke takes replies in pieces itself; invokeText and
 * invokePrepared give the text to code that decodes or prepares it off the
 * page's main thread (the data worker).
 *
 * Command names: the application's own commands are plain names
 * ("get_engine_state", "start", ...). Framework services are called as
 *
 *     "plugin:" + service + "|" + command       e.g. "plugin:store|get"
 *
 * Each module in this directory documents its commands and argument shapes
 * at its top; those comments are the contract for the backend's plugins.
 *
 * Events (backend -> page)
 * ------------------------
 * core.ts installs, once, when the page's code loads:
 *
 *     window.__VARNOX__.dispatchEvent(name: string, payload: any)
 *     window.__VARNOX__.dispatchEventJson(name: string, payloadJson: string)
 *
 * The backend never builds script text. It calls
 * webkit_web_view_call_async_javascript_function with one of the fixed bodies
 *
 *     window.__VARNOX__.dispatchEventJson(name, payload)    (preferred)
 *     window.__VARNOX__.dispatchEvent(name, payload)
 *
 * and the arguments as a GVariant dictionary {name: s, payload: s} for the
 * first (payload is the JSON text of the value, so null, integers and nested
 * arrays survive exactly) or {name: s, payload: v} for the second. Every
 * handler registered with listen(name) is then called, in registration
 * order, with {event: name, payload}; a missing payload is null. Handlers
 * that throw are logged and do not stop the others.
 *
 * `emit(event, payload)` is the call "plugin:event|emit" {event, payload};
 * the backend delivers it to every window's page (the sender's included) and
 * to its own listeners. "plugin:event|emit_to" {target, event, payload}
 * delivers it to one window (by label) and the backend's listeners.
 *
 * Channels: a command that reports progress takes a channel id (a number) in
 * its arguments; the backend delivers each message to the calling window only,
 * as the event "varnox://channel/<id>" with the message as payload.
 *
 * Run-time settings
 * -----------------
 * Before page scripts run, the backend may inject a user script that sets
 *
 *     window.__VARNOX__ = Object.assign(window.__VARNOX__ || {}, {config: <JSON object>})
 *
 * with the config object's JSON text as produced by a JSON serializer.
 * `config.windowLabel` is the label of the page's window; the other members
 * (endpoints and the like) are read by the interface where it needs them.
 * getConfig() reads it on each call and may answer undefined.
 */
export { Channel, addListener, emit, emitTo, errorText, getConfig, invoke, invokePrepared, invokeText, invokeTextStream, listen, once } from "./core";
export type { EventHandler, EventMessage, ReplyStream, ReplyText, UnlistenFn, VarnoxConfig, VarnoxGlobal } from "./core";

export * as app from "./app";
export * as autostart from "./autostart";
export * as clipboard from "./clipboard";
export * as deepLink from "./deepLink";
export * as dialog from "./dialog";
export * as event from "./event";
export * as fs from "./fs";
export * as http from "./http";
export * as menu from "./menu";
export * as opener from "./opener";
export * as os from "./os";
export * as path from "./path";
export * as process from "./process";
export * as sql from "./sql";
export * as store from "./store";
export * as tray from "./tray";
export * as updater from "./updater";
export * as window from "./window";
