import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { PageRoot } from "./PageRoot";
import { installTooltips } from "./tooltips";
import "./styles.css";

const root = document.getElementById("root");
if (root) {
  // The address is read once: nothing switches between the two views later.
  const search = window.location.search;
  installTooltips();
  createRoot(root).render(
    <StrictMode>
      <PageRoot search={search} />
    </StrictMode>,
  );
}
