// The history list for a component: loads the first page when it mounts and redraws the
// component on every change. The list lives only as long as the component; while it is shown it
// follows the stored history: it is read again when the window is shown again, when the tab is
// chosen again and when a dictation has been stored.
import { useContext, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { invoke, listenUntilStopped } from "../../shared/ipc";
import { TabChoices } from "../tabChoices";
import { HistoryList } from "./historyList";

export function useHistory() {
  const [list] = useState(() => new HistoryList(invoke));
  const { entries, hasMore, loading } = useSyncExternalStore(list.subscribe, list.snapshot);
  useEffect(() => {
    void list.reload();
  }, [list]);

  useEffect(() => {
    const onShown = () => document.visibilityState === "visible" && void list.refresh();
    document.addEventListener("visibilitychange", onShown);
    const stopSaved = listenUntilStopped("history:saved", () => void list.refresh());
    return () => {
      document.removeEventListener("visibilitychange", onShown);
      stopSaved();
    };
  }, [list]);

  // The choice that mounted the tab has been read at its mount.
  const choices = useContext(TabChoices);
  const mountedAt = useRef(choices);
  useEffect(() => {
    if (choices !== mountedAt.current) void list.refresh();
  }, [list, choices]);

  return {
    entries,
    hasMore,
    loading,
    loadMore: list.loadMore,
    remove: list.remove,
    patchEntry: list.patchEntry,
    entry: list.entry,
    reload: list.reload,
  };
}
