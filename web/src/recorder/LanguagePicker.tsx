import { useEffect, useRef, useState } from "react";
import { filterTargets, type TargetLanguage } from "./targets";

const ROW =
  "w-full px-3 py-1.5 text-left text-xs flex items-center justify-between hover:bg-white/10 transition-colors";
const HEADING = "px-3 py-1 text-[10px] uppercase tracking-wider text-white/40";

export function LanguageRow({
  lang,
  selected,
  onClick,
}: {
  lang: TargetLanguage;
  selected: boolean;
  onClick: () => void;
}) {
  return (
    <button type="button" onClick={onClick} className={`${ROW} ${selected ? "text-white" : "text-white/80"}`}>
      <span>{lang.label}</span>
      {selected && <span className="text-blue-400">✓</span>}
    </button>
  );
}

interface PickerProps {
  currentValue: string | null;
  onSelect: (value: string) => void;
  onTurnOff: () => void;
  onClose: () => void;
}

export function LanguagePicker({ currentValue, onSelect, onTurnOff, onClose }: PickerProps) {
  const [search, setSearch] = useState("");
  const box = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    field.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    const onPress = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onClose();
    };
    window.addEventListener("keydown", onKey);
    document.addEventListener("mousedown", onPress);
    // A click into another window takes the focus away: the picker closes with it.
    window.addEventListener("blur", onClose);
    return () => {
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("mousedown", onPress);
      window.removeEventListener("blur", onClose);
    };
  }, [onClose]);

  const { popular, all } = filterTargets(search);
  const row = (lang: TargetLanguage, key: string) => (
    <LanguageRow key={key} lang={lang} selected={lang.value === currentValue} onClick={() => onSelect(lang.value)} />
  );

  return (
    <div
      ref={box}
      data-testid="language-picker"
      className="absolute bottom-12 left-1/2 -translate-x-1/2 w-[260px] h-[300px] rounded-xl bg-black/95 backdrop-blur-xl shadow-2xl border border-white/10 flex flex-col overflow-hidden z-50"
    >
      <div className="p-2 border-b border-white/10">
        <input
          ref={field}
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          placeholder="Search language..."
          className="w-full px-2.5 py-1.5 text-xs bg-white/10 text-white placeholder-white/40 rounded-md outline-none focus:bg-white/15"
        />
      </div>
      <div className="flex-1 overflow-y-auto py-1">
        <button
          type="button"
          onClick={onTurnOff}
          className={`${ROW} ${currentValue === null ? "text-white" : "text-white/80"}`}
        >
          <span>Don't translate</span>
          {currentValue === null && <span className="text-blue-400">✓</span>}
        </button>
        <div className="border-t border-white/10 my-1" />
        {popular.length === 0 && all.length === 0 && (
          <div className="text-xs text-white/40 text-center py-4">No matches</div>
        )}
        {popular.length > 0 && <div className={HEADING}>Popular</div>}
        {popular.map((l) => row(l, `p:${l.value}`))}
        {all.length > 0 && <div className={`${HEADING} mt-1`}>All Languages</div>}
        {all.map((l) => row(l, `a:${l.value}`))}
      </div>
    </div>
  );
}
