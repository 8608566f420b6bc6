// The settings window's tabs in sidebar order. Each tab component takes no arguments and is
// mounted only while selected, so it reads its data anew each time.
import type { ComponentType } from "react";
import { AboutTab } from "./AboutTab";
import { AccountTab } from "./AccountTab";
import { HistoryTab } from "./history/HistoryTab";
import { BookIcon, ClockIcon, GearIcon, InfoIcon, PersonIcon } from "./icons";
import { SettingsTab } from "./SettingsTab";
import { VocabularyTab } from "./vocabulary/VocabularyTab";

export const TAB_IDS = ["settings", "history", "vocabulary", "account", "about"] as const;
export type TabId = (typeof TAB_IDS)[number];

export function isTabId(value: unknown): value is TabId {
  return typeof value === "string" && (TAB_IDS as readonly string[]).includes(value);
}

/**
 * The tab the page's address names. When the page's web process ends, the shell loads the page
 * again at the address it had, so the page comes back on the tab the user had; a fresh start of
 * the program loads it without one, on the settings tab.
 */
export function tabInAddress(): TabId {
  const id = location.hash.slice(1);
  return isTabId(id) ? id : "settings";
}

export function keepTabInAddress(tab: TabId): void {
  if (location.hash === `#${tab}`) return;
  try {
    history.replaceState(history.state, "", `#${tab}`);
  } catch {
    // too many address changes in a row: the address keeps the tab before
  }
}

export interface TabEntry {
  id: TabId;
  labelKey: string;
  Icon: ComponentType<{ size?: number; className?: string }>;
  Content: ComponentType;
}

export const TABS: readonly TabEntry[] = [
  { id: "settings", labelKey: "nav.settings", Icon: GearIcon, Content: SettingsTab },
  { id: "history", labelKey: "nav.history", Icon: ClockIcon, Content: HistoryTab },
  { id: "vocabulary", labelKey: "nav.vocabulary", Icon: BookIcon, Content: VocabularyTab },
  { id: "account", labelKey: "nav.account", Icon: PersonIcon, Content: AccountTab },
  { id: "about", labelKey: "nav.about", Icon: InfoIcon, Content: AboutTab },
];
