// The history tab: how long dictations are kept, and the stored dictations newest first under
// their day headings, 30 at a time.
import { memo, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { invoke, saveDialog } from "../../shared/ipc";
import { interfaceLocale, t, useInterfaceLanguage } from "../../shared/i18n";
import { addReplacement } from "../api";
import { HistoryEntryRow, type RowHandlers } from "./HistoryEntryRow";
import { HistoryTabActions } from "./historyActions";
import { groupByDay, HISTORY_PAGE_SIZE, RETENTION_CHOICES, type HistoryEntry, type Retention } from "./historyModel";
import { DrawnRuns } from "./drawnRuns";
import { CapsHeading } from "../CapsHeading";
import { DocumentIcon, LockIcon, ShieldIcon } from "./icons";
import { useHistory } from "./useHistory";

function CardRow(p: { icon: ReactNode; title: string; line: string; divided?: boolean; children?: ReactNode }) {
  return (
    <div className={`flex items-center gap-3 p-4 ${p.divided ? "border-t border-[#e8e0d8]" : ""}`}>
      {p.icon}
      <div className="min-w-0 flex-1">
        <div className="font-semibold text-[#5a5044]">{p.title}</div>
        <div className="text-xs text-[#8a7e72]">{p.line}</div>
      </div>
      {p.children}
    </div>
  );
}

/** A day's rows in runs of one page each, so a new page is a new run and the others stay as drawn. */
function chunks(rows: HistoryEntry[]): HistoryEntry[][] {
  const runs: HistoryEntry[][] = [];
  for (let at = 0; at < rows.length; at += HISTORY_PAGE_SIZE) runs.push(rows.slice(at, at + HISTORY_PAGE_SIZE));
  return runs;
}

interface RowChunkProps {
  /** Names the run among the list's runs while it stands at this place. */
  runKey: string;
  runs: DrawnRuns;
  rows: HistoryEntry[];
  /** Whether the day's box goes on above or below this run (no rounding, a divider above). */
  continues: boolean;
  continued: boolean;
  copiedId: number | null;
  retryingId: number | null;
  handlers: RowHandlers;
  language: string;
}

const ROW = "[data-testid=history-entry]";

/** The drawn rows of the list, in the order shown. */
const drawnRows = (list: HTMLElement | null) => [...(list?.querySelectorAll<HTMLElement>(ROW) ?? [])];

/** Whether the focus was dropped, or is still in `from`, which is going: the list then hands it on. */
function focusLost(from: Element | null): boolean {
  const active = document.activeElement;
  return !active || active === document.body || (from !== null && from.contains(active));
}

/** The rows to hand the focus to, the first still listed; `orElse` when none is. */
interface FocusNext {
  ids: number[];
  orElse?: () => HTMLElement | null;
  /** Its run was drawn for it already. */
  drawn?: boolean;
}

/** The mark when it is on one of these rows, else null, so a run redraws only for its own marks. */
const markIn = (rows: HistoryEntry[], id: number | null) => (rows.some((e) => e.id === id) ? id : null);

/**
 * One run of rows. It is drawn again only when its rows or its own marks change, and the browser
 * skips laying out and painting runs that are out of view, so loading the twentieth page costs
 * what loading the first did. Far from the view it keeps only its height (DrawnRuns).
 */
const RowChunk = memo(
  function RowChunk({
    runKey,
    runs,
    rows,
    continues,
    continued,
    copiedId,
    retryingId,
    handlers,
    language,
  }: RowChunkProps) {
    const drawn = useSyncExternalStore(runs.subscribe, () => runs.drawn(runKey));
    const ref = useMemo(() => runs.run(runKey), [runs, runKey]);
    return (
      <ul
        ref={ref}
        data-run={runKey}
        style={drawn ? undefined : { height: runs.height(runKey) }}
        className={`divide-y divide-[#f0e8de] bg-white [contain-intrinsic-size:auto_1600px] [content-visibility:auto] ${
          continues ? "border-t border-[#f0e8de]" : "rounded-t-[0.75rem]"
        } ${continued ? "" : "rounded-b-[0.75rem]"}`}
      >
        {drawn &&
          rows.map((entry) => (
            <HistoryEntryRow
              key={entry.id}
              entry={entry}
              copied={copiedId === entry.id}
              retrying={retryingId === entry.id}
              handlers={handlers}
              language={language}
            />
          ))}
      </ul>
    );
  },
  ({ rows: a, ...restA }, { rows: b, ...restB }) =>
    a.length === b.length &&
    a.every((e, i) => e === b[i]) &&
    (Object.keys(restA) as (keyof typeof restA)[]).every((k) => restA[k] === restB[k]),
);

export function HistoryTab() {
  const { currentLang } = useInterfaceLanguage();
  const history = useHistory();
  const [runs] = useState(() => new DrawnRuns());
  const [actions] = useState(
    () =>
      new HistoryTabActions({
        invoke,
        writeClipboard: (text) => navigator.clipboard.writeText(text),
        saveDialog,
        addReplacement,
        patchEntry: history.patchEntry,
        entry: history.entry,
        logError: (text, error) => console.error(text, error),
      }),
  );
  const marks = useSyncExternalStore(actions.subscribe, actions.snapshot);
  const { remove, loadMore } = history;

  // A keyboard user's focus must not drop to the page when the element that has it goes (a
  // deleted row) or is disabled (Load more while it loads): the next Tab would start over at
  // the sidebar. Where it goes is found once the list has drawn the change.
  const listEl = useRef<HTMLElement | null>(null);
  const attachList = useCallback(
    (el: HTMLElement | null) => {
      listEl.current = el;
      runs.attach(el);
    },
    [runs],
  );
  // The rows' runs as last drawn, so a row far from the view can be drawn to take the focus.
  const runOf = useRef(new Map<number, string>());
  const [focusNext, setFocusNext] = useState<FocusNext | null>(null);
  useEffect(() => {
    if (!focusNext) return;
    const id = focusNext.ids.find((i) => runOf.current.has(i));
    const row = id === undefined ? null : rowOf(id);
    if (id !== undefined && !row && !focusNext.drawn) {
      // Its run keeps only its height: drawn now, the row takes the focus once it is.
      runs.draw(runOf.current.get(id)!);
      setFocusNext({ ...focusNext, ids: [id], drawn: true });
      return;
    }
    (row ?? focusNext.orElse?.())?.focus();
  }, [focusNext]);
  const loadMoreButton = () => listEl.current?.querySelector<HTMLElement>("[data-testid=load-more]") ?? null;
  const rowOf = (id: number) => listEl.current?.querySelector<HTMLElement>(`${ROW}[data-entry-id="${id}"]`) ?? null;

  /** After Load more: its first new entry, else Load more again, else the last entry. */
  const loadMoreFrom = async (button: HTMLButtonElement) => {
    const hadFocus = button.contains(document.activeElement);
    const added = await loadMore();
    if (!hadFocus || !focusLost(button)) return;
    setFocusNext({
      ids: added?.length ? [added[0].id] : [],
      orElse: () => loadMoreButton() ?? drawnRows(listEl.current).at(-1) ?? null,
    });
  };

  const handlers = useMemo<RowHandlers>(() => {
    /** After a deletion: the entry after it, or the one before when it was the last. */
    const deleteEntry = async (entry: HistoryEntry) => {
      const row = rowOf(entry.id);
      const order = drawnRows(listEl.current).map((el) => Number(el.dataset.entryId));
      if (!(await remove(entry.id)) || !focusLost(row)) return;
      const at = order.indexOf(entry.id);
      setFocusNext({
        ids: at < 0 ? [] : [...order.slice(at + 1), ...order.slice(0, at).reverse()],
        orElse: loadMoreButton,
      });
    };
    return {
      onCopy: (entry) => void actions.copy(entry),
      onRetry: (entry) => void actions.retry(entry),
      onDownload: (entry) => void actions.download(entry),
      onDelete: (entry) => void deleteEntry(entry),
      onAddToDictionary: (entry, word, replacement) => actions.addToDictionary(entry, word, replacement),
    };
  }, [actions, remove]);
  useEffect(() => {
    void actions.loadRetention();
  }, [actions]);

  runOf.current = new Map();
  const groups = groupByDay(
    history.entries,
    { now: new Date(), locale: interfaceLocale() },
    {
      today: t("history.today"),
      yesterday: t("history.yesterday"),
      unknown: t("history.unknown_date"),
    },
  );

  return (
    <div className="mx-auto flex h-full w-full max-w-[42rem] flex-col px-8 pt-2 pb-8" data-testid="history-tab">
      <h2 className="mb-4 text-2xl font-bold text-[#3d3529]">{t("history.title")}</h2>

      <div className="mb-4 rounded-[0.75rem] border border-[#e8e0d8] bg-[#f9f5f0] text-sm">
        <CardRow icon={<LockIcon />} title={t("history.keep_history")} line={t("history.keep_history.desc")}>
          <select
            data-testid="retention"
            value={marks.retention}
            onChange={(e) => void actions.chooseRetention(e.target.value as Retention)}
            className="rounded-[0.5rem] border border-[#e0d8ce] bg-white px-2 py-1 text-sm text-[#3d3529]"
          >
            {RETENTION_CHOICES.map((value) => (
              <option key={value} value={value}>
                {t(`history.retention_${value}`)}
              </option>
            ))}
          </select>
        </CardRow>
        <CardRow icon={<ShieldIcon />} title={t("history.privacy_title")} line={t("history.privacy_desc")} divided />
      </div>

      <div
        ref={attachList}
        className="relative min-h-0 flex-1 overflow-y-auto overscroll-contain"
        data-testid="history-list"
      >
        {history.entries.length === 0 && !history.loading ? (
          <div className="flex flex-col items-center justify-center gap-2 py-12 text-[#b0a595]">
            <DocumentIcon />
            <p className="text-sm" data-testid="history-empty">
              {t("history.empty")}
            </p>
          </div>
        ) : (
          groups.map((group) => (
            <section key={group.key} className="mb-4" data-testid="day-group">
              <CapsHeading level="h3" className="mb-2 text-xs font-bold tracking-widest text-[#a09080]">
                {group.label}
              </CapsHeading>
              {chunks(group.entries).map((rows, at, all) => {
                const runKey = `${group.key}/${at}`;
                for (const e of rows) runOf.current.set(e.id, runKey);
                return (
                  <RowChunk
                    key={at}
                    runKey={runKey}
                    runs={runs}
                    rows={rows}
                    continues={at > 0}
                    continued={at < all.length - 1}
                    copiedId={markIn(rows, marks.copiedId)}
                    retryingId={markIn(rows, marks.retryingId)}
                    handlers={handlers}
                    language={currentLang}
                  />
                );
              })}
            </section>
          ))
        )}
        {history.hasMore && (
          <button
            type="button"
            data-testid="load-more"
            disabled={history.loading}
            onClick={(e) => void loadMoreFrom(e.currentTarget)}
            className="w-full rounded-[0.75rem] border border-[#e8e0d8] py-2 text-sm text-[#5a5044] transition-colors hover:bg-[#ece5dd] disabled:opacity-60"
          >
            {history.loading ? "…" : t("history.load_more") || "Load more"}
          </button>
        )}
      </div>
    </div>
  );
}
