// The batch form of "plugin:http|fetch" for fake backends: each request is
// answered by the single-request handler and delivered to the call's
// channel as the backend delivers it, [cancelKey, {ok} | {err}].
import type { CommandHandler, FakeBridge } from "./fakeBridge";

export function fetchHandler(bridge: FakeBridge, one: CommandHandler): CommandHandler {
  return (args) => {
    if (typeof args.requests !== "string") return one(args);
    const event = `varnox://channel/${String(args.channel)}`;
    for (const request of JSON.parse(args.requests) as Record<string, unknown>[]) {
      void Promise.resolve()
        .then(() => one(request))
        .then(
          (reply) => reply,
          (error: unknown) => ({ err: String(error) }),
        )
        .then((reply) => bridge.dispatch(event, [[request.cancelKey, reply]]));
    }
    return { ok: null };
  };
}
