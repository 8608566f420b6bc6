import { useInterfaceLanguage } from "../shared/i18n";
import { signOut, useAuth } from "./auth";
import { Avatar } from "./Avatar";
import { CopyButton } from "./CopyButton";
import { SignInIcon, SignOutIcon } from "./icons";
import { SignInAddress } from "./SignInAddress";
import { CancelSignInButton, SignInProblemAlert, useMainSignIn } from "./SignInStatus";
import { useIsMac } from "./platform";
import { TABS, type TabId } from "./tabs";
import { MacWindowButtons, startDrag } from "./windowFrame";

export function Sidebar({ tab, onTabChange }: { tab: TabId; onTabChange: (tab: TabId) => void }) {
  const { t } = useInterfaceLanguage();
  const mac = useIsMac();
  const { isSignedIn, user, reload } = useAuth();
  const { startSignIn, cancelSignIn, polling, unopenedUrl, problem } = useMainSignIn();
  return (
    <aside className="flex w-[13rem] shrink-0 flex-col rounded-l-[0.75rem] bg-[#faf7f3]">
      <div data-drag-region="" onMouseDown={startDrag} className="cursor-move px-4 pt-4 pb-3">
        {mac && <MacWindowButtons />}
        <div className="pointer-events-none flex items-center gap-2">
          <img src="/icon.png" alt="Murmelix" width={32} height={32} className="rounded-[0.5rem]" />
          <span className="font-bold text-[#3d3529]">Murmelix</span>
        </div>
      </div>
      <nav className="flex flex-1 flex-col gap-1 px-3 text-sm">
        {TABS.map(({ id, labelKey, Icon }) => {
          const active = id === tab;
          return (
            <button
              key={id}
              type="button"
              data-tab-id={id}
              aria-current={active ? "page" : undefined}
              onClick={() => onTabChange(id)}
              className={`flex items-center gap-2 rounded-[0.5rem] px-3 py-2 text-left transition-colors ${
                active ? "bg-[#3d3529] text-white" : "text-[#5a5044] hover:bg-[#ece5dd]"
              }`}
            >
              <Icon size={16} className={active ? "text-white" : "text-[#8a7e72]"} />
              {t(labelKey)}
            </button>
          );
        })}
      </nav>
      <div className="mx-3 mb-3 border-t border-[#e0d8ce] pt-3">
        {isSignedIn && user ? (
          <div className="flex items-center gap-2 px-1">
            <Avatar user={user} size={28} fallback="?" />
            <div className="min-w-0 flex-1">
              <div className="truncate text-sm text-[#3d3529]">{user.name || user.email}</div>
              {user.name && user.email && <div className="truncate text-xs text-[#a09080]">{user.email}</div>}
            </div>
            <button
              type="button"
              title={t("account.signout")}
              aria-label={t("account.signout")}
              onClick={() => void signOut().then(reload, () => {})}
              className="rounded-[0.375rem] p-1 text-[#8a7e72] hover:bg-[#ece5dd]"
            >
              <SignOutIcon size={16} />
            </button>
          </div>
        ) : (
          <button
            type="button"
            disabled={polling}
            onClick={() => startSignIn(reload)}
            className={`flex w-full items-center justify-center gap-2 rounded-[0.5rem] bg-[#3d3529] px-3 py-2 text-sm text-white transition-colors hover:bg-[#5a5044] ${
              polling ? "opacity-60" : ""
            }`}
          >
            <SignInIcon size={16} />
            {polling ? t("account.signing_in") : t("account.signin")}
          </button>
        )}
        {!isSignedIn && polling && (
          <CancelSignInButton
            onCancel={cancelSignIn}
            className="mt-1 block w-full rounded-[0.375rem] px-2 py-1 text-xs text-[#5a5044] underline hover:bg-[#ece5dd]"
          />
        )}
        {!isSignedIn && <SignInProblemAlert problem={problem} brief className="mt-2 px-1 text-[11px] text-red-700" />}
        {!isSignedIn && !polling && unopenedUrl !== null && (
          <div role="alert" data-testid="sidebar-unopened" className="mt-2 px-1 text-[11px] text-red-700">
            {t("account.no_browser")}
            <SignInAddress
              url={unopenedUrl}
              label={t("account.signin_address")}
              className="mt-1 block w-full rounded-[0.375rem]"
            />
            <CopyButton
              text={unopenedUrl}
              label={t("account.copy_address")}
              copiedLabel={t("history.copied")}
              className="mt-1 block w-full rounded-[0.375rem] border border-[#e0d8ce] bg-white px-2 py-1 text-[#3d3529] hover:bg-[#ece5dd]"
            />
          </div>
        )}
      </div>
    </aside>
  );
}
