// The tray icon and its menu, owned by the main window's page. The menu is
// never edited in place: every change is a new menu set on the one tray. A
// poll of is_running keeps the "enable" check mark in step with the engine;
// it rebuilds only when the answer changed, and polls never overlap.
import { createWindow, getAppPaths, getTrayIcon, openDevtools, openDirectory, type AppPaths } from "../backend/commands";
import { listSubscriptions } from "../data/subscriptions";
import { ServiceControl } from "../engine/serviceControl";
import { noSubscriptionGuard, standardErrorHandler } from "../engine/serviceActions";
import { addListener, app, clipboard, type UnlistenFn } from "../platform";
import { CheckMenuItem, Menu, MenuItem, Submenu, type MenuEntry } from "../platform/menu";
import { TrayIcon, type TrayIconEvent } from "../platform/tray";
import { getDeveloperToggle, getProxyMode, getProxyPort } from "../settings";
import { loadLanguage, translate } from "../texts";

export const TRAY_ID = "varnox-main-tray";
export const TRAY_TOOLTIP = "Varnox";
export const POLL_INTERVAL_MS = 500;
const TRAY_EVENT = "varnox://tray-event";

/** The shell lines that point a terminal at the local proxy. */
export function proxyEnvText(port: number, host = "127.0.0.1"): string {
  return [
    `export https_proxy=http://${host}:${port}`,
    `export http_proxy=http://${host}:${port}`,
    `export all_proxy=socks5://${host}:${port}`,
  ].join(" \n ");
}

export async function copyProxyEnv(port: number): Promise<void> {
  try {
    await clipboard.writeText(proxyEnvText(port));
    console.log("Proxy configuration copied to clipboard");
  } catch (error) {
    console.error("Failed to copy proxy configuration:", error);
  }
}

export interface TrayDeps {
  /** Whether at least one subscription exists (the "enable" item's guard). */
  hasSubscriptions: () => Promise<boolean>;
}

const defaultDeps: TrayDeps = {
  hasSubscriptions: async () => (await listSubscriptions()).length > 0,
};

function openDir(path: string): void {
  openDirectory(path).catch((error: unknown) => console.error("Failed to open directory:", error));
}

export class TrayMenu {
  private tray: TrayIcon | null = null;
  private settingUp: Promise<TrayIcon | null> | null = null;
  private lastRunning: boolean | null = null;
  private polling = false;
  private timer: ReturnType<typeof setInterval> | null = null;
  private unlistenTray: UnlistenFn | null = null;
  private latestBuild = 0;
  // What the menu on the tray showed when it was built. The actions read it
  // rather than what their own build saw: item actions are registered by id
  // as items are made, so an older build that finishes last would otherwise
  // give "enable" its stale action beside the newest menu.
  private shown: { running: boolean; port: number } = { running: false, port: 0 };
  /** Menus built so far (the benchmark and tests read it). */
  builds = 0;

  constructor(private readonly deps: TrayDeps = defaultDeps) {}

  /** The tray, created once; a tray left by an earlier load of this page is reused, never doubled. */
  setup(): Promise<TrayIcon | null> {
    this.settingUp ??= this.createTray().then(
      (tray) => {
        this.tray = tray;
        if (tray) this.startPolling();
        return tray;
      },
      (error: unknown) => {
        console.error("Error setting up tray icon:", error);
        return null;
      },
    );
    return this.settingUp;
  }

  private async createTray(): Promise<TrayIcon> {
    const { menu, facts } = await this.buildMenuWithFacts();
    this.shown = facts;
    const existing = await TrayIcon.getById(TRAY_ID);
    if (existing) {
      await existing.setMenu(menu);
      this.unlistenTray = addListener<TrayIconEvent>(TRAY_EVENT, (m) => {
        if (m.payload?.id === TRAY_ID) this.onTrayEvent(m.payload);
      });
      return existing;
    }
    let icon: Uint8Array | number[] | null = null;
    try {
      const bytes = await getTrayIcon();
      if (Array.isArray(bytes) && bytes.length > 0) icon = bytes;
    } catch (error) {
      console.warn("get_tray_icon failed:", error);
    }
    icon ??= await app.defaultWindowIcon();
    return TrayIcon.new({
      id: TRAY_ID,
      icon: icon ? Uint8Array.from(icon) : null,
      tooltip: TRAY_TOOLTIP,
      menu,
      action: (event) => this.onTrayEvent(event),
    });
  }

  private onTrayEvent(event: TrayIconEvent): void {
    if (event.type === "Leave") void this.rebuild();
  }

  /** A complete new menu for the current language, engine state and settings. */
  async buildMenu(): Promise<Menu> {
    return (await this.buildMenuWithFacts()).menu;
  }

  private async buildMenuWithFacts(): Promise<{ menu: Menu; facts: { running: boolean; port: number } }> {
    await loadLanguage();
    const running = await ServiceControl.is_running();
    this.lastRunning = running;
    const port = await getProxyPort();
    let paths: AppPaths | null = null;
    if (await getDeveloperToggle()) paths = await getAppPaths();
    const items: MenuEntry[] = [
      await MenuItem.new({ id: "show", text: translate("menu_dashboard") }),
      await CheckMenuItem.new({
        id: "enable",
        text: translate("menu_enable_proxy"),
        enabled: true,
        checked: running,
        action: () => void this.onEnable(this.shown.running),
      }),
      await MenuItem.new({ id: "copy_proxy", text: translate("menu_copy_env"), action: () => void copyProxyEnv(this.shown.port) }),
    ];
    if (paths) items.push(await this.developerMenu(paths));
    items.push(await MenuItem.new({ id: "quit", text: translate("menu_quit") }));
    this.builds++;
    return { menu: await Menu.new({ items }), facts: { running, port } };
  }

  private async developerMenu(paths: AppPaths): Promise<Submenu> {
    return Submenu.new({
      id: "developer_menu",
      text: translate("menu_developer", "Developer"),
      items: [
        await MenuItem.new({
          id: "open_advanced_settings",
          text: translate("open_advanced_settings"),
          action: () =>
            void createWindow("sing-box-log", "sing-box-log", "Log").catch((error: unknown) =>
              console.error("Failed to open the log window:", error),
            ),
        }),
        await MenuItem.new({
          id: "devtools",
          text: translate("menu_devtools"),
          action: () => void openDevtools().catch((error: unknown) => console.error("Failed to open devtools:", error)),
        }),
        await MenuItem.new({ id: "open_log_dir", text: translate("menu_log_dir", "Log Directory"), action: () => openDir(paths.log_dir) }),
        await MenuItem.new({
          id: "open_config_dir",
          text: translate("menu_config_dir", "Config Directory"),
          action: () => openDir(paths.config_dir),
        }),
      ],
    });
  }

  /** Builds a new menu and sets it; of overlapping rebuilds, the one started last wins. */
  async rebuild(): Promise<void> {
    const tray = this.tray;
    if (!tray) return;
    const ticket = ++this.latestBuild;
    try {
      const { menu, facts } = await this.buildMenuWithFacts();
      if (ticket !== this.latestBuild) return;
      await tray.setMenu(menu);
      this.shown = facts;
    } catch (error) {
      console.error("Failed to rebuild tray menu:", error);
    }
  }

  /**
   * "enable": stop when the engine ran at build time, else build (with the
   * flow's one mode) and start. GTK ticks a check item as it is clicked, and
   * only a new menu puts the mark back, so every way out of here rebuilds:
   * also no subscription, a failed build and a refused start.
   */
  private async onEnable(ranAtBuild: boolean): Promise<void> {
    try {
      if (ranAtBuild) {
        try {
          await ServiceControl.stop();
        } catch (error) {
          console.error("停止服务失败:", error);
        }
        return;
      }
      if (noSubscriptionGuard(!(await this.deps.hasSubscriptions()))) return;
      const mode = await getProxyMode();
      let failure: unknown = null;
      if (!(await ServiceControl.syncConfig({ mode, onError: (error) => (failure = error) }))) {
        await standardErrorHandler(failure);
        return;
      }
      await ServiceControl.start(mode);
    } catch (error) {
      // A failed start has shown its dialog.
      console.error("启动服务失败:", error);
    } finally {
      await this.rebuild();
    }
  }

  /** One poll: rebuild only when the running answer changed since the last build or poll. */
  async poll(): Promise<void> {
    if (this.polling) return;
    this.polling = true;
    try {
      const running = await ServiceControl.is_running();
      if (this.lastRunning === null) {
        this.lastRunning = running;
      } else if (running !== this.lastRunning) {
        this.lastRunning = running;
        await this.rebuild();
      }
    } catch (error) {
      console.error("Failed to poll running status:", error);
    } finally {
      this.polling = false;
    }
  }

  startPolling(): void {
    this.timer ??= setInterval(() => void this.poll(), POLL_INTERVAL_MS);
  }

  stopPolling(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  /** Stops the poll and the tray-event listener (the tray itself stays for the next load). */
  stop(): void {
    this.stopPolling();
    this.unlistenTray?.();
    this.unlistenTray = null;
  }
}
