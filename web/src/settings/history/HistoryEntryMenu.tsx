// The "More" menu of one history entry: Retry (for an entry with audio) and Delete.
import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";
import { t } from "../../shared/i18n";
import { BinIcon, DotsIcon, RetryIcon } from "./icons";

export interface HistoryEntryMenuProps {
  hasAudio: boolean;
  disabled: boolean;
  onRetry: () => void;
  onDelete: () => void;
}

export const ROW_BUTTON =
  "flex h-[1.75rem] w-[1.75rem] items-center justify-center rounded-[0.375rem] text-[#8a7e72] transition-colors hover:bg-[#ece5dd] disabled:opacity-40 disabled:hover:bg-transparent";

function MenuItem({
  testId,
  look,
  onClick,
  children,
}: {
  testId: string;
  look: string;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      role="menuitem"
      tabIndex={-1}
      data-testid={testId}
      onClick={onClick}
      className={`flex w-full items-center gap-2 px-3 py-1.5 text-left outline-none focus-visible:bg-[#f5f0eb] ${look}`}
    >
      {children}
    </button>
  );
}

const MARGIN = 4;

/** The nearest ancestor that scrolls vertically, or null. */
function scrollBox(el: Element): Element | null {
  for (let at = el.parentElement; at; at = at.parentElement) {
    const { overflowY } = getComputedStyle(at);
    if (overflowY === "auto" || overflowY === "scroll") return at;
  }
  return null;
}

/**
 * Where the open menu goes: under its button, aligned to the button's right edge, or above it
 * when the window has no room below; always inside the window. Null when the button has been
 * scrolled out of its list, which closes the menu.
 */
function placeMenu(button: Element, menu: Element): { top: number; left: number } | null {
  const b = button.getBoundingClientRect();
  const m = menu.getBoundingClientRect();
  const box = scrollBox(button)?.getBoundingClientRect();
  if (box && (b.bottom <= box.top || b.top >= box.bottom)) return null;
  const left = Math.max(MARGIN, Math.min(b.right - m.width, window.innerWidth - m.width - MARGIN));
  let top = b.bottom + MARGIN;
  if (top + m.height > window.innerHeight - MARGIN) top = Math.max(MARGIN, b.top - MARGIN - m.height);
  return { top, left };
}

/** Which item takes the focus when the menu opens. */
type Opening = "first" | "last";

/**
 * The button and its menu, used as menus are from the keyboard: opening moves the focus to an item
 * (the first, or the last for the up arrow on the button), the arrow keys, Home and End move it
 * between the items, Enter chooses, Escape closes and gives the focus back to the button, and Tab
 * closes and goes on from the button (the menu hangs at the end of the page, out of the row's tab
 * order).
 */
export function HistoryEntryMenu({ hasAudio, disabled, onRetry, onDelete }: HistoryEntryMenuProps) {
  const [open, setOpen] = useState<Opening | null>(null);
  const [place, setPlace] = useState<{ top: number; left: number } | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);

  const items = () => [...(menu.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? [])];
  /** Closes the menu; a focus inside it goes back to the button rather than to the page. */
  const close = (refocus = false) => {
    const inside = menu.current?.contains(document.activeElement) ?? false;
    setOpen(null);
    if (refocus || inside) button.current?.focus({ preventScroll: true });
  };

  // Outside presses and Escape close the menu; listened to only while it is open. The menu is
  // drawn over the whole page (the list clips what hangs out of it), so it counts as inside.
  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      const target = e.target as Node;
      if (!box.current?.contains(target) && !menu.current?.contains(target)) setOpen(null);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close(true);
    };
    document.addEventListener("mousedown", onPress);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPress);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  // Placed before it is first painted, and again whenever the list scrolls or the window changes.
  useLayoutEffect(() => {
    if (!open) {
      setPlace(null);
      return;
    }
    const update = () => {
      if (!button.current || !menu.current) return;
      const at = placeMenu(button.current, menu.current);
      if (at === null) close();
      else setPlace(at);
    };
    update();
    window.addEventListener("scroll", update, true);
    window.addEventListener("resize", update);
    return () => {
      window.removeEventListener("scroll", update, true);
      window.removeEventListener("resize", update);
    };
  }, [open]);

  // The focus moves in once the menu is placed (a hidden element takes no focus).
  const placed = place !== null;
  useEffect(() => {
    if (!open || !placed) return;
    const all = items();
    all[open === "first" ? 0 : all.length - 1]?.focus({ preventScroll: true });
  }, [open, placed]);

  const onMenuKey = (e: ReactKeyboardEvent) => {
    const all = items();
    const at = all.indexOf(document.activeElement as HTMLElement);
    const focus = (i: number) => all[(i + all.length) % all.length]?.focus({ preventScroll: true });
    if (e.key === "ArrowDown") focus(at + 1);
    else if (e.key === "ArrowUp") focus(at < 0 ? -1 : at - 1);
    else if (e.key === "Home") focus(0);
    else if (e.key === "End") focus(-1);
    else if (e.key === "Escape") close(true);
    else {
      // Tab goes on from the button, where the browser then moves the focus as usual.
      if (e.key === "Tab") close(true);
      return;
    }
    e.preventDefault();
    e.stopPropagation();
  };

  const onButtonKey = (e: ReactKeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    setOpen(e.key === "ArrowDown" ? "first" : "last");
  };

  const choose = (action: () => void) => () => {
    close(true);
    action();
  };

  return (
    <div ref={box} className="relative" data-menu-open={open ? "" : undefined}>
      <button
        ref={button}
        type="button"
        title={t("history.more")}
        aria-label={t("history.more")}
        aria-haspopup="menu"
        aria-expanded={open !== null}
        data-testid="entry-menu-button"
        disabled={disabled}
        onClick={() => (open ? close() : setOpen("first"))}
        onKeyDown={onButtonKey}
        className={ROW_BUTTON}
      >
        <DotsIcon />
      </button>
      {open &&
        createPortal(
          <div
            ref={menu}
            role="menu"
            aria-label={t("history.more")}
            data-testid="entry-menu"
            onKeyDown={onMenuKey}
            style={place ?? { top: 0, left: 0, visibility: "hidden" }}
            className="fixed z-50 min-w-[160px] rounded-[0.5rem] border border-[#e8e0d8] bg-white py-1 text-sm shadow-lg"
          >
            {hasAudio && (
              <MenuItem testId="entry-retry" look="text-[#3d3529] hover:bg-[#f5f0eb]" onClick={choose(onRetry)}>
                <RetryIcon />
                {t("history.retry")}
              </MenuItem>
            )}
            <MenuItem testId="entry-delete" look="text-red-600 hover:bg-red-50" onClick={choose(onDelete)}>
              <BinIcon />
              {t("history.delete")}
            </MenuItem>
          </div>,
          document.body,
        )}
    </div>
  );
}
