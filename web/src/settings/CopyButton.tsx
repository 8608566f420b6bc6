// A button that puts a text on the clipboard and says so until the text changes.
import { useState } from "react";

export function CopyButton({
  text,
  label,
  copiedLabel,
  className,
}: {
  text: string;
  label: string;
  copiedLabel: string;
  className: string;
}) {
  const [copiedText, setCopiedText] = useState<string | null>(null);
  return (
    <button
      type="button"
      onClick={() =>
        void navigator.clipboard.writeText(text).then(
          () => setCopiedText(text),
          () => {},
        )
      }
      className={className}
    >
      {copiedText === text ? copiedLabel : label}
    </button>
  );
}
