// Application-wide events. Page-side listeners are local; emit goes through
// the backend, which delivers the event to every window's page (the sender's
// included) and to its own listeners.
//
// Commands:
//   plugin:event|emit     {event: string, payload: json}                 -> null
//   plugin:event|emit_to  {target: string (window label), event, payload} -> null
export { emit, emitTo, listen, once } from "./core";
export type { EventHandler, EventMessage, UnlistenFn } from "./core";

/** Events the framework itself raises towards pages. */
export const FrameworkEvent = {
  /** Window-targeted: {type: "enter"|"over"|"drop"|"leave", paths: string[], position: {x, y}}. */
  DragDrop: "varnox://drag-drop",
  /** To the page that set the menu: {id: string} of the activated item. */
  MenuEvent: "varnox://menu-event",
  /** To the page that created the tray: {id: string, type: "Click"|"DoubleClick"|"Enter"|"Move"|"Leave"}. */
  TrayEvent: "varnox://tray-event",
  /** Raised by the deep-link service: string[] of the URLs received. */
  DeepLinkNewUrl: "deep-link://new-url",
} as const;
