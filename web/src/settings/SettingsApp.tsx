// The settings window's main view: sidebar and the current tab's heading. The tabs themselves
// come with the settings window.
import { useState } from "react";
import { useInterfaceLanguage } from "../shared/i18n";

const TABS = ["settings", "history", "vocabulary", "account", "about"] as const;
type Tab = (typeof TABS)[number];
const HEADINGS: Record<Tab, string> = {
  settings: "settings.title",
  history: "history.title",
  vocabulary: "nav.vocabulary",
  account: "account.title",
  about: "about.title",
};

export function SettingsApp() {
  const { t } = useInterfaceLanguage();
  const [tab, setTab] = useState<Tab>("settings");
  return (
    <div className="h-screen w-screen p-2">
      <div className="flex h-full rounded-[0.75rem] bg-[#faf7f3] text-[#3d3529] shadow-lg">
        <nav className="flex w-44 flex-col gap-1 p-3 text-sm">
          <div className="mb-4 flex items-center gap-2 px-2">
            <img src="/icon.png" alt="Murmelix" width={32} height={32} />
            <span className="font-semibold">Murmelix</span>
          </div>
          {TABS.map((id) => (
            <button
              key={id}
              type="button"
              onClick={() => setTab(id)}
              className={`rounded-[0.5rem] px-3 py-2 text-left transition-colors hover:bg-[#ece5dd] ${
                tab === id ? "bg-[#f5f0eb] font-medium" : "text-[#8a7e72]"
              }`}
            >
              {t(`nav.${id}`)}
            </button>
          ))}
        </nav>
        <main className="m-2 flex-1 rounded-[0.75rem] bg-white p-6">
          <h1 className="text-lg font-semibold text-[#5a5044]">{t(HEADINGS[tab])}</h1>
        </main>
      </div>
    </div>
  );
}
