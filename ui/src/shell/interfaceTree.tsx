// The element tree of every window's page, one definition for the client and
// for the markup rendered at build time, so that the two always agree.
import { StrictMode } from "react";
import { InterfaceRoot } from "../InterfaceRoot";

export function interfaceTree(search?: string) {
  return (
    <StrictMode>
      <InterfaceRoot search={search} />
    </StrictMode>
  );
}
