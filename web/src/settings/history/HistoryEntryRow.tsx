// One history entry: its time, its shown text and the actions, with the add-to-dictionary
// strip under it while a word of the text is selected.
import { memo, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { interfaceLocale, t } from "../../shared/i18n";
import { HistoryEntryMenu, ROW_BUTTON } from "./HistoryEntryMenu";
import { awaitsTranscription, entryTime, hasAudio, selectedWord, shownText, type HistoryEntry } from "./historyModel";
import { CheckIcon, CopyIcon, DownloadIcon, RetryIcon } from "./icons";

/**
 * What a row can do with its entry. One object for the whole list, made once, so a row whose
 * entry and marks did not change is not drawn again when other rows come or go.
 */
export interface RowHandlers {
  onCopy: (entry: HistoryEntry) => void;
  onRetry: (entry: HistoryEntry) => void;
  onDownload: (entry: HistoryEntry) => void;
  onDelete: (entry: HistoryEntry) => void;
  /** Rejects when the rule was not added; the strip then stays open. */
  onAddToDictionary: (entry: HistoryEntry, word: string, replacement: string) => Promise<void>;
}

export interface HistoryEntryRowProps {
  entry: HistoryEntry;
  copied: boolean;
  retrying: boolean;
  handlers: RowHandlers;
  /** The interface language the row's texts are drawn in; a change draws it again. */
  language: string;
}

/** A square action button of a row; its label is its tooltip and its name. */
function RowButton(p: { testId: string; label: string; disabled: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      data-testid={p.testId}
      title={p.label}
      aria-label={p.label}
      disabled={p.disabled}
      onClick={p.onClick}
      className={ROW_BUTTON}
    >
      {p.children}
    </button>
  );
}

export const HistoryEntryRow = memo(function HistoryEntryRow({
  entry,
  copied,
  retrying,
  handlers,
}: HistoryEntryRowProps) {
  const text = shownText(entry);
  const audio = hasAudio(entry);
  // Nothing to copy or pick words from yet; the row offers the retry in the copy button's place.
  const failed = awaitsTranscription(entry);
  const [word, setWord] = useState("");
  const [replacement, setReplacement] = useState("");
  const [adding, setAdding] = useState(false);
  // Checked before the state above has redrawn, so a fast second Enter sends nothing.
  const inFlight = useRef(false);

  const pickSelection = () => {
    const picked = selectedWord(window.getSelection()?.toString() ?? "", text);
    if (picked === null) return;
    setWord(picked);
    setReplacement("");
  };

  const add = async () => {
    const to = replacement.trim();
    if (word === "" || to === "" || inFlight.current) return;
    inFlight.current = true;
    setAdding(true);
    try {
      await handlers.onAddToDictionary(entry, word, to);
      setWord("");
      setReplacement("");
    } catch {
      // the strip keeps the word and the typed replacement
    } finally {
      inFlight.current = false;
      setAdding(false);
    }
  };

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void add();
    } else if (e.key === "Escape") {
      setWord("");
    }
  };

  // The row's buttons are disabled while its retry runs, and a browser drops the focus of a
  // disabled element to the page (at once, or at its next frame), where the next Tab would start
  // over. The row holds the focus meanwhile and gives it back once the buttons are enabled again.
  const rowRef = useRef<HTMLLIElement>(null);
  const focusAfterRetry = useRef<HTMLElement | null>(null);
  const retry = () => {
    const row = rowRef.current;
    const active = document.activeElement;
    if (row && active instanceof HTMLElement && active !== row && row.contains(active)) {
      focusAfterRetry.current = active;
      row.focus({ preventScroll: true });
    }
    handlers.onRetry(entry);
  };
  useLayoutEffect(() => {
    if (retrying) return;
    const back = focusAfterRetry.current;
    focusAfterRetry.current = null;
    if (back?.isConnected && document.activeElement === rowRef.current) back.focus({ preventScroll: true });
  }, [retrying]);

  const time = entryTime(entry.created_at, { locale: interfaceLocale() });
  const shown = retrying ? t("history.retrying") : failed ? t("history.transcription_failed") : text;

  // The row is named by what it shows: a run the browser skips while out of view lays out no
  // text, and a name taken from the text would then be empty. It takes the focus when the list
  // hands it on (after Load more, or a deletion), so Tab goes on from it.
  return (
    <li
      ref={rowRef}
      data-testid="history-entry"
      data-entry-id={entry.id}
      tabIndex={-1}
      aria-label={[time, shown].filter(Boolean).join(" ")}
      className="group transition-colors outline-none hover:bg-[#fbf7f2] focus-visible:bg-[#fbf7f2] focus-visible:shadow-[inset_0_0_0_2px_#c4b8a8]"
    >
      <div className="flex items-start gap-3 px-4 py-3">
        <span className="w-[3.5rem] shrink-0 pt-0.5 text-[11px] text-[#a09080] tabular-nums" data-testid="entry-time">
          {time}
        </span>
        {retrying ? (
          <p className="min-w-0 flex-1 text-sm text-[#a09080] italic" data-testid="entry-text">
            {shown}
          </p>
        ) : failed ? (
          <p className="min-w-0 flex-1 text-sm text-[#a09080] italic" data-testid="entry-text" data-failed="">
            {shown}
          </p>
        ) : (
          <p
            data-testid="entry-text"
            onMouseUp={pickSelection}
            className="line-clamp-2 min-w-0 flex-1 text-sm whitespace-pre-wrap text-[#3d3529] [overflow-wrap:anywhere]"
          >
            {text}
          </p>
        )}
        <div className="flex shrink-0 items-center gap-1 opacity-0 transition-opacity group-hover:opacity-100 group-focus-visible:opacity-100 focus-within:opacity-100 has-[[data-menu-open]]:opacity-100">
          {failed ? (
            <RowButton testId="entry-retry-now" label={t("history.retry")} disabled={retrying} onClick={retry}>
              <RetryIcon />
            </RowButton>
          ) : (
            <RowButton
              testId="entry-copy"
              label={copied ? t("history.copied") : t("history.copy")}
              disabled={retrying}
              onClick={() => handlers.onCopy(entry)}
            >
              {copied ? (
                <span className="text-green-600">
                  <CheckIcon />
                </span>
              ) : (
                <CopyIcon />
              )}
            </RowButton>
          )}
          {audio && (
            <RowButton
              testId="entry-download"
              label={t("history.download_audio")}
              disabled={retrying}
              onClick={() => handlers.onDownload(entry)}
            >
              <DownloadIcon />
            </RowButton>
          )}
          <HistoryEntryMenu
            hasAudio={audio}
            disabled={retrying}
            onRetry={retry}
            onDelete={() => handlers.onDelete(entry)}
          />
        </div>
      </div>
      {word !== "" && (
        <div
          data-testid="dictionary-strip"
          className="flex items-center gap-2 pr-4 pb-3 pl-[72px] text-xs text-[#8a7e72]"
        >
          <span>
            把 "<b className="text-[#3d3529]">{word}</b>" 换成
          </span>
          <input
            autoFocus
            data-testid="dictionary-input"
            value={replacement}
            placeholder="正确的词"
            onChange={(e) => setReplacement(e.target.value)}
            onKeyDown={onKey}
            className="w-[7rem] rounded-[0.375rem] border border-[#e0d8ce] bg-white px-2 py-0.5 text-xs text-[#3d3529] outline-none placeholder:text-[#c4b8a8]"
          />
          <button
            type="button"
            data-testid="dictionary-add"
            disabled={adding || replacement.trim() === ""}
            onClick={() => void add()}
            className="rounded-[0.375rem] bg-[#3d3529] px-2 py-0.5 text-white transition-colors hover:bg-[#5a5044] disabled:opacity-40"
          >
            加入词典
          </button>
          <button
            type="button"
            data-testid="dictionary-cancel"
            onClick={() => setWord("")}
            className="rounded-[0.375rem] px-2 py-0.5 transition-colors hover:bg-[#ece5dd]"
          >
            取消
          </button>
        </div>
      )}
    </li>
  );
});
