import { useInterfaceLanguage } from "../shared/i18n";
import { useAuth } from "./auth";
import { Avatar } from "./Avatar";
import { PersonIcon } from "./icons";
import { CancelSignInButton, SignInProblemAlert, useMainSignIn } from "./SignInStatus";

export function AccountTab() {
  const { t } = useInterfaceLanguage();
  const { isLoaded, isSignedIn, user } = useAuth();
  const { cancelSignIn, polling, problem } = useMainSignIn();
  if (!isLoaded) return <div className="p-8 text-sm text-[#a09080]">Loading...</div>;
  if (!isSignedIn || !user) {
    return (
      <div className="p-8">
        <h1 className="text-lg font-semibold text-[#3d3529]">{t("account.title")}</h1>
        <p className="mt-1 text-sm text-[#8a7e72]">{t("account.sign_in.desc")}</p>
        <div className="mt-8 flex flex-col items-center gap-3 rounded-[0.75rem] border border-[#e8e0d8] bg-[#f9f5f0] p-8 text-[#a09080]">
          <PersonIcon size={40} />
          <span className="text-sm">{t("account.not_signed_in")}</span>
          {polling && (
            <div className="flex items-center gap-2 text-xs">
              <span className="animate-pulse">{t("account.signing_in")}</span>
              <CancelSignInButton
                onCancel={cancelSignIn}
                className="rounded-[0.375rem] px-2 py-0.5 text-[#5a5044] underline hover:bg-[#ece5dd]"
              />
            </div>
          )}
          <SignInProblemAlert problem={problem} className="max-w-[24rem] text-center text-xs text-red-700" />
        </div>
      </div>
    );
  }
  return (
    <div className="p-8">
      <h1 className="text-lg font-semibold text-[#3d3529]">{t("account.title")}</h1>
      <div className="mt-6 flex items-center gap-4 rounded-[0.75rem] border border-[#e8e0d8] bg-[#f9f5f0] p-4">
        <Avatar user={user} size={48} fallback="U" />
        <div className="min-w-0">
          <div className="truncate font-semibold text-[#3d3529]">{user.name || "User"}</div>
          <div className="truncate text-xs text-[#a09080]">{user.email}</div>
        </div>
      </div>
    </div>
  );
}
