// The overlay: what each dictation state shows, and the choices for the next dictation.
import { useCallback, useEffect, useRef, useState } from "react";
import { useInterfaceLanguage } from "../shared/i18n";
import { invoke } from "../shared/ipc";
import {
  errorLine,
  HeightControl,
  PRESETS,
  presetMenuItemStyle,
  presetTooltipKey,
  storedTarget,
  wantedHeight,
} from "./controls";
import { useAudioLevels, useRecorder } from "./hooks";
import { CheckIcon, CrossIcon, GlobeIcon, GlobeOffIcon, MicIcon, PenIcon, WarningIcon } from "./icons";
import { LanguagePicker } from "./LanguagePicker";
import { LevelMeter } from "./LevelMeter";
import { ProcessingBar } from "./ProcessingBar";
import { shortCode } from "./targets";

const RECORDER = "recorder";
// No backdrop blur: behind the pill is only the page's transparent background, so it blurred
// nothing, yet it was drawn again on every frame of the progress bar.
const PILL = "rounded-[16px] bg-black/85 flex items-center";

const presetIcon = (id: string) => (PRESETS.find((p) => p.id === id)?.icon === "pen" ? <PenIcon /> : <MicIcon />);

export function RecorderApp() {
  const { t } = useInterfaceLanguage();
  const { state, audioDuration, error, recorder } = useRecorder();
  const levels = useAudioLevels(state === "recording");

  const [preset, setPreset] = useState("refined");
  const [presetMenuOpen, setPresetMenuOpen] = useState(false);
  const [translateOn, setTranslateOn] = useState(false);
  const [target, setTarget] = useState("English");
  const [pickerOpen, setPickerOpen] = useState(false);
  const [heights] = useState(
    () => new HeightControl((height) => void invoke("resize_recorder", { height }).catch(() => {})),
  );

  const currentTarget = translateOn ? target : null;
  useEffect(() => recorder.setPolishPreset(preset), [recorder, preset]);
  useEffect(() => recorder.setTranslateTo(currentTarget), [recorder, currentTarget]);
  useEffect(() => recorder.setMenuOpen(presetMenuOpen || pickerOpen), [recorder, presetMenuOpen, pickerOpen]);

  // Each recording starts from the stored target; leaving "recording" closes the menus.
  useEffect(() => {
    if (state !== "recording") {
      setPresetMenuOpen(false);
      setPickerOpen(false);
      return;
    }
    invoke("get_settings")
      .then((settings) => {
        const stored = storedTarget(settings);
        if (stored !== null) setTarget(stored);
        setTranslateOn(stored !== null);
      })
      .catch(() => {});
  }, [state]);

  const height = wantedHeight(pickerOpen, presetMenuOpen);
  useEffect(() => heights.want(height), [heights, height]);

  // The overlay never takes the focus, so the paste lands where the user dictates; only the
  // picker's search needs the keyboard. Closing it, however it closes, gives the focus back.
  const focusTaken = useRef(false);
  useEffect(() => {
    if (pickerOpen === focusTaken.current) return;
    focusTaken.current = pickerOpen;
    const call = pickerOpen
      ? invoke("plugin:window|set_focus", { label: RECORDER })
      : invoke("plugin:window|set_focusable", { label: RECORDER, value: false });
    call.catch(() => {});
  }, [pickerOpen]);

  const closePicker = useCallback(() => setPickerOpen(false), []);
  const chooseTarget = useCallback((value: string) => {
    setTarget(value);
    setPickerOpen(false);
    setTranslateOn(true);
    invoke("set_setting", { key: "translation_target", value }).catch(() => {});
  }, []);
  const turnOff = useCallback(() => {
    setPickerOpen(false);
    setTranslateOn(false);
    invoke("set_setting", { key: "translation_target", value: "none" }).catch(() => {});
  }, []);

  if (state === "idle") return <div className="w-full h-full" />;

  const others = PRESETS.filter((p) => p.id !== preset);
  return (
    <div className="w-[300px] flex flex-col items-center justify-end relative" style={{ height }} data-state={state}>
      {state === "recording" && (
        <div className="flex items-center mb-2">
          <div className="relative">
            <div className="absolute bottom-full left-0 right-0 mb-1.5 flex flex-col-reverse items-center gap-1.5">
              {others.map((p, i) => (
                <button
                  key={p.id}
                  type="button"
                  title={t(p.tooltipKey)}
                  data-preset={p.id}
                  onClick={() => {
                    setPreset(p.id);
                    setPresetMenuOpen(false);
                  }}
                  className="w-8 h-8 rounded-full flex items-center justify-center bg-black/75 text-white/70 hover:bg-black/90 hover:text-white"
                  style={presetMenuItemStyle(i, others.length, presetMenuOpen)}
                >
                  {presetIcon(p.id)}
                </button>
              ))}
            </div>
            <button
              type="button"
              title={t(presetTooltipKey(preset))}
              data-testid="preset-button"
              onClick={() => setPresetMenuOpen((open) => !open)}
              className="w-8 h-8 rounded-full flex items-center justify-center bg-white text-black transition-all duration-200 flex-shrink-0"
            >
              {presetIcon(preset)}
            </button>
          </div>
          <div className="w-2 flex-shrink-0" />
          <button
            type="button"
            data-testid="translate-button"
            title={translateOn ? t("recorder.translate_to").replace("{target}", target) : t("recorder.translate_off")}
            onClick={() => setPickerOpen(true)}
            className={`h-8 rounded-full flex items-center justify-center transition-colors flex-shrink-0 ${
              translateOn
                ? "bg-blue-500 text-white pl-2 pr-2.5 gap-1"
                : "w-8 bg-zinc-300 text-zinc-700 hover:bg-zinc-200"
            }`}
          >
            {translateOn ? (
              <>
                <GlobeIcon />
                <span className="text-[11px] font-semibold leading-none">{shortCode(target)}</span>
              </>
            ) : (
              <GlobeOffIcon />
            )}
          </button>
        </div>
      )}
      {state === "recording" && pickerOpen && (
        <LanguagePicker
          currentValue={currentTarget}
          onSelect={chooseTarget}
          onTurnOff={turnOff}
          onClose={closePicker}
        />
      )}
      {state === "error" ? (
        // Wider and up to three lines, so the whole message can be read in every language.
        <div
          data-testid="error-line"
          className={`${PILL} w-[288px] min-h-[32px] px-3 py-1.5 gap-2 text-[11px] leading-[14px] text-amber-300 font-medium`}
        >
          <span className="flex-shrink-0">
            <WarningIcon />
          </span>
          <span className="flex-1 line-clamp-3 break-words">{errorLine(error, t)}</span>
        </div>
      ) : (
        <div className={`${PILL} w-[180px] h-[32px] px-1.5 gap-1`}>
          {state === "recording" && (
            <>
              <button
                type="button"
                data-testid="cancel-button"
                onClick={() => void recorder.cancel()}
                className="w-5 h-5 rounded-full bg-white/20 flex items-center justify-center hover:bg-white/30 transition-colors flex-shrink-0"
              >
                <CrossIcon />
              </button>
              <div className="flex-1 flex items-center justify-center overflow-hidden">
                <LevelMeter levels={levels} />
              </div>
              <button
                type="button"
                data-testid="confirm-button"
                onClick={() => void recorder.confirm(currentTarget, preset)}
                className="w-5 h-5 rounded-full bg-white flex items-center justify-center hover:bg-white/90 transition-colors flex-shrink-0"
              >
                <CheckIcon />
              </button>
            </>
          )}
          {(state === "transcribing" || state === "done") && (
            <ProcessingBar audioDurationSecs={audioDuration} done={state === "done"} />
          )}
        </div>
      )}
    </div>
  );
}
