import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { placeMenu } from "./selectPlacement";
import { SelectMenu, type SelectOption } from "./SelectMenu";
import { SettingsSheet } from "./SettingsSheet";
import { Modal } from "./Modal";
import { RadioList } from "./RadioList";

afterEach(cleanup);

describe("menu placement", () => {
  // The 600 px main window, a 240 px menu.
  it.each([
    ["room below", { top: 100, bottom: 150 }, "down", 158],
    ["near the bottom, more room above", { top: 480, bottom: 530 }, "up", 600 - 480 + 8],
    ["short below but less room above", { top: 200, bottom: 350 }, "down", 358],
    ["exactly enough below (240 + 16)", { top: 294, bottom: 344 }, "down", 352],
    ["one pixel short below", { top: 295, bottom: 345 }, "up", 600 - 295 + 8],
  ])("%s opens %s", (_, rect, direction, offset) => {
    const placement = placeMenu({ ...rect, left: 16, width: 288 }, 600, 240);
    expect(placement).toEqual({ direction, offset, left: 16, width: 288 });
  });
});

type Opt = SelectOption<string> & { label: string };
const options: Opt[] = [
  { value: "a", key: "a", label: "Alpha" },
  { value: "b", key: "b", label: "Beta" },
  { value: "c", key: "c", label: "Gamma", disabled: true },
];

function Harness({ initial = "a", list = options, emptyText }: { initial?: string; list?: Opt[]; emptyText?: string }) {
  const [value, setValue] = useState(initial);
  return (
    <div>
      <span data-testid="value">{value}</span>
      <SelectMenu
        label="pick"
        value={value}
        options={list}
        onChange={setValue}
        emptyText={emptyText}
        renderFace={(selected) => <span>{selected?.label ?? "none"}</span>}
        renderOption={(option) => <span>{option.label}</span>}
      />
      <p>outside</p>
    </div>
  );
}

describe("SelectMenu", () => {
  const face = () => screen.getByRole("button", { name: "pick" });

  it("picks an option and closes; a disabled option cannot be picked", async () => {
    render(<Harness />);
    fireEvent.click(face());
    expect(face().getAttribute("aria-expanded")).toBe("true");
    expect(screen.getByRole("option", { name: "Alpha" }).getAttribute("aria-selected")).toBe("true");
    fireEvent.click(screen.getByRole("option", { name: "Gamma" }));
    expect(screen.getByTestId("value").textContent).toBe("a");
    fireEvent.click(screen.getByRole("option", { name: "Beta" }));
    expect(screen.getByTestId("value").textContent).toBe("b");
    await waitFor(() => expect(screen.queryByRole("listbox")).toBeNull());
  });

  it.each([
    ["Escape", () => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" })],
    ["a press outside", () => fireEvent.mouseDown(screen.getByText("outside"))],
  ])("%s closes without changing the value", async (_, close) => {
    render(<Harness />);
    fireEvent.click(face());
    expect(screen.getByRole("listbox")).toBeTruthy();
    close();
    await waitFor(() => expect(screen.queryByRole("listbox")).toBeNull());
    expect(screen.getByTestId("value").textContent).toBe("a");
  });

  it.each([
    [undefined, "—"],
    ["Nothing here", "Nothing here"],
  ])("an empty list shows %j as %j", (emptyText, shown) => {
    render(<Harness list={[]} emptyText={emptyText} />);
    fireEvent.click(face());
    expect(screen.getByRole("listbox").textContent).toBe(shown);
  });
});

describe("SettingsSheet", () => {
  it("without a confirm action shows one Close button that closes", () => {
    let closed = 0;
    render(<SettingsSheet open onClose={() => closed++} title="T" />);
    const buttons = screen.getAllByRole("button");
    expect(buttons.map((b) => b.textContent)).toEqual(["Close"]);
    fireEvent.click(buttons[0]);
    expect(closed).toBe(1);
  });

  it("a destructive confirm is marked red; busy shows saving and ignores presses but keeps focus", () => {
    let confirmed = 0;
    const onConfirm = () => confirmed++;
    const { rerender } = render(<SettingsSheet open onClose={() => {}} title="T" confirmLabel="Delete" onConfirm={onConfirm} destructive />);
    const confirm = screen.getByRole("button", { name: "Delete" });
    expect(confirm.hasAttribute("data-destructive")).toBe(true);
    expect(screen.getByRole("button", { name: "Cancel" })).toBeTruthy();
    confirm.focus();
    fireEvent.click(confirm);
    expect(confirmed).toBe(1);
    rerender(<SettingsSheet open onClose={() => {}} title="T" confirmLabel="Delete" onConfirm={onConfirm} destructive confirmBusy />);
    const busy = screen.getByRole("button", { name: "Saving..." }) as HTMLButtonElement;
    expect(busy).toBe(confirm);
    expect(busy.disabled).toBe(false);
    expect(busy.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(busy);
    expect(confirmed).toBe(1);
    expect(document.activeElement).toBe(busy);
    rerender(<SettingsSheet open onClose={() => {}} title="T" confirmLabel="Delete" onConfirm={onConfirm} destructive confirmDisabled />);
    expect((screen.getByRole("button", { name: "Delete" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("closes on Escape and keeps Tab inside", () => {
    let closed = 0;
    render(
      <>
        <button type="button">behind</button>
        <SettingsSheet open onClose={() => closed++} title="T" confirmLabel="OK" onConfirm={() => {}} />
      </>,
    );
    const dialog = screen.getByRole("dialog");
    expect(dialog.contains(document.activeElement)).toBe(true);
    const [cancel, ok] = screen.getAllByRole("button").filter((b) => dialog.contains(b));
    ok.focus();
    fireEvent.keyDown(ok, { key: "Tab" });
    expect(document.activeElement).toBe(cancel);
    fireEvent.keyDown(cancel, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(ok);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(closed).toBe(1);
  });
});

describe("Modal", () => {
  it("of two open modals, the one on top takes Tab and Escape, then gives them back", async () => {
    const closed: string[] = [];
    const { rerender } = render(
      <>
        <Modal open onClose={() => closed.push("outer")} label="outer">
          <button type="button">o1</button>
          <button type="button">o2</button>
        </Modal>
        <SettingsSheet open onClose={() => closed.push("inner")} title="inner" />
      </>,
    );
    const inner = screen.getByRole("dialog", { name: "inner" });
    expect(inner.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    expect(inner.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(closed).toEqual(["inner"]);
    rerender(
      <>
        <Modal open onClose={() => closed.push("outer")} label="outer">
          <button type="button">o1</button>
          <button type="button">o2</button>
        </Modal>
        <SettingsSheet open={false} onClose={() => closed.push("inner")} title="inner" />
      </>,
    );
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "inner" })).toBeNull());
    const o2 = screen.getByRole("button", { name: "o2" });
    o2.focus();
    fireEvent.keyDown(o2, { key: "Tab" });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "o1" }));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(closed).toEqual(["inner", "outer"]);
  });

  it("keeps the layer's and the card's attributes, and a press on the backdrop closes only when allowed", () => {
    let closed = 0;
    const { rerender } = render(
      <Modal open onClose={() => closed++} label="L" layerAttributes={{ "data-testid": "layer", "data-phase": "run" }} data-testid="card" backdropCloses={false}>
        <p>x</p>
      </Modal>,
    );
    const layer = screen.getByTestId("layer");
    expect(layer.dataset.phase).toBe("run");
    expect(screen.getByTestId("card").getAttribute("role")).toBe("dialog");
    expect(screen.getByRole("dialog", { name: "L" }).getAttribute("aria-modal")).toBe("true");
    fireEvent.mouseDown(layer.querySelector(".varnox-sheet-backdrop")!);
    expect(closed).toBe(0);
    rerender(
      <Modal open onClose={() => closed++} label="L" layerAttributes={{ "data-testid": "layer" }}>
        <p>x</p>
      </Modal>,
    );
    fireEvent.mouseDown(screen.getByTestId("layer").querySelector(".varnox-sheet-backdrop")!);
    expect(closed).toBe(1);
  });
});

describe("RadioList", () => {
  it("marks the chosen row, skips disabled rows with the arrow keys", () => {
    const picked: string[] = [];
    render(
      <RadioList
        value="a"
        onChange={(k) => picked.push(k)}
        options={[
          { key: "a", label: "A" },
          { key: "b", label: "B", disabled: true },
          { key: "c", label: "C", sublabel: "third" },
        ]}
      />,
    );
    expect(screen.getByRole("radio", { name: "A" }).getAttribute("aria-checked")).toBe("true");
    fireEvent.keyDown(screen.getByRole("radio", { name: "A" }), { key: "ArrowDown" });
    fireEvent.click(screen.getByRole("radio", { name: /C/ }));
    expect(picked).toEqual(["c", "c"]);
  });
});
