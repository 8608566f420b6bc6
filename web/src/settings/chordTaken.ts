// A chord pressed in a capture that the X server gave to another program (its key grab, or the
// desktop's own binding): the page never hears it, and the core tells of it.
import { t } from "../shared/i18n";
import { listenUntilStopped } from "../shared/ipc";
import { keyCapLabel, shortcutPieces, type ShortcutRule } from "./shortcut";

/** The payload of "shortcut:taken": the modifiers held and the key's name, as the core names it. */
export interface TakenChord {
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  super: boolean;
  altgr: boolean;
  key: string;
}

/** Calls `onTaken` with each taken chord, named by `rule`, until the function returned is called. */
export function listenForTakenChords(rule: ShortcutRule, onTaken: (accelerator: string) => void): () => void {
  return listenUntilStopped<TakenChord>("shortcut:taken", (chord) => {
    if (typeof chord?.key !== "string" || chord.key === "") return;
    const held = {
      ctrlKey: !!chord.ctrl,
      metaKey: !!chord.super,
      altKey: !!chord.alt,
      altGrKey: !!chord.altgr,
      shiftKey: !!chord.shift,
    };
    onTaken([...rule(held), chord.key].join("+"));
  });
}

/** What the field says of a taken chord, by the chord's key caps. */
export function takenWords(accelerator: string, mac: boolean): string {
  const caps = shortcutPieces(accelerator)
    .map((piece) => keyCapLabel(piece, mac))
    .join("+");
  return t("keyboard.chord_taken").replace("{shortcut}", caps);
}
