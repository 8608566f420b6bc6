import { useEffect, useState, useSyncExternalStore } from "react";
import { invoke, listenUntilStopped } from "../shared/ipc";
import { emptyLevels, pushLevel } from "./controls";
import { Recorder } from "./machine";
import { playTone } from "./tones";

/** The dictation state machine, with the page's listeners registered while the view is mounted. */
export function useRecorder() {
  const [recorder] = useState(
    () =>
      new Recorder({
        invoke,
        playTone,
        now: () => Date.now(),
        log: console,
      }),
  );
  const snap = useSyncExternalStore(recorder.subscribe, recorder.snapshot);
  useEffect(() => recorder.attach(listenUntilStopped), [recorder]);
  return { ...snap, recorder };
}

/** The 20 newest levels, oldest first; listens to `audio:level` only while active. */
export function useAudioLevels(active: boolean): number[] {
  const [levels, setLevels] = useState(emptyLevels);
  useEffect(() => {
    if (!active) return;
    const stop = listenUntilStopped<number>("audio:level", (v) =>
      setLevels((old) => pushLevel(old, typeof v === "number" ? v : 0)),
    );
    return () => {
      stop();
      setLevels(emptyLevels());
    };
  }, [active]);
  return levels;
}
