// The "More" menu of one history entry: Retry (for an entry with audio) and Delete.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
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
      data-testid={testId}
      onClick={onClick}
      className={`flex w-full items-center gap-2 px-3 py-1.5 text-left ${look}`}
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

export function HistoryEntryMenu({ hasAudio, disabled, onRetry, onDelete }: HistoryEntryMenuProps) {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<{ top: number; left: number } | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);

  // Outside presses and Escape close the menu; listened to only while it is open. The menu is
  // drawn over the whole page (the list clips what hangs out of it), so it counts as inside.
  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      const target = e.target as Node;
      if (!box.current?.contains(target) && !menu.current?.contains(target)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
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
      if (at === null) setOpen(false);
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

  const choose = (action: () => void) => () => {
    setOpen(false);
    action();
  };

  return (
    <div ref={box} className="relative" data-menu-open={open ? "" : undefined}>
      <button
        ref={button}
        type="button"
        title="More"
        aria-label="More"
        aria-haspopup="menu"
        aria-expanded={open}
        data-testid="entry-menu-button"
        disabled={disabled}
        onClick={() => setOpen((o) => !o)}
        className={ROW_BUTTON}
      >
        <DotsIcon />
      </button>
      {open &&
        createPortal(
          <div
            ref={menu}
            role="menu"
            data-testid="entry-menu"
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
