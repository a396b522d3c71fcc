import type { ReactNode } from "react";
import { createPortal } from "react-dom";

/** Draws its content as a direct child of the document body, above the page's layout. */
export function Portal({ children }: { children: ReactNode }) {
  return createPortal(children, document.body);
}
