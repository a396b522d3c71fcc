import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./scaffold/App";
import "./index.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
