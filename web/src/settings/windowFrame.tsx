// The frameless window's own controls: drag regions and the window buttons. Every close only
// hides the window; the program goes on in the tray. Failures of window operations are ignored.
import type { MouseEvent } from "react";
import { t, useLanguageListener } from "../shared/i18n";
import { windowOps } from "../shared/ipc";

const ignore = () => {};

export function startDrag(e: MouseEvent): void {
  if (e.button !== 0) return;
  if ((e.target as Element).closest?.("button, a, input, select")) return;
  void windowOps().startDragging().catch(ignore);
}

export const minimizeWindow = () => void windowOps().minimize().catch(ignore);
export const hideWindow = () => void windowOps().hide().catch(ignore);

export async function toggleMaximize(): Promise<void> {
  const ops = windowOps();
  const maximized = await ops.isMaximized().then(
    (m) => m === true,
    () => false,
  );
  await (maximized ? ops.unmaximize() : ops.maximize()).catch(ignore);
}

/** Three 44 × 32 buttons in the top bar, for platforms other than Mac. */
export function WindowControls() {
  // Outside the sidebar and the tabs, which draw themselves again when the language changes.
  useLanguageListener();
  // In the window's corner the frame would clip a ring drawn outside the button: it is drawn inside.
  const base =
    "flex h-[32px] w-[44px] items-center justify-center text-[#5a5044] transition-colors focus-visible:outline-2 focus-visible:-outline-offset-2 focus-visible:outline-[#3584e4]";
  return (
    <div className="flex">
      <button
        type="button"
        aria-label={t("common.minimize")}
        onClick={minimizeWindow}
        className={`${base} hover:bg-[#ece5dd]`}
      >
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
          <path d="M0 5h10" stroke="currentColor" />
        </svg>
      </button>
      <button
        type="button"
        aria-label={t("common.maximize")}
        onClick={() => void toggleMaximize()}
        className={`${base} hover:bg-[#ece5dd]`}
      >
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
          <rect x="0.5" y="0.5" width="9" height="9" fill="none" stroke="currentColor" />
        </svg>
      </button>
      <button
        type="button"
        aria-label={t("common.close")}
        onClick={hideWindow}
        className={`${base} hover:bg-[#e81123] hover:text-white`}
      >
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
          <path d="M0 0l10 10M10 0L0 10" stroke="currentColor" />
        </svg>
      </button>
    </div>
  );
}

/** The Mac's three circles in the sidebar header; glyphs show while the pointer is over them. */
export function MacWindowButtons() {
  const dot = "flex h-[12px] w-[12px] items-center justify-center rounded-full text-[8px] leading-none text-black/60";
  const glyph = "opacity-0 group-hover:opacity-100";
  return (
    <div className="group mb-3 flex gap-2">
      <button type="button" aria-label={t("common.close")} onClick={hideWindow} className={`${dot} bg-[#ff5f57]`}>
        <span className={glyph}>×</span>
      </button>
      <button
        type="button"
        aria-label={t("common.minimize")}
        onClick={minimizeWindow}
        className={`${dot} bg-[#febc2e]`}
      >
        <span className={glyph}>−</span>
      </button>
      <button
        type="button"
        aria-label={t("common.zoom")}
        onClick={() => void toggleMaximize()}
        className={`${dot} bg-[#28c840]`}
      >
        <span className={glyph}>+</span>
      </button>
    </div>
  );
}
