// The history list for a component: loads the first page when it mounts and redraws the
// component on every change. The list lives only as long as the component.
import { useEffect, useState, useSyncExternalStore } from "react";
import { invoke } from "../../shared/ipc";
import { HistoryList } from "./historyList";

export function useHistory() {
  const [list] = useState(() => new HistoryList(invoke));
  const { entries, hasMore, loading } = useSyncExternalStore(list.subscribe, list.snapshot);
  useEffect(() => {
    void list.reload();
  }, [list]);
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
