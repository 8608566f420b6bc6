import type { CSSProperties } from "react";
import { shownVoiceLanguage, VOICE_LANGUAGE_GROUPS } from "./languages";

export function VoiceLanguageSelect({
  value,
  onChange,
  disabled = false,
  placeholder,
  className,
  style,
}: {
  value: string;
  onChange: (code: string) => void;
  disabled?: boolean;
  placeholder: string;
  className?: string;
  style?: CSSProperties;
}) {
  return (
    <select
      value={shownVoiceLanguage(value)}
      onChange={(e) => onChange(e.target.value)}
      // Return after choosing with the arrow keys means "done"; WebKitGTK would open the list on
      // it instead, and the list then takes the next click, wherever it lands, to close itself.
      onKeyDown={(e) => {
        if (e.key === "Enter") e.preventDefault();
      }}
      disabled={disabled}
      style={style}
      className={
        className ??
        "min-w-[200px] rounded-[0.5rem] border border-[#e0d8ce] bg-white px-3 py-1.5 text-sm text-[#3d3529] disabled:opacity-50"
      }
    >
      <option value="" disabled>
        {placeholder}
      </option>
      {VOICE_LANGUAGE_GROUPS.map((group, i) => (
        <optgroup key={i} label="—">
          {group.map((l) => (
            <option key={l.code} value={l.code}>
              {l.label}
            </option>
          ))}
        </optgroup>
      ))}
    </select>
  );
}
