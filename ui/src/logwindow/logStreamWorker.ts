// The log window's stream worker: reads /logs off the page's thread and hands
// the page the newest entries when it asks (see logStreamReader).
import { LogStreamReader, type FromLogReader, type ToLogReader } from "./logStreamReader";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<ToLogReader>) => void) | null;
  postMessage(message: FromLogReader): void;
};

const reader = new LogStreamReader((message) => scope.postMessage(message));
scope.onmessage = (event) => reader.handle(event.data);
scope.postMessage({ kind: "ready" });
