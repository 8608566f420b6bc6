// Which runs of the history list have their rows drawn. A long history would otherwise keep
// every row it ever loaded in the page, with its elements, layout and component state: the
// rows of a run are drawn while the run is near the list's view, and a run farther away keeps
// only its height, so the list scrolls as before and memory follows the view, not the length.
//
// A run also stays drawn while it holds something of the user's (the focus, an open menu, a
// dictionary strip with its word and text), and the runs beside the focus are drawn so that
// Tab and Shift+Tab go on to the next entry rather than past the runs that are not drawn.

/**
 * How far above and below the list's view runs are drawn: a couple of screens, so that a short
 * history is drawn whole and scrolling a few rows never meets a run that is not drawn yet.
 */
const NEAR = "2000px 0px";

/** What makes a run keep its rows although it is far from the view. */
const HELD = "[data-menu-open], [data-testid=dictionary-strip]";

export class DrawnRuns {
  private readonly runs = new Map<string, Element>();
  /** Whether each run was near the view when last told; absent until the observer has seen it. */
  private readonly near = new Map<string, boolean>();
  /** Runs whose rows are not drawn, with the height they had when they were. */
  private readonly hidden = new Map<string, number>();
  private readonly listeners = new Set<() => void>();
  private observer: IntersectionObserver | null = null;
  private list: HTMLElement | null = null;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Whether the rows of run `key` are drawn; a run not seen yet is. */
  drawn = (key: string): boolean => !this.hidden.has(key);

  /** The height that run `key` keeps while its rows are not drawn. */
  height = (key: string): number | undefined => this.hidden.get(key);

  /**
   * Draws run `key` now, for the focus to be handed to one of its rows; once that has the focus
   * the run stays drawn as any run that holds it.
   */
  draw = (key: string): void => {
    if (!this.hidden.delete(key)) return;
    for (const l of [...this.listeners]) l();
  };

  /** The scrolling list the runs are in; null when it goes. */
  attach = (list: HTMLElement | null): void => {
    if (list === this.list) return;
    this.observer?.disconnect();
    if (this.list) {
      this.list.ownerDocument.removeEventListener("focusin", this.onFocus);
      this.list.ownerDocument.removeEventListener("focusout", this.onBlur);
    }
    this.list = list;
    this.observer = null;
    if (!list) return;
    this.observer = new IntersectionObserver(this.onSeen, { root: list, rootMargin: NEAR });
    for (const el of this.runs.values()) this.observer.observe(el);
    list.ownerDocument.addEventListener("focusin", this.onFocus);
    list.ownerDocument.addEventListener("focusout", this.onBlur);
  };

  /** Ref of run `key`'s element. */
  run = (key: string) => (el: Element | null) => {
    const was = this.runs.get(key);
    if (was === el) return;
    if (was) this.observer?.unobserve(was);
    if (!el) {
      this.runs.delete(key);
      this.near.delete(key);
      this.hidden.delete(key);
      return;
    }
    this.runs.set(key, el);
    this.observer?.observe(el);
  };

  private readonly onSeen = (seen: IntersectionObserverEntry[]) => {
    for (const s of seen) {
      const key = this.keyOf(s.target);
      if (key !== undefined) this.near.set(key, s.isIntersecting);
    }
    this.update();
  };

  private readonly onFocus = () => this.update();
  /** Once the focus has gone (or moved on: its focusin comes first), its runs may go too. */
  private readonly onBlur = () => void setTimeout(() => this.update(), 0);

  /**
   * The run that has the focus and the runs before and after it, so Tab finds the next entry.
   * Worked out anew at each change: the focus can stay on Load more while runs come after it.
   */
  private aroundFocus(): Set<string> {
    const around = new Set<string>();
    const list = this.list;
    const focus = list?.ownerDocument.activeElement;
    if (!list || !focus) return around;
    const order = [...list.querySelectorAll("[data-run]")];
    let at = order.findIndex((el) => el.contains(focus));
    if (at < 0) {
      // After the runs (Load more): the last one is beside it; before them (the retention choice): the first.
      const last = order.at(-1);
      at = last && last.compareDocumentPosition(focus) & Node.DOCUMENT_POSITION_FOLLOWING ? order.length : -1;
    }
    for (const el of order.slice(Math.max(0, at - 1), at + 2)) {
      const key = this.keyOf(el);
      if (key !== undefined) around.add(key);
    }
    return around;
  }

  private keyOf(el: Element): string | undefined {
    return el instanceof HTMLElement ? el.dataset.run : undefined;
  }

  private update(): void {
    let changed = false;
    const around = this.aroundFocus();
    for (const [key, el] of this.runs) {
      const wanted = this.near.get(key) !== false || around.has(key) || this.holds(el);
      if (wanted === this.drawn(key)) continue;
      if (wanted) this.hidden.delete(key);
      else this.hidden.set(key, el.getBoundingClientRect().height);
      changed = true;
    }
    if (changed) for (const l of [...this.listeners]) l();
  }

  private holds(el: Element): boolean {
    const focus = el.ownerDocument.activeElement;
    return (focus !== null && el.contains(focus)) || el.querySelector(HELD) !== null;
  }
}
