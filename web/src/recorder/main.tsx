import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../shared/styles.css";
import { invoke } from "../shared/ipc";
import { RecorderApp } from "./RecorderApp";

// Nothing behind the overlay's own drawing, and no context menu anywhere on it.
document.documentElement.style.background = "transparent";
document.body.style.background = "transparent";
document.addEventListener("contextmenu", (e) => e.preventDefault());
// The shortcut flag starts clear whenever this page loads, so the next press starts a dictation.
invoke("reset_hotkey_state").catch(() => {});

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <RecorderApp />
  </StrictMode>,
);
