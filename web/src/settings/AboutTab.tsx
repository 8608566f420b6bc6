import { useEffect, useState } from "react";
import { t, useInterfaceLanguage } from "../shared/i18n";
import { getVersion, openUrl, type Update } from "../shared/ipc";
import type { UpdatePhase } from "./updater";
import { useUpdaterContext } from "./UpdaterProvider";

export const WEBSITE_BASE_URL = "https://murmelix.app";
export const SUPPORT_MAILBOX = "support@murmelix.app";

export function UpdateButton({
  phase,
  pending,
  progress,
  onCheck,
  onInstall,
}: {
  phase: UpdatePhase;
  pending: Update | null;
  progress: number;
  onCheck: () => void;
  onInstall: () => void;
}) {
  const small = "max-w-full rounded-[0.5rem] px-3 py-1.5 text-sm font-medium transition-colors";
  if (phase === "checking") {
    return (
      <button
        type="button"
        data-update-button=""
        disabled
        className={`${small} bg-[#f5f0eb] text-[#3d3529] opacity-50`}
      >
        {t("about.checking")}
      </button>
    );
  }
  if (phase === "available" && pending) {
    return (
      <button
        type="button"
        data-update-button=""
        onClick={onInstall}
        className={`${small} bg-indigo-600 text-white hover:bg-indigo-700`}
      >
        {t("about.install_now").replace("{version}", pending.version)}
      </button>
    );
  }
  if (phase === "downloading") {
    return (
      <div data-update-progress="" className="w-full text-right text-sm text-[#5a5044]">
        <div>{t("about.downloading").replace("{pct}", String(progress))}</div>
        <div className="mt-1 h-[4px] w-full overflow-hidden rounded-full bg-[#e8e0d8]">
          <div className="h-full bg-indigo-600" style={{ width: `${progress}%` }} />
        </div>
      </div>
    );
  }
  if (phase === "installed") return <div className="text-sm text-[#5a5044]">{t("about.restarting")}</div>;
  return (
    <button
      type="button"
      data-update-button=""
      onClick={onCheck}
      className={`${small} border border-[#e0d8ce] bg-white text-[#3d3529] hover:bg-[#ece5dd]`}
    >
      {t("about.check_updates")}
    </button>
  );
}

export function LinkRow({ label, href }: { label: string; href: string }) {
  return (
    <button
      type="button"
      onClick={() => void openUrl(href).catch(() => {})}
      className="w-full py-2 text-left text-sm text-indigo-600 hover:text-indigo-800"
    >
      {label} →
    </button>
  );
}

export function AboutTab() {
  useInterfaceLanguage();
  const updater = useUpdaterContext();
  const [version, setVersion] = useState("");
  useEffect(() => {
    getVersion().then(
      (v) => setVersion(typeof v === "string" ? v : ""),
      () => {},
    );
  }, []);
  return (
    <div className="p-8">
      <h1 className="text-lg font-semibold text-[#3d3529]">{t("about.title")}</h1>
      <p className="mt-1 text-sm text-[#8a7e72]">{t("about.description")}</p>
      {/* The update column has a bounded width: long button texts and error texts wrap inside it
          and never press on the product text. */}
      <div className="mt-6 flex items-start gap-4">
        <img src="/icon.png" alt="Murmelix" width={56} height={56} className="shrink-0 rounded-[0.75rem]" />
        <div className="min-w-0 flex-1 pt-1">
          <div className="font-bold text-[#3d3529]">Murmelix</div>
          <div className="text-xs text-[#8a7e72]">Version {version || "…"}</div>
          <div className="text-xs text-[#a09080]">{t("about.tagline")}</div>
        </div>
        <div className="flex w-[12rem] shrink-0 flex-col items-end gap-1 pt-1">
          <UpdateButton
            phase={updater.phase}
            pending={updater.pending}
            progress={updater.progress}
            onCheck={() => void updater.checkForUpdates()}
            onInstall={() => void updater.installAndRestart()}
          />
          {updater.phase === "up_to_date" && (
            <div data-update-note="" className="text-right text-xs text-green-600">
              {t("about.up_to_date")}
            </div>
          )}
          {updater.phase === "error" && updater.errMsg && (
            <div data-update-error="" className="max-w-full text-right text-xs text-red-600 [overflow-wrap:anywhere]">
              {updater.errMsg}
            </div>
          )}
        </div>
      </div>
      <div className="mt-8 flex flex-col divide-y divide-[#e8e0d8] border-y border-[#e8e0d8]">
        <LinkRow label={t("about.privacy_policy")} href={`${WEBSITE_BASE_URL}/privacy`} />
        <LinkRow label={t("about.terms")} href={`${WEBSITE_BASE_URL}/terms`} />
        <LinkRow label={t("about.website")} href={WEBSITE_BASE_URL} />
        <LinkRow label={t("about.contact")} href={`mailto:${SUPPORT_MAILBOX}`} />
      </div>
      <p className="mt-8 text-center text-xs text-[#a09080]">{t("about.privacy")}</p>
    </div>
  );
}
