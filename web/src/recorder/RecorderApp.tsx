import { useInterfaceLanguage } from "../shared/i18n";

export function RecorderApp() {
  useInterfaceLanguage();
  return <div className="w-full h-full" />;
}
