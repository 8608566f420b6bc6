import { createContext, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { listenUntilStopped } from "../shared/ipc";
import { createUpdater, type Updater, type UpdateState } from "./updater";

type UpdaterContextValue = UpdateState & Pick<Updater, "checkForUpdates" | "installAndRestart">;

const UpdaterContext = createContext<UpdaterContextValue | null>(null);

export function UpdaterProvider({ children }: { children: ReactNode }) {
  const [updater] = useState(createUpdater);
  const state = useSyncExternalStore(updater.subscribe, updater.getState);
  useEffect(() => {
    void updater.checkForUpdates({ silent: true });
    const stop = listenUntilStopped("updater:check", () => void updater.checkForUpdates());
    return stop;
  }, [updater]);
  useEffect(() => () => updater.dispose(), [updater]);
  return (
    <UpdaterContext.Provider
      value={{ ...state, checkForUpdates: updater.checkForUpdates, installAndRestart: updater.installAndRestart }}
    >
      {children}
    </UpdaterContext.Provider>
  );
}

export function useUpdaterContext(): UpdaterContextValue {
  const value = useContext(UpdaterContext);
  if (!value) throw new Error("useUpdaterContext must be used within <UpdaterProvider>");
  return value;
}
