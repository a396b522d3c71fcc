import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toast } from "sonner";
import { installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { installFakeStore, type FakeStore } from "../../test/fakeStore";
import { resetSettingsStoreForTests } from "../../settings/store";
import { setCurrentLanguage } from "../../texts";
import RuleSetEditor from ".";

let bridge: FakeBridge;
let store: FakeStore;

function set(action: string, value: Partial<Record<"domain" | "domain_suffix" | "ip_cidr", string[]>>) {
  return { [`custom_ruleset_${action}`]: JSON.stringify({ domain: [], domain_suffix: [], ip_cidr: [], ...value }) };
}

async function open(settings: Record<string, unknown> = {}) {
  bridge = installFakeBridge();
  store = installFakeStore(bridge, { "settings.json": settings });
  render(<RuleSetEditor />);
  await waitFor(() => expect(document.querySelector(".varnox-rule-add")).not.toBeNull());
}

const stored = (action: string) => JSON.parse(String(store.data()[`custom_ruleset_${action}`] ?? "{}"));
const rows = () => [...document.querySelectorAll<HTMLElement>("[data-rule]")].map((row) => row.dataset.rule);
const sheet = (id: string) => document.querySelector<HTMLElement>(`[data-sheet="${id}"]`)!;

async function chooseAndType(form: HTMLElement, action: string, kind: string | null, value: string) {
  fireEvent.click(within(form).getByRole("radio", { name: new RegExp(`^${action}$`, "i") }));
  if (kind) fireEvent.click(within(form).getByRole("radio", { name: new RegExp(kind, "i") }));
  fireEvent.change(within(form).getByRole("textbox"), { target: { value } });
}

beforeEach(() => {
  resetSettingsStoreForTests();
  setCurrentLanguage("en");
  vi.spyOn(console, "debug").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  bridge?.remove();
});

describe("rules screen", () => {
  it("lists the stored rules in priority order with their count", async () => {
    await open({ ...set("proxy", { domain: ["b.com", "a.com"] }), ...set("reject", { ip_cidr: ["10.0.0.0/8"] }) });
    expect(rows()).toEqual(["reject:ip_cidr:10.0.0.0/8", "proxy:domain:a.com", "proxy:domain:b.com"]);
    expect(screen.getByText("Rules · 3")).toBeTruthy();
    expect(screen.queryByPlaceholderText("Filter")).toBeNull();
  });

  it("adds several values at once, keeps the sheet open and clears the field", async () => {
    await open();
    const success = vi.spyOn(toast, "success");
    fireEvent.click(screen.getByText("Add Rule"));
    const form = sheet("add-rule");
    const button = within(form).getByRole("button", { name: "Add" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    await chooseAndType(form, "Proxy", null, "a.com, b.com\nA.COM");
    expect(within(form).getByText("Proxy: domain a.com, b.com\nA.COM", { normalizer: (t) => t })).toBeTruthy();
    await act(async () => fireEvent.click(button));
    await waitFor(() => expect(stored("proxy").domain).toEqual(["a.com", "b.com", "A.COM"]));
    expect(success).toHaveBeenCalledWith("Added 3 · 0 duplicate(s) skipped");
    expect((within(sheet("add-rule")).getByRole("textbox") as HTMLInputElement).value).toBe("");
    expect(document.querySelectorAll("[data-flash]").length).toBe(3);
  });

  it("refuses an existing value and warns about a value under another action", async () => {
    await open(set("direct", { domain: ["x.com"] }));
    const error = vi.spyOn(toast, "error");
    const success = vi.spyOn(toast, "success");
    fireEvent.click(screen.getByText("Add Rule"));
    const form = sheet("add-rule");
    await chooseAndType(form, "Direct", "^= Domain$", "x.com");
    await act(async () => fireEvent.keyDown(within(form).getByRole("textbox"), { key: "Enter" }));
    expect(error).toHaveBeenCalledWith("Rule already exists");
    await chooseAndType(form, "Reject", "Domain suffix", "x.com");
    await act(async () => fireEvent.keyDown(within(form).getByRole("textbox"), { key: "Enter" }));
    await waitFor(() => expect(success).toHaveBeenCalledWith("This address already exists under another action; rules apply in order."));
    expect(stored("reject").domain_suffix).toEqual(["x.com"]);
    expect(stored("direct").domain).toEqual(["x.com"]);
  });

  it.each([
    ["IP range", "ip_cidr", "999.1.2.3/77", "Not an IP address or range (such as 192.168.1.0/24): 999.1.2.3/77"],
    ["Domain", "domain", "not a domain!!", "Not a domain name (such as example.com): not a domain!!"],
  ])("refuses a value the core cannot use, saying which, and stores nothing (%s)", async (kindName, kind, value, message) => {
    await open(set("direct", { [kind]: kind === "ip_cidr" ? ["10.0.0.0/8"] : ["kept.test"] }));
    const error = vi.spyOn(toast, "error");
    fireEvent.click(screen.getByText("Add Rule"));
    const form = sheet("add-rule");
    await chooseAndType(form, "Direct", `^[^ ]+ ${kindName}$`, value);
    await act(async () => fireEvent.keyDown(within(form).getByRole("textbox"), { key: "Enter" }));
    expect(error).toHaveBeenCalledWith(message);
    expect(bridge.calls("plugin:store|set")).toEqual([]);
    expect((within(form).getByRole("textbox") as HTMLInputElement).value).toBe(value);
  });

  it("moves a rule to another action and kind, offering same-family kinds only", async () => {
    await open({ ...set("direct", { domain: ["a.com"], ip_cidr: ["1.0.0.0/8"] }) });
    fireEvent.click(document.querySelector('[data-rule="direct:ip_cidr:1.0.0.0/8"] [data-action="edit"]')!);
    expect(within(sheet("edit-rule")).queryAllByRole("radiogroup")).toHaveLength(1);
    fireEvent.keyDown(sheet("edit-rule"), { key: "Escape" });
    await waitFor(() => expect(document.querySelector('[data-sheet="edit-rule"]')).toBeNull());

    fireEvent.click(document.querySelector('[data-rule="direct:domain:a.com"] [data-action="edit"]')!);
    const form = sheet("edit-rule");
    expect(within(form).getAllByRole("radio").map((r) => r.textContent)).toEqual(["Reject", "Direct", "Proxy", "= Domain", "*. Domain suffix"]);
    await chooseAndType(form, "Proxy", "Domain suffix", " a.org ");
    await act(async () => fireEvent.click(within(form).getByRole("button", { name: "Save" })));
    await waitFor(() => expect(document.querySelector('[data-sheet="edit-rule"]')).toBeNull());
    expect(stored("direct")).toEqual({ domain: [], domain_suffix: [], ip_cidr: ["1.0.0.0/8"] });
    expect(stored("proxy")).toEqual({ domain: [], domain_suffix: ["a.org"], ip_cidr: [] });
    expect(rows()).toEqual(["direct:ip_cidr:1.0.0.0/8", "proxy:domain_suffix:a.org"]);
  });

  it("deletes a rule", async () => {
    await open(set("reject", { domain: ["ads.test", "x.test"] }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Delete Reject ads.test" })));
    await waitFor(() => expect(stored("reject").domain).toEqual(["x.test"]));
    expect(rows()).toEqual(["reject:domain:x.test"]);
  });

  it("shows the filter from 13 rules on and says when nothing matches", async () => {
    const twelve = Array.from({ length: 12 }, (_, i) => `d${i}.com`);
    await open(set("proxy", { domain: twelve }));
    expect(screen.queryByPlaceholderText("Filter")).toBeNull();
    cleanup();
    await open(set("proxy", { domain: [...twelve, "Special.org"] }));
    fireEvent.change(screen.getByPlaceholderText("Filter"), { target: { value: " special " } });
    expect(rows()).toEqual(["proxy:domain:Special.org"]);
    fireEvent.change(screen.getByPlaceholderText("Filter"), { target: { value: "zzz" } });
    expect(screen.getByText("No matching rules")).toBeTruthy();
  });

  it("shows the stored rules again when a move cannot be saved, having lost nothing", async () => {
    await open(set("direct", { domain: ["a.com"] }));
    bridge.on("plugin:store|set", (args) => {
      if (args.key === "custom_ruleset_direct") return { err: "disk full" };
      store.data()[String(args.key)] = args.value;
      return { ok: null };
    });
    const error = vi.spyOn(toast, "error");
    vi.spyOn(console, "error").mockImplementation(() => {});
    fireEvent.click(document.querySelector('[data-rule="direct:domain:a.com"] [data-action="edit"]')!);
    await chooseAndType(sheet("edit-rule"), "Proxy", null, "a.com");
    await act(async () => fireEvent.click(within(sheet("edit-rule")).getByRole("button", { name: "Save" })));
    await waitFor(() => expect(error).toHaveBeenCalledWith("Failed to save the rules; the stored rules are shown again"));
    expect(stored("direct").domain).toEqual(["a.com"]);
    await waitFor(() => expect(rows()).toContain("direct:domain:a.com"));
  });

  it("opens the information and closes it", async () => {
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Rule Information" }));
    const modal = await screen.findByRole("dialog");
    expect(within(modal).getByText("Priority: Reject > Direct > Proxy — first match wins")).toBeTruthy();
    fireEvent.click(within(modal).getByRole("button", { name: "Close" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  it("allows no editing after a failed load, so the stored rules are never overwritten, until a retry loads them", async () => {
    bridge = installFakeBridge();
    store = installFakeStore(bridge, { "settings.json": set("direct", { domain: ["mine.test"] }) });
    let unreadable = true;
    bridge.on("plugin:store|load", () => (unreadable ? { err: "store unreadable" } : { ok: null }));
    const error = vi.spyOn(toast, "error");
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(<RuleSetEditor />);
    await waitFor(() => expect(error).toHaveBeenCalledWith("Failed to load rules"));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("Failed to load rules");
    // Nothing to add, edit or delete from the empty copy.
    expect(screen.queryByText("Add Rule")).toBeNull();
    expect(document.querySelectorAll("[data-rule]")).toHaveLength(0);
    expect(bridge.calls("plugin:store|set")).toEqual([]);

    unreadable = false;
    fireEvent.click(within(alert).getByRole("button", { name: "Try again" }));
    await waitFor(() => expect(rows()).toEqual(["direct:domain:mine.test"]));
    fireEvent.click(screen.getByText("Add Rule"));
    await chooseAndType(sheet("add-rule"), "Direct", "^= Domain$", "new.test");
    await act(async () => fireEvent.keyDown(within(sheet("add-rule")).getByRole("textbox"), { key: "Enter" }));
    await waitFor(() => expect(stored("direct").domain).toEqual(["mine.test", "new.test"]));
  });
});
