import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { mutate, SWRConfig } from "swr";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LOCAL_FILE_EXPIRE_MS, resetSubscriptionStoreForTests } from "../../data";
import { installSqlite, type SqliteFixture } from "../../test/sqliteBridge";
import { takeTypedName } from "../../deeplink";
import { AppContext, detachedAppContext, type AppContextValue } from "../../shell/contexts";
import { installFakeApp, type FakeApp } from "../../test/fakeApp";
import { setCurrentLanguage } from "../../texts";
import SubscriptionsScreen from "./index";
import { fetchHandler } from "../../test/fakeHttpBatch";
import { resetFaviconsForTests } from "./favicon";
import { DAY_MS, formatBytes, rowValues, validateSubscriptionUrl } from "./rowValues";
import { SubscriptionIcon } from "./SubscriptionIcon";

// Whole screens over a real database; a loaded machine must not fail them on time alone.
vi.setConfig({ testTimeout: 30_000 });

const GB = 1024 ** 3;

describe("row values", () => {
  const t0 = Date.UTC(2026, 0, 1);
  it.each([
    ["used 2 of total 1 (no userinfo: no usage known)", { used_traffic: 2, total_traffic: 1, expire_time: 1000, last_update_time: 0 }, 0, false],
    ["used over a total of 1 byte (no total sent)", { used_traffic: 5 * GB, total_traffic: 1, expire_time: t0, last_update_time: t0 }, 0, false],
    ["total 0 is 0 %", { used_traffic: 5 * GB, total_traffic: 0, expire_time: t0 + 3 * DAY_MS, last_update_time: t0 }, 0, false],
    ["just under the total", { used_traffic: 999, total_traffic: 1000, expire_time: t0, last_update_time: t0 }, 99, false],
    ["exactly the total", { used_traffic: 1000, total_traffic: 1000, expire_time: t0, last_update_time: t0 }, 100, true],
  ])("%s", (_name, row, percent, exhausted) => {
    expect(rowValues(row)).toMatchObject({ percent, exhausted });
  });

  it.each([
    ["10.5 days shows 10", t0 + 10.5 * DAY_MS, "10 Days", false],
    ["under a day shows 0", t0 + DAY_MS - 1, "0 Days", false],
    ["the local-file sentinel", LOCAL_FILE_EXPIRE_MS, "Local file, no expire", true],
    ["one millisecond off the sentinel is a date", LOCAL_FILE_EXPIRE_MS - 1, `${Math.floor((LOCAL_FILE_EXPIRE_MS - 1 - t0) / DAY_MS)} Days`, false],
  ])("%s", (_name, expire, text, local) => {
    const values = rowValues({ used_traffic: 1536, total_traffic: GB, expire_time: expire, last_update_time: t0 });
    expect(values.expiryText).toBe(text);
    expect(values.local).toBe(local);
    expect(values.trafficText).toBe("1.5KB / 1GB");
  });

  // A provider may leave out the userinfo header, or any of its values:
  // what it did not send is not shown, rather than made from the defaults.
  it.each([
    ["no header at all", { used_traffic: 2, total_traffic: 1, expire_time: 1000 }, ""],
    ["usage and expiry", { used_traffic: 1536, total_traffic: GB, expire_time: t0 + 10.5 * DAY_MS }, "1.5KB / 1GB · 10 Days"],
    ["usage without expiry", { used_traffic: 1536, total_traffic: GB, expire_time: 1000 }, "1.5KB / 1GB"],
    ["usage with expire=0 (never)", { used_traffic: 1536, total_traffic: GB, expire_time: 0 }, "1.5KB / 1GB"],
    ["expiry without usage", { used_traffic: 2, total_traffic: 1, expire_time: t0 + 10.5 * DAY_MS }, "10 Days"],
    ["total 0 is still a usage", { used_traffic: 0, total_traffic: 0, expire_time: t0 + 3 * DAY_MS }, "0B / 0B · 3 Days"],
    ["a local file", { used_traffic: 0, total_traffic: 1125899906842624, expire_time: LOCAL_FILE_EXPIRE_MS }, "Local file, no expire"],
  ])("the second line of %s reads %j", (_name, row, text) => {
    expect(rowValues({ ...row, last_update_time: t0 }).metaText).toBe(text);
  });

  it.each([
    [0, "0B"],
    [1023, "1023B"],
    [1536, "1.5KB"],
    [1024 * 1024 * 1.256, "1.26MB"],
    [2 * GB, "2GB"],
    [1125899906842624, "1PB"],
    [1024 ** 6 * 3, "3072PB"],
    [Number.NaN, "0"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("URL validation", () => {
  it.each([
    ["", "url_cannot_empty"],
    ["   ", "url_cannot_empty"],
    ["abc", "please_input_valid_url"],
    ["example.com/sub", "please_input_valid_url"],
    ["file:///tmp/x.json", null],
    [" https://sub.example.com/s?t=1 ", null],
    ["vless://id@host:443", null],
  ])("%j gives %s", (text, problem) => {
    expect(validateSubscriptionUrl(text)).toBe(problem);
  });
});

describe("subscriptions screen", () => {
  let fake: FakeApp;
  let db: SqliteFixture;
  let context: AppContextValue;
  let fetches: string[];

  const insert = (identifier: string, name: string, extra: Partial<Record<string, number | string>> = {}) => {
    const row = {
      used_traffic: 1536,
      total_traffic: GB,
      expire_time: Date.now() + 10.5 * DAY_MS,
      last_update_time: Date.now(),
      official_website: "http://provider.test",
      subscription_url: `https://${identifier}.test/sub`,
      ...extra,
    };
    db.run(
      `INSERT INTO subscriptions (identifier, name, subscription_url, official_website, used_traffic, total_traffic, expire_time, last_update_time) VALUES ('${identifier}', '${name}', '${row.subscription_url}', '${row.official_website}', ${row.used_traffic}, ${row.total_traffic}, ${row.expire_time}, ${row.last_update_time}); INSERT INTO subscription_configs (identifier, config_content) VALUES ('${identifier}', '{"outbounds":[]}')`,
    );
  };

  function mount(overrides: Partial<AppContextValue> = {}) {
    context = {
      ...detachedAppContext,
      activeScreen: "configuration",
      setDeepLinkUrl: vi.fn(),
      setDeepLinkApplyUrl: vi.fn(),
      setDeepLinkApplyAutoStart: vi.fn(),
      ...overrides,
    };
    return render(
      <SWRConfig value={{ dedupingInterval: 0 }}>
        <AppContext.Provider value={context}>
          <SubscriptionsScreen />
        </AppContext.Provider>
      </SWRConfig>,
    );
  }

  const row = (identifier: string) => document.querySelector<HTMLElement>(`[data-identifier="${identifier}"]`)!;

  beforeEach(() => {
    for (const level of ["log", "info", "warn", "error", "debug"] as const) vi.spyOn(console, level).mockImplementation(() => {});
    resetSubscriptionStoreForTests();
    fetches = [];
    fake = installFakeApp(
      { support_local_file_key: true },
      {
        fetch_config_with_optimal_dns: (args) => {
          fetches.push(String(args.url));
          return { ok: { data: { outbounds: [{ tag: "n", type: "vless" }] }, headers: {}, status: 200 } };
        },
        "plugin:fs|read_text_file": (args) => ({ ok: args.path === "/home/u/local.json" ? '{"outbounds":[{"tag":"n","type":"vless"}]}' : "not json" }),
        "plugin:clipboard-manager|write_text": () => ({ ok: null }),
        "plugin:http|fetch": () => ({ err: "offline" }),
      },
    );
    db = installSqlite(fake.bridge);
  });

  afterEach(async () => {
    cleanup();
    // The list lives in the page's one data-hook cache, as in the application.
    await mutate(() => true, undefined, { revalidate: false });
    db.dispose();
    fake.remove();
    vi.useRealTimers();
  });

  it("shows the rows with traffic and days, a local file with its mark alone, and the empty state", async () => {
    insert("a1", "Provider A");
    insert("l1", "local-config.json", { expire_time: LOCAL_FILE_EXPIRE_MS, used_traffic: 0, total_traffic: 1125899906842624 });
    insert("x1", "Spent", { used_traffic: GB, total_traffic: GB });
    insert("n1", "No header", { used_traffic: 2, total_traffic: 1, expire_time: 1000 });
    mount();
    await screen.findByText("Provider A");
    expect(within(row("a1")).getByText("1.5KB / 1GB · 10 Days")).toBeTruthy();
    expect(within(row("l1")).getByText("Local file, no expire")).toBeTruthy();
    expect(row("x1").querySelector("[data-exhausted]")).not.toBeNull();
    expect(row("a1").querySelector(".varnox-sub-name[data-exhausted]")).toBeNull();
    // A provider without the usage header: neither red nor "2B / 1B · -20000 Days".
    expect(row("n1").querySelector("[data-exhausted]")).toBeNull();
    expect(row("n1").querySelector(".varnox-sub-meta")!.textContent).toBe("");
    fireEvent.click(within(row("n1")).getByText("No header"));
    fireEvent.click(await within(row("n1")).findByRole("button", { name: /Details/ }));
    const sheet = await screen.findByTestId("subscription-details");
    expect(within(sheet).queryByText("Traffic")).toBeNull();
    expect(within(sheet).queryByTestId("details-expiry")).toBeNull();
    fireEvent.click(within(sheet).getByRole("button", { name: /close/i }));
    cleanup();
    db.run("DELETE FROM subscriptions");
    await mutate(() => true, undefined, { revalidate: false });
    mount();
    expect(await screen.findByText("No configs yet")).toBeTruthy();
  });

  it.each([
    ["en", "Jan 27, 2027 · ", "4 minutes ago", /^[A-Z][a-z]{2} \d{1,2}, \d{4}, \d{2}:\d{2} [AP]M$/],
    ["zh", "2027年1月27日 · ", "4分钟前", /^\d{4}年\d{1,2}月\d{1,2}日 \d{2}:\d{2}$/],
  ])("the details sheet writes dates and times in the interface's language (%s)", async (language, expiry, updated, updatedTitle) => {
    setCurrentLanguage(language);
    try {
      insert("a1", "Dated", { expire_time: new Date(2027, 0, 27, 12).getTime(), last_update_time: Date.now() - 4 * 60_000 - 5000 });
      mount();
      fireEvent.click(await screen.findByText("Dated"));
      fireEvent.click(await within(row("a1")).findByRole("button", { name: language === "zh" ? /详情/ : /Details/ }));
      const sheet = await screen.findByTestId("subscription-details");
      expect(within(sheet).getByTestId("details-expiry").textContent).toContain(expiry);
      const since = within(sheet).getByText(updated);
      expect(since.getAttribute("title")).toMatch(updatedTitle);
    } finally {
      setCurrentLanguage("en");
    }
  });

  it("renames once when Enter is followed by blur", async () => {
    insert("a1", "Old");
    mount();
    fireEvent.click(await screen.findByText("Old"));
    fireEvent.click(await within(row("a1")).findByRole("button", { name: /Details/ }));
    const sheet = await screen.findByTestId("subscription-details");
    fireEvent.click(within(sheet).getByRole("button", { name: "Old" }));
    const field = within(sheet).getByRole("textbox");
    fireEvent.change(field, { target: { value: "  New name " } });
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.submit(field.closest("form")!);
    fireEvent.blur(field);
    await waitFor(() => expect(db.run("SELECT name FROM subscriptions")).toEqual([{ name: "New name" }]));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(db.statements.filter((s) => s.startsWith("UPDATE subscriptions SET name")).length).toBe(1);
    expect(await within(sheet).findByRole("button", { name: "New name" })).toBeTruthy();
  });

  it("deletes from the sheet only with a second press within 3 s", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ["setTimeout", "clearTimeout", "Date"] });
    insert("a1", "Doomed");
    mount();
    fireEvent.click(await screen.findByText("Doomed"));
    fireEvent.click(await within(row("a1")).findByRole("button", { name: /Details/ }));
    const sheet = await screen.findByTestId("subscription-details");
    const button = () => within(sheet).getByRole("button", { name: /Delete/ });
    fireEvent.click(button());
    expect(button().textContent).toBe("Confirm Delete?");
    await act(async () => void vi.advanceTimersByTime(3000));
    expect(button().textContent).toBe("Delete");
    fireEvent.click(button());
    fireEvent.click(button());
    await waitFor(() => expect(screen.queryByTestId("subscription-details")).toBeNull());
    expect(db.run("SELECT identifier FROM subscriptions")).toEqual([]);
  });

  it("update all starts every row's update at once and is busy for 600 ms", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ["setTimeout", "clearTimeout"] });
    insert("a1", "A");
    insert("b1", "B");
    insert("c1", "C");
    mount();
    const all = await screen.findByRole("button", { name: "Update All" });
    fireEvent.click(all);
    expect(all.getAttribute("aria-busy")).toBe("true");
    fireEvent.click(all); // ignored while busy
    await waitFor(() => expect(fetches.length).toBe(3));
    expect(new Set(fetches)).toEqual(new Set(["https://a1.test/sub", "https://b1.test/sub", "https://c1.test/sub"]));
    await act(async () => void vi.advanceTimersByTime(600));
    expect(all.getAttribute("aria-busy")).toBeNull();
    await waitFor(() =>
      expect(["a1", "b1", "c1"].map((id) => within(row(id)).queryByRole("status")?.textContent)).toEqual(Array(3).fill("Update config success")),
    );
    // Let the last row's effects run (the scheduler's timers are fake too), then wait out the message.
    await act(async () => void vi.advanceTimersByTime(0));
    await act(async () => void vi.advanceTimersByTime(5000));
    expect(document.querySelectorAll(".varnox-chip").length).toBe(0);
    expect(fetches.length).toBe(3);
  });

  it("a dropped file acts only on the drop itself, and only when local files are on", async () => {
    mount();
    await screen.findByText("No configs yet");
    for (const type of ["enter", "over", "leave"])
      fake.bridge.dispatch("varnox://drag-drop", { type, paths: ["/home/u/local.json"], position: { x: 1, y: 1 } });
    await act(async () => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(fake.bridge.calls("plugin:fs|read_text_file")).toEqual([]);
    fake.bridge.dispatch("varnox://drag-drop", { type: "drop", paths: ["/home/u/local.json", "/other.json"], position: { x: 1, y: 1 } });
    expect(await screen.findByText("local.json")).toBeTruthy();
    expect(db.run("SELECT subscription_url, expire_time FROM subscriptions")).toEqual([
      { subscription_url: "file:///home/u/local.json", expire_time: LOCAL_FILE_EXPIRE_MS },
    ]);
    expect(fake.bridge.calls("plugin:fs|read_text_file").length).toBe(1);

    fake.store.data().support_local_file_key = false;
    const log = vi.mocked(console.log);
    fake.bridge.dispatch("varnox://drag-drop", { type: "drop", paths: ["/home/u/local.json"], position: { x: 1, y: 1 } });
    await waitFor(() => expect(log).toHaveBeenCalledWith("Local file import is disabled"));
    expect(fake.bridge.calls("plugin:fs|read_text_file").length).toBe(1);
  });

  it("the add form validates and hands the address and typed name to the apply flow", async () => {
    insert("a1", "A");
    mount();
    fireEvent.click(await screen.findByRole("button", { name: "Add config" }));
    const form = await screen.findByTestId("add-subscription-form");
    const [name, url] = within(form).getAllByRole("textbox");
    fireEvent.click(within(form).getByRole("button", { name: "Add" }));
    expect(within(form).getByRole("alert").textContent).toBe("Url cannot be empty");
    fireEvent.change(url, { target: { value: "abc" } });
    expect(within(form).getByRole("alert").textContent).toBe("Please input valid url");
    fireEvent.change(url, { target: { value: " https://sub.example.com/s " } });
    expect(within(form).queryByRole("alert")).toBeNull();
    fireEvent.change(name, { target: { value: "Work" } });
    fireEvent.click(within(form).getByRole("button", { name: "Add" }));
    expect(context.setDeepLinkApplyAutoStart).toHaveBeenCalledWith(false);
    expect(context.setDeepLinkApplyUrl).toHaveBeenCalledWith("https://sub.example.com/s");
    expect(vi.mocked(context.setDeepLinkApplyAutoStart).mock.invocationCallOrder[0]).toBeLessThan(
      vi.mocked(context.setDeepLinkApplyUrl).mock.invocationCallOrder[0],
    );
    expect(takeTypedName("https://sub.example.com/s")).toBe("Work");
    await waitFor(() => expect(screen.queryByTestId("add-subscription-form")).toBeNull());
  });

  it("a deep link to show opens the form filled with its address", async () => {
    mount({ deepLinkUrl: "https://shown.example.com/s" });
    const form = await screen.findByTestId("add-subscription-form");
    expect(within(form).getAllByRole("textbox").map((f) => (f as HTMLInputElement).value)).toEqual(["", "https://shown.example.com/s"]);
    expect(context.setDeepLinkUrl).toHaveBeenCalledWith("");
  });
});

describe("provider icon", () => {
  let fake: FakeApp;
  const realCreate = URL.createObjectURL;
  const realRevoke = URL.revokeObjectURL;

  beforeEach(() => {
    resetFaviconsForTests();
    // jsdom has no blob: addresses of its own.
    URL.createObjectURL = () => "blob:varnox/icon";
    URL.revokeObjectURL = () => {};
    fake = installFakeApp({}, {
      "plugin:http|fetch_read_body": () => ({ ok: { data: "", done: true } }),
      "plugin:http|fetch_cancel": () => ({ ok: null }),
      "plugin:http|fetch_cancel_body": () => ({ ok: null }),
    });
    fake.bridge.on(
      "plugin:http|fetch",
      fetchHandler(fake.bridge, () => ({
        ok: { status: 200, statusText: "OK", url: "", headers: [["content-type", "image/x-icon"]], rid: 7, body: { data: btoa("not an icon"), done: true } },
      })),
    );
  });

  afterEach(() => {
    cleanup();
    fake.remove();
    URL.createObjectURL = realCreate;
    URL.revokeObjectURL = realRevoke;
    resetFaviconsForTests();
  });

  it("gives way to the globe in every row of the website when the image does not decode", async () => {
    render(
      <>
        <SubscriptionIcon website="https://provider.test" exhausted={false} />
        <SubscriptionIcon website="https://provider.test" exhausted={false} />
      </>,
    );
    await waitFor(() => expect(document.querySelectorAll("img")).toHaveLength(2));
    expect(fake.bridge.calls("plugin:http|fetch")).toHaveLength(1);
    fireEvent.error(document.querySelector("img")!);
    await waitFor(() => expect(document.querySelectorAll("img")).toHaveLength(0));
    expect(document.querySelectorAll("svg.lucide-globe")).toHaveLength(2);
  });
});
