// The sign-in address as text to select and copy by hand when no browser could be opened.
export function SignInAddress({ url, label, className }: { url: string; label: string; className: string }) {
  return (
    <input
      readOnly
      aria-label={label}
      value={url}
      onFocus={(e) => e.target.select()}
      className={`border border-[#e0d8ce] bg-white px-2 py-1 font-mono text-[11px] text-[#3d3529] ${className}`}
    />
  );
}
