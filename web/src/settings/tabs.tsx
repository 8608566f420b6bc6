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
