// The data worker: runs heavyWork for the page, one request at a time, so
// that whole subscriptions are parsed and serialised off its main thread.
import { heavyWork, type HeavyOp } from "./heavyWork";
import type { WorkReply, WorkRequest } from "./offThread";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<WorkRequest>) => void) | null;
  postMessage(message: WorkReply): void;
};

scope.onmessage = (event) => {
  const { id, op, args } = event.data;
  try {
    const run = heavyWork[op as HeavyOp] as (...a: unknown[]) => unknown;
    scope.postMessage({ id, ok: run(...args) });
  } catch (error) {
    scope.postMessage(
      error instanceof Error ? { id, err: error.message, errorObject: true } : { id, err: String(error), errorObject: false },
    );
  }
};
scope.postMessage({ id: 0, ok: "ready" });
