// The main view's one update state: checks through the shell's updater, then download, install
// and restart. Plain state with subscribers so the provider and tests share one implementation.
import { t } from "../shared/i18n";
import { checkUpdate, relaunch, type Update, type UpdateEvent } from "../shared/ipc";
import { errorText } from "./errors";

export type UpdatePhase = "idle" | "checking" | "available" | "up_to_date" | "downloading" | "installed" | "error";

export interface UpdateState {
  phase: UpdatePhase;
  pending: Update | null;
  progress: number;
  errMsg: string | null;
}

export const UP_TO_DATE_MS = 4000;

export interface Updater {
  getState(): UpdateState;
  subscribe(listener: () => void): () => void;
  checkForUpdates(options?: { silent?: boolean }): Promise<Update | null>;
  installAndRestart(): Promise<void>;
  dispose(): void;
}

export function createUpdater(): Updater {
  let state: UpdateState = { phase: "idle", pending: null, progress: 0, errMsg: null };
  const listeners = new Set<() => void>();
  let idleTimer: ReturnType<typeof setTimeout> | null = null;

  const set = (change: Partial<UpdateState>) => {
    state = { ...state, ...change };
    for (const l of [...listeners]) l();
  };

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    async checkForUpdates(options) {
      const silent = options?.silent === true;
      set({ phase: "checking", errMsg: null, progress: 0 });
      try {
        const found = await checkUpdate();
        if (found) {
          set({ pending: found, phase: "available" });
          return found;
        }
        set({ pending: null, phase: silent ? "idle" : "up_to_date" });
        if (!silent) {
          if (idleTimer !== null) clearTimeout(idleTimer);
          idleTimer = setTimeout(() => {
            idleTimer = null;
            if (state.phase === "up_to_date") set({ phase: "idle" });
          }, UP_TO_DATE_MS);
        }
      } catch {
        if (silent) set({ phase: "idle" });
        else set({ errMsg: t("about.check_failed"), phase: "error" });
      }
      return null;
    },
    async installAndRestart() {
      const update = state.pending;
      if (!update) return;
      set({ phase: "downloading", errMsg: null });
      let downloaded = 0;
      let total = 0;
      const onEvent = (event: UpdateEvent) => {
        if (event.event === "Started") {
          total = event.data?.contentLength ?? 0;
        } else if (event.event === "Progress") {
          downloaded += event.data.chunkLength;
          if (total > 0) set({ progress: Math.min(100, Math.round((downloaded / total) * 100)) });
        } else if (event.event === "Finished") {
          set({ progress: 100 });
        }
      };
      try {
        await update.downloadAndInstall(onEvent);
        set({ phase: "installed" });
        await relaunch();
      } catch (e) {
        set({ errMsg: errorText(e), phase: "error" });
      }
    },
    dispose() {
      if (idleTimer !== null) clearTimeout(idleTimer);
      idleTimer = null;
    },
  };
}
