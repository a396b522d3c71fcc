import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { startupNoticesOf, type StartupNotice } from "../backend/commands";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { setCurrentLanguage } from "../texts";
import { describeNotice, resetStartupNoticesForTests, StartupNotices } from "./StartupNotices";
import { stubMatchMedia } from "../test/matchMedia";

let bridge: FakeBridge | undefined;

afterEach(() => {
  cleanup();
  bridge?.remove();
  bridge = undefined;
  resetStartupNoticesForTests();
  setCurrentLanguage("en");
});

const databaseReset: StartupNotice = {
  kind: "database_reset",
  file: "/home/u/.config/cloud.quorlet.varnox/data.db",
  copy: "/home/u/.config/cloud.quorlet.varnox/data.db.corrupt-1797574909147",
  reason: "file is not a database",
};
const settingsReset: StartupNotice = {
  kind: "settings_reset",
  file: "/home/u/.local/share/cloud.quorlet.varnox/settings.json",
  copy: "/home/u/.local/share/cloud.quorlet.varnox/settings.json.corrupt-1797574909150",
  reason: "not a JSON object",
};
const unreadable: StartupNotice = { kind: "database_unreadable", file: "/x/data.db", copy: "", reason: "Permission denied" };

describe("start-up notices", () => {
  it.each<[string, unknown, StartupNotice[]]>([
    ["the three kinds", [databaseReset, settingsReset, unreadable], [databaseReset, settingsReset, unreadable]],
    ["not a list", { kind: "database_reset" }, []],
    ["an unknown kind and a missing field are left out", [{ ...databaseReset, kind: "other" }, { kind: "settings_reset", file: "f" }, settingsReset], [settingsReset]],
    ["null", null, []],
  ])("reply %s", (_, reply, expected) => {
    expect(startupNoticesOf(reply)).toEqual(expected);
  });

  it.each<[StartupNotice, string, string]>([
    [databaseReset, "Your subscriptions could not be read, so Varnox started with an empty list. The unreadable file was kept as:", databaseReset.copy],
    [settingsReset, "Your settings could not be read and were reset to their defaults. The unreadable file was kept as:", settingsReset.copy],
    [unreadable, "Your subscriptions could not be opened (Permission denied). The file was left as it is:", "/x/data.db"],
  ])("%j says what happened and names the file to look for", (notice, text, path) => {
    expect(describeNotice(notice)).toEqual({ text, path });
  });

  it("the main window shows them once, and a remount asks the backend no more", async () => {
    stubMatchMedia();
    vi.spyOn(console, "debug").mockImplementation(() => {});
    bridge = installFakeBridge({ take_startup_notices: () => ({ ok: [databaseReset, settingsReset] }) });
    const first = render(<StartupNotices />);
    const dialog = await screen.findByRole("dialog");
    expect(dialog.textContent).toContain("Some of your data could not be read");
    expect(dialog.querySelector('[data-notice="database_reset"]')?.textContent).toContain(databaseReset.copy);
    expect(dialog.querySelector('[data-notice="settings_reset"]')?.textContent).toContain(settingsReset.copy);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await act(async () => {});
    first.unmount();
    render(<StartupNotices />);
    await act(async () => {});
    expect(bridge.calls("take_startup_notices")).toHaveLength(1);
  });

  it("shows nothing when there is nothing to tell or the backend cannot say", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    for (const reply of [{ ok: [] }, { err: "command take_startup_notices not found" }]) {
      resetStartupNoticesForTests();
      bridge?.remove();
      bridge = installFakeBridge({ take_startup_notices: () => reply });
      render(<StartupNotices />);
      await act(async () => {});
      expect(screen.queryByRole("dialog")).toBeNull();
      cleanup();
    }
    expect(warn).toHaveBeenCalledTimes(1);
  });
});
