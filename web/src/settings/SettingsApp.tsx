// The settings window's main view: sidebar and the selected tab.
import { useState } from "react";
import { useInterfaceLanguage } from "../shared/i18n";
import { TABS, type TabId } from "./tabs";

export function SettingsApp() {
  const { t } = useInterfaceLanguage();
  const [tab, setTab] = useState<TabId>("settings");
  const Content = TABS.find((entry) => entry.id === tab)!.Content;
  return (
    <div className="h-screen w-screen">
      <div className="flex h-full overflow-hidden rounded-[0.75rem] bg-[#faf7f3] text-[#3d3529] shadow-lg">
        <nav className="flex w-52 flex-col gap-1 p-3 text-sm">
          {TABS.map(({ id, labelKey, Icon }) => (
            <button key={id} type="button" onClick={() => setTab(id)}>
              <Icon />
              {t(labelKey)}
            </button>
          ))}
        </nav>
        <main className="flex-1 overflow-y-auto bg-white">
          <Content />
        </main>
      </div>
    </div>
  );
}
