// Layout checks on a page at its window's real size, by measuring elements (not pixels): what
// spills out of its container sideways, and main controls outside the window.
import type { Page } from "playwright-core";

export interface LayoutOptions {
  /** Controls that must lie wholly inside the window, without scrolling. */
  inView?: string;
  /** Controls that must lie inside the window's width (they may sit further down a scroll box). */
  inWidth?: string;
}

/**
 * One line per fault, empty when the layout holds:
 * - an element whose content is wider than it, unless it cuts text on purpose (an ellipsis, a
 *   line clamp), is a text field or a list box, or is clipped away for screen readers only;
 * - an element sticking out of its parent sideways (a positioned one: out of the window);
 * - a control of `inView` not wholly in the window, or of `inWidth` past its left or right edge.
 */
export function layoutFaults(page: Page, options: LayoutOptions = {}): Promise<string[]> {
  return page.evaluate(({ inView, inWidth }) => {
    const faults: string[] = [];
    const width = document.documentElement.clientWidth;
    const height = window.innerHeight;
    const name = (el: Element) => {
      const id = el.getAttribute("data-testid");
      const text = (el.textContent ?? "").trim().replace(/\s+/g, " ").slice(0, 50);
      return `${el.tagName.toLowerCase()}${id ? `[${id}]` : ""} "${text}"`;
    };
    const shown = (el: Element) => {
      const s = getComputedStyle(el);
      return s.display !== "none" && s.visibility !== "hidden" && el.getClientRects().length > 0;
    };
    // Text kept for screen readers in a one-pixel box that shows nothing of it.
    const forReadersOnly = (s: CSSStyleDeclaration) => s.clipPath === "inset(50%)";
    const cutsText = (s: CSSStyleDeclaration) =>
      s.textOverflow === "ellipsis" || (s.webkitLineClamp !== "" && s.webkitLineClamp !== "none");
    for (const el of document.body.querySelectorAll("*")) {
      if (el.closest("svg") && el.tagName.toLowerCase() !== "svg") continue;
      if (["SCRIPT", "STYLE", "OPTION", "BR", "TEMPLATE"].includes(el.tagName)) continue;
      if (!shown(el)) continue;
      const s = getComputedStyle(el);
      if (forReadersOnly(s)) continue;
      const r = el.getBoundingClientRect();
      const field = ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName);
      if (s.display !== "inline" && !field && !cutsText(s) && el.scrollWidth > el.clientWidth + 1) {
        faults.push(`${name(el)}: content ${el.scrollWidth} px wide in ${el.clientWidth} px`);
      }
      const parent = el.parentElement;
      if (!parent || parent === document.documentElement) continue;
      if (s.position === "fixed" || s.position === "absolute") {
        if (r.left < -1 || r.right > width + 1) faults.push(`${name(el)}: x ${r.left}–${r.right} outside the window`);
        continue;
      }
      if (cutsText(getComputedStyle(parent))) continue;
      const p = parent.getBoundingClientRect();
      if (r.width > 0 && (r.left < p.left - 1 || r.right > p.right + 1)) {
        faults.push(`${name(el)}: x ${r.left}–${r.right} outside its container's ${p.left}–${p.right}`);
      }
    }
    for (const el of inView ? document.querySelectorAll(inView) : []) {
      const r = el.getBoundingClientRect();
      if (r.left < 0 || r.top < 0 || r.right > width || r.bottom > height) {
        faults.push(`${name(el)}: at ${r.left},${r.top}–${r.right},${r.bottom}, not wholly in the window`);
      }
    }
    for (const el of inWidth ? document.querySelectorAll(inWidth) : []) {
      if (!shown(el)) continue;
      const r = el.getBoundingClientRect();
      if (r.left < 0 || r.right > width) faults.push(`${name(el)}: x ${r.left}–${r.right} past the window's width`);
    }
    return faults;
  }, options);
}
