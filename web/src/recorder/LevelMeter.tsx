import { barStyle } from "./controls";

export function LevelMeter({ levels }: { levels: number[] }) {
  return (
    <div className="flex items-center justify-center gap-[1px] h-5" data-testid="level-meter">
      {levels.map((v, i) => (
        <div
          key={i}
          className="w-[3px] h-5 rounded-full bg-white/80 transition-transform duration-75"
          style={barStyle(v)}
        />
      ))}
    </div>
  );
}
