import { t } from "../shared/i18n";
import { useIsMac } from "./platform";
import { cutShort, keyCapLabel, shortcutPieces } from "./shortcut";

// A stored value can be anything, of any length: a key cap shows this much of it, and the caps
// that do not fit are hidden behind the clear button, which stays in the field.
const KEY_CAP_CHARS = 16;

export function ShortcutCapture({
  hotkey,
  recording,
  disabled,
  recordingLabel,
  emptyLabel,
  onClick,
  onClear,
}: {
  hotkey: string;
  recording: boolean;
  disabled: boolean;
  recordingLabel: string;
  emptyLabel: string;
  /** Starts a capture; from the keyboard, with the key-down that asked for it. */
  onClick: (openedBy?: Event) => void;
  onClear: () => void;
}) {
  const mac = useIsMac();
  const pieces = shortcutPieces(hotkey);
  const interactive = !disabled && !recording;
  const title = recording ? recordingLabel : pieces.length === 0 ? emptyLabel : t("keyboard.change");
  const look = recording
    ? "border-indigo-500 ring-2 ring-indigo-200 cursor-default"
    : disabled
      ? "border-[#e0d8ce] opacity-50 cursor-not-allowed"
      : "border-[#e0d8ce] hover:border-[#a09080] cursor-pointer";
  return (
    <div
      role="button"
      aria-disabled={!interactive}
      tabIndex={interactive ? 0 : -1}
      title={title}
      data-shortcut-field=""
      onClick={() => interactive && onClick()}
      onKeyDown={(e) => {
        // A key held since the capture before ended repeats: it opens no other.
        if (interactive && !e.repeat && (e.key === "Enter" || e.key === " ")) {
          e.preventDefault();
          onClick(e.nativeEvent);
        }
      }}
      className={`flex min-h-[2rem] min-w-[180px] max-w-[320px] items-center gap-1 rounded-[0.5rem] border bg-white px-2 py-1 text-xs transition-colors ${look}`}
    >
      {recording ? (
        <span className="italic text-indigo-600">{recordingLabel}</span>
      ) : pieces.length === 0 ? (
        <span className="italic text-[#b0a595]">{emptyLabel}</span>
      ) : (
        <>
          <span className="flex min-w-0 items-center gap-1 overflow-hidden">
            {pieces.map((piece, i) => (
              <kbd
                key={i}
                className="shrink-0 whitespace-nowrap rounded-[0.375rem] border border-[#e0d8ce] bg-[#f9f5f0] px-1.5 py-0.5 font-sans text-[#3d3529]"
              >
                {cutShort(keyCapLabel(piece, mac), KEY_CAP_CHARS)}
              </kbd>
            ))}
          </span>
          <button
            type="button"
            title={t("keyboard.clear")}
            disabled={disabled}
            onKeyDown={(e) => e.stopPropagation()}
            onClick={(e) => {
              e.stopPropagation();
              onClear();
            }}
            className="ml-auto shrink-0 px-1 text-[#a09080] hover:text-[#3d3529] disabled:cursor-not-allowed"
          >
            ✕
          </button>
        </>
      )}
    </div>
  );
}
