import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { installFakeStore } from "../test/fakeStore";
import { resetSettingsStoreForTests } from "../settings/store";
import { dialog } from "../platform";
import { en, loadLanguage, reloadLanguage, setCurrentLanguage, translate, zh } from ".";

const placeholders = (text: string) => [...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();

describe("dictionaries", () => {
  it("hold the same keys in the same order, every text non-empty", () => {
    expect(Object.keys(zh)).toEqual(Object.keys(en));
    for (const dictionary of [en, zh]) for (const text of Object.values(dictionary)) expect(text.length).toBeGreaterThan(0);
  });

  it("keep the end marker before the repair keys", () => {
    const keys = Object.keys(en);
    expect(keys.slice(keys.indexOf("zzzzzeof") + 1)).toEqual([
      "prestart_repair_title",
      "prestart_detecting",
      "prestart_killing",
      "prestart_verifying",
      "prestart_success",
      "prestart_failed",
      "prestart_pid_label",
    ]);
  });

  it("use the same placeholders in both languages", () => {
    for (const key of Object.keys(en) as (keyof typeof en)[]) expect(placeholders(zh[key]), key).toEqual(placeholders(en[key]));
  });

  it("hold every key the source looks up", () => {
    const root = join(import.meta.dirname, "..");
    const used = new Set<string>();
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) walk(path);
        else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !path.includes(`${join("src", "texts")}`)) {
          for (const m of readFileSync(path, "utf8").matchAll(/\btranslate\(\s*"([a-z0-9_]+)"/g)) used.add(m[1]);
        }
      }
    };
    walk(root);
    expect(used.size).toBeGreaterThan(0);
    const missing = [...used].filter((key) => !(key in en) || !(key in zh));
    expect(missing).toEqual([]);
  });
});

describe("translate", () => {
  beforeEach(() => vi.spyOn(console, "warn").mockImplementation(() => {}));
  afterEach(() => setCurrentLanguage("en"));

  it.each([
    ["zh", "port_occupied_cannot_start", { port: 6789 }, undefined, "端口 6789 被占用，Varnox 无法停止占用进程，无法启动。"],
    ["en", "port_occupied_cannot_start", { port: 6789 }, undefined, "Port 6789 is occupied and Varnox cannot stop the process. Startup aborted."],
    ["en", "rules_bulk_added", { added: 3, dupes: 0 }, undefined, "Added 3 · 0 duplicate(s) skipped"],
    ["en", "no_such_key", undefined, "Fallback", "Fallback"],
    ["en", "no_such_key", { v: 1 }, "Value {{ v }}", "Value 1"],
    ["zh", "no_such_key", undefined, undefined, "no_such_key"],
    ["en", "language_description", undefined, undefined, "切换至中文"],
    ["zh", "language_description", undefined, undefined, "Switch to English"],
    ["en", "network_normal", undefined, undefined, " OK"],
    ["en", "delete_success", undefined, undefined, "Deleted successfully"],
    ["en", "save_success", undefined, undefined, "Saved successfully"],
    ["en", "edit_rule", undefined, undefined, "Edit Rule"],
    ["en", "add_rule", undefined, undefined, "Add Rule"],
  ])("%s %s %j", (language, key, params, fallback, expected) => {
    setCurrentLanguage(language);
    const text = params ? translate(key, params, fallback) : translate(key, fallback);
    expect(text).toBe(expected);
  });

  it("warns with the key and the language for a missing entry", () => {
    setCurrentLanguage("zh");
    translate("missing_key");
    expect(console.warn).toHaveBeenCalledWith('Translation for "missing_key" not found in "zh"');
  });

  it("replaces a placeholder written with inner spaces", () => {
    expect(translate("x", { port: 80 }, "{{ port }} and {{port}}")).toBe("80 and 80");
  });

  it("keeps a value holding $ signs literally", () => {
    expect(translate("x", { v: "$&$1" }, "a {{v}} b")).toBe("a $&$1 b");
  });
});

describe("loading the language", () => {
  let bridge: FakeBridge;
  beforeEach(() => resetSettingsStoreForTests());
  afterEach(() => {
    bridge.remove();
    setCurrentLanguage("en");
  });

  it.each([
    [{}, "zh-TW", "zh"],
    [{}, "en-GB", "en"],
    [{}, null, "en"],
    [{ language: "zh" }, "en-US", "zh"],
    [{ language: "fr" }, "zh-CN", "en"],
  ])("settings %j with locale %j gives %s", async (settings, locale, expected) => {
    bridge = installFakeBridge({ "plugin:os|locale": () => ({ ok: locale }) });
    installFakeStore(bridge, { "settings.json": settings });
    expect(await loadLanguage()).toBe(expected);
    expect(document.documentElement.lang).toBe(expected);
  });

  it("falls back to English when the language cannot be learnt", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge = installFakeBridge({});
    setCurrentLanguage("zh");
    expect(await loadLanguage()).toBe("en");
    expect(console.error).toHaveBeenCalledWith("Failed to initialize language:", expect.anything());
    await expect(reloadLanguage()).rejects.toBeDefined();
  });
});

describe("native dialogs", () => {
  let bridge: FakeBridge;
  afterEach(() => {
    bridge.remove();
    setCurrentLanguage("en");
  });

  it.each([
    ["en", "OK", "Cancel"],
    ["zh", "确定", "取消"],
  ])("carry the button labels of the interface's language (%s)", async (language, ok, cancel) => {
    bridge = installFakeBridge({ "plugin:dialog|message": () => ({ ok: "Ok" }) });
    setCurrentLanguage(language);
    await dialog.message("m", { title: "t", kind: "error" });
    expect(await dialog.confirm("c", "t")).toBe(true);
    const [message, confirm] = bridge.calls("plugin:dialog|message");
    expect(message).toEqual({ message: "m", title: "t", kind: "error", buttons: "Ok", okLabel: ok });
    expect(confirm).toEqual({ message: "c", title: "t", buttons: "OkCancel", okLabel: ok, cancelLabel: cancel });
  });

  it("keeps labels a caller gives", async () => {
    bridge = installFakeBridge({ "plugin:dialog|message": () => ({ ok: "Cancel" }) });
    setCurrentLanguage("zh");
    expect(await dialog.confirm("c", { okLabel: "安装" })).toBe(false);
    expect(bridge.calls("plugin:dialog|message")[0]).toMatchObject({ okLabel: "安装", cancelLabel: "取消" });
  });
});
