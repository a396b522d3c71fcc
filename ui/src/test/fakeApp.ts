// A fake backend good enough to mount whole views: the settings store, the
// OS facts, the engine state, events and the window commands, all answered
// through the fake bridge so the views run their real code.
import { installFakeBridge, type CommandHandler, type FakeBridge } from "./fakeBridge";
import { installFakeStore, type FakeStore } from "./fakeStore";
import { resetSettingsStoreForTests } from "../settings/store";

export interface FakeApp {
  bridge: FakeBridge;
  store: FakeStore;
  remove(): void;
}

export function installFakeApp(settings: Record<string, unknown> = {}, handlers: Record<string, CommandHandler> = {}, windowLabel = "main"): FakeApp {
  resetSettingsStoreForTests();
  const bridge = installFakeBridge({
    "plugin:os|locale": () => ({ ok: "en-US" }),
    "plugin:os|os_type": () => ({ ok: "linux" }),
    "plugin:os|arch": () => ({ ok: "x86_64" }),
    "plugin:os|version": () => ({ ok: "6.1.0" }),
    get_engine_state: () => ({ ok: { kind: "idle", epoch: 0 } }),
    get_app_version: () => ({ ok: "1.4.43" }),
    version: () => ({ ok: "sing-box version 1.12.12\n\nEnvironment: go1.24" }),
    set_native_window_theme: () => ({ ok: null }),
    create_window: () => ({ ok: null }),
    take_startup_notices: () => ({ ok: [] }),
    "plugin:window|set_theme": () => ({ ok: null }),
    "plugin:event|emit": (args) => {
      // The backend delivers an emitted event to every page, the sender's included.
      queueMicrotask(() => bridge.dispatch(String(args.event), args.payload));
      return { ok: null };
    },
    ...handlers,
  });
  window.__VARNOX__ = Object.assign(window.__VARNOX__ ?? {}, { config: { windowLabel } }) as typeof window.__VARNOX__;
  const store = installFakeStore(bridge, { "settings.json": settings });
  return {
    bridge,
    store,
    remove: () => {
      bridge.remove();
      if (window.__VARNOX__) delete window.__VARNOX__.config;
    },
  };
}
