// The window holds nothing but its page, so Tab past the page's last stop (or Shift+Tab before its
// first) left the focus on nothing for one press: WebKitGTK hands it to the window, which has no
// other place for it, and no ring shows anywhere. The order goes round within the page instead.

const CANDIDATES = "a[href], button, input, select, textarea, [tabindex]";

/** A Tab stop: focusable, enabled and drawn. */
function isStop(el: HTMLElement): boolean {
  return (
    el.tabIndex >= 0 &&
    !el.matches(":disabled") &&
    !el.closest("[inert]") &&
    el.getClientRects().length > 0 &&
    getComputedStyle(el).visibility !== "hidden"
  );
}

/** The page's first or last Tab stop, looked for from that end (a long history has many). */
function endStop(last: boolean): HTMLElement | undefined {
  const all = document.querySelectorAll<HTMLElement>(CANDIDATES);
  for (let i = 0; i < all.length; i++) {
    const el = all[last ? all.length - 1 - i : i];
    if (isStop(el)) return el;
  }
  return undefined;
}

export function keepTabInPage(e: KeyboardEvent): void {
  const tab = e.key === "Tab" || (e.key === "Unidentified" && e.code === "Tab");
  if (!tab || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey) return;
  const from = endStop(!e.shiftKey);
  if (!from || document.activeElement !== from) return;
  e.preventDefault();
  endStop(e.shiftKey)?.focus();
}
