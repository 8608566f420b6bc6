import { useEffect, useState } from "react";
import { useInterfaceLanguage } from "../shared/i18n";
import { DONE_PCT, expectedProcessingMs, fillStyle, processingSteps } from "./controls";

export function ProcessingBar({ audioDurationSecs, done }: { audioDurationSecs: number; done: boolean }) {
  const { t } = useInterfaceLanguage();
  // Taken once, when the bar is first shown.
  const [expected] = useState(() => expectedProcessingMs(audioDurationSecs));
  const [fill, setFill] = useState(0);

  useEffect(() => {
    if (done) {
      setFill(DONE_PCT);
      return;
    }
    const timers = processingSteps(expected)
      .slice(1)
      .map((step) => setTimeout(() => setFill(step.widthPct), step.atMs));
    // Cancels steps still pending when the dictation is done.
    return () => timers.forEach(clearTimeout);
  }, [done, expected]);

  return (
    <div className="flex flex-col items-center gap-0.5 w-full px-4">
      <div className="w-full h-1.5 bg-white/20 rounded-full overflow-hidden">
        <div
          className="h-full w-full bg-white rounded-full"
          data-testid="processing-fill"
          data-fill={fill}
          style={fillStyle(fill)}
        />
      </div>
      <span className="text-white/60 text-[9px]">{t("recorder.processing")}</span>
    </div>
  );
}
