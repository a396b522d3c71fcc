import type { ReactNode } from "react";
import { createPortal } from "react-dom";

/** Draws its content as a direct child of the document body, above the page's layout. */
export function Portal({ children }: { children: ReactNode }) {
  // The first frame rendered at build time has no document body to draw
  // into; a portal adds nothing to its parent's markup, so hydration matches.
  if (import.meta.env.SSR) return null;
  return createPortal(children, document.body);
}
