// The "More" menu of one history entry: Retry (for an entry with audio) and Delete.
import { useEffect, useRef, useState, type ReactNode } from "react";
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

export function HistoryEntryMenu({ hasAudio, disabled, onRetry, onDelete }: HistoryEntryMenuProps) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  // Outside presses and Escape close the menu; listened to only while it is open.
  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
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

  const choose = (action: () => void) => () => {
    setOpen(false);
    action();
  };

  return (
    <div ref={box} className="relative">
      <button
        type="button"
        title="More"
        aria-label="More"
        data-testid="entry-menu-button"
        disabled={disabled}
        onClick={() => setOpen((o) => !o)}
        className={ROW_BUTTON}
      >
        <DotsIcon />
      </button>
      {open && (
        <div
          role="menu"
          data-testid="entry-menu"
          className="absolute top-full right-0 z-10 mt-1 min-w-[160px] rounded-[0.5rem] border border-[#e8e0d8] bg-white py-1 text-sm shadow-lg"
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
        </div>
      )}
    </div>
  );
}
