// How a sign-in stands, where the user waits for it: what went wrong, and the way out of a wait.
import { createContext, useContext, type ReactNode } from "react";
import { useLanguageListener } from "../shared/i18n";
import { useSignIn, type SignInProblem, type SignInState } from "./auth";

const IDLE: SignInState = {
  startSignIn: () => {},
  cancelSignIn: () => {},
  polling: false,
  unopenedUrl: null,
  problem: null,
};

const MainSignIn = createContext<SignInState>(IDLE);

/** The main view's one sign-in: the sidebar starts it, and the account tab shows it too. */
export function SignInProvider({ children }: { children: ReactNode }) {
  return <MainSignIn.Provider value={useSignIn()}>{children}</MainSignIn.Provider>;
}

export function useMainSignIn(): SignInState {
  return useContext(MainSignIn);
}

const PROBLEM_TEXT = {
  unreachable: "account.signin_unreachable",
  ran_out: "account.signin_ran_out",
} as const;

/** The problem of a sign-in; `brief` leaves out the hint, where the room is narrow. */
export function SignInProblemAlert({
  problem,
  brief = false,
  className,
}: {
  problem: SignInProblem | null;
  brief?: boolean;
  className: string;
}) {
  const { t } = useLanguageListener();
  if (problem === null) return null;
  return (
    <p role="alert" data-testid="signin-problem" data-problem={problem} className={className}>
      {t(PROBLEM_TEXT[problem])}
      {problem === "unreachable" && !brief && <span className="block">{t("account.signin_unreachable_hint")}</span>}
    </p>
  );
}

export function CancelSignInButton({ onCancel, className }: { onCancel: () => void; className: string }) {
  const { t } = useLanguageListener();
  return (
    <button type="button" data-testid="signin-cancel" onClick={onCancel} className={className}>
      {t("account.signin_cancel")}
    </button>
  );
}
