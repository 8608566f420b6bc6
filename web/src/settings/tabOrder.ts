// The window holds nothing but its page, so Tab past the page's last stop (or Shift+Tab before its
// first) left the focus on nothing for one press: WebKitGTK hands it to the window, which has no
// other place for it, and no ring shows anywhere. The order goes round within the page instead.

const CANDIDATES = "a[href], button, input, select, textarea, [tabindex]";

/** The page's Tab stops in document order: focusable, enabled and drawn. */
function tabStops(): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>(CANDIDATES)].filter(
    (el) =>
      el.tabIndex >= 0 &&
      !el.matches(":disabled") &&
      !el.closest("[inert]") &&
      el.getClientRects().length > 0 &&
      getComputedStyle(el).visibility !== "hidden",
  );
}

export function keepTabInPage(e: KeyboardEvent): void {
  const tab = e.key === "Tab" || (e.key === "Unidentified" && e.code === "Tab");
  if (!tab || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey) return;
  const stops = tabStops();
  const active = document.activeElement;
  const [from, to] = e.shiftKey ? [stops[0], stops.at(-1)] : [stops.at(-1), stops[0]];
  if (!to || active !== from) return;
  e.preventDefault();
  to.focus();
}
