// The history tab: how long dictations are kept, and the stored dictations newest first under
// their day headings, 30 at a time.
import { memo, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from "react";
import { invoke, saveDialog } from "../../shared/ipc";
import { t, useInterfaceLanguage } from "../../shared/i18n";
import { addReplacement } from "../api";
import { HistoryEntryRow, type RowHandlers } from "./HistoryEntryRow";
import { HistoryTabActions } from "./historyActions";
import { groupByDay, HISTORY_PAGE_SIZE, RETENTION_CHOICES, type HistoryEntry, type Retention } from "./historyModel";
import { DrawnRuns } from "./drawnRuns";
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
  const { remove } = history;
  const handlers = useMemo<RowHandlers>(
    () => ({
      onCopy: (entry) => void actions.copy(entry),
      onRetry: (entry) => void actions.retry(entry),
      onDownload: (entry) => void actions.download(entry),
      onDelete: (entry) => void remove(entry.id),
      onAddToDictionary: (entry, word, replacement) => actions.addToDictionary(entry, word, replacement),
    }),
    [actions, remove],
  );
  useEffect(() => {
    void actions.loadRetention();
  }, [actions]);

  const groups = groupByDay(
    history.entries,
    { now: new Date() },
    {
      today: t("history.today"),
      yesterday: t("history.yesterday"),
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

      <div ref={runs.attach} className="min-h-0 flex-1 overflow-y-auto" data-testid="history-list">
        {history.entries.length === 0 && !history.loading ? (
          <div className="flex flex-col items-center justify-center gap-2 py-12 text-[#b0a595]">
            <DocumentIcon />
            <p className="text-sm" data-testid="history-empty">
              {t("history.empty")}
            </p>
          </div>
        ) : (
          groups.map((group) => (
            <section key={group.label} className="mb-4" data-testid="day-group">
              <h3 className="mb-2 text-xs font-bold tracking-widest text-[#a09080] uppercase">{group.label}</h3>
              {chunks(group.entries).map((rows, at, all) => (
                <RowChunk
                  key={at}
                  runKey={`${group.label}/${at}`}
                  runs={runs}
                  rows={rows}
                  continues={at > 0}
                  continued={at < all.length - 1}
                  copiedId={markIn(rows, marks.copiedId)}
                  retryingId={markIn(rows, marks.retryingId)}
                  handlers={handlers}
                  language={currentLang}
                />
              ))}
            </section>
          ))
        )}
        {history.hasMore && (
          <button
            type="button"
            data-testid="load-more"
            disabled={history.loading}
            onClick={() => void history.loadMore()}
            className="w-full rounded-[0.75rem] border border-[#e8e0d8] py-2 text-sm text-[#5a5044] transition-colors hover:bg-[#ece5dd] disabled:opacity-60"
          >
            {history.loading ? "…" : t("history.load_more") || "Load more"}
          </button>
        )}
      </div>
    </div>
  );
}
