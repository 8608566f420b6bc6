// The settings window: start-up, then the onboarding or the main view in the page's own frame.
import { useEffect, useLayoutEffect, useState } from "react";
import { listenUntilStopped } from "../shared/ipc";
import { Onboarding } from "./Onboarding";
import { useIsMac } from "./platform";
import { Sidebar } from "./Sidebar";
import { SignInProvider } from "./SignInStatus";
import { runStartup, type View } from "./startup";
import { isTabId, keepTabInAddress, tabInAddress, TABS, type TabId } from "./tabs";
import { UpdaterProvider } from "./UpdaterProvider";
import { startDrag, WindowControls } from "./windowFrame";

let startupRun: Promise<void> | null = null;

export function SettingsApp() {
  const [view, setView] = useState<View>("loading");
  const [tab, setTab] = useState<TabId>(tabInAddress);
  const mac = useIsMac();

  useEffect(() => {
    // Once per page load, also when strict mode mounts the root twice.
    startupRun ??= runStartup((next) => setView(next)).catch((e) => console.error("start-up stopped:", e));
  }, []);

  // Before the tab is drawn: a page that ends as soon as it shows a tab comes back on it.
  useLayoutEffect(() => keepTabInAddress(tab), [tab]);

  useEffect(
    () =>
      listenUntilStopped<unknown>("navigate:tab", (payload) => {
        if (isTabId(payload)) setTab(payload);
      }),
    [],
  );

  if (view === "loading") {
    return (
      <div className="flex h-screen w-screen items-center justify-center bg-gray-100 text-sm text-gray-500">
        Loading...
      </div>
    );
  }
  if (view === "onboarding") return <Onboarding onComplete={() => setView("main")} />;

  const Content = TABS.find((entry) => entry.id === tab)!.Content;
  return (
    <UpdaterProvider>
      <SignInProvider>
        {/* Positioned and clipped, as each scrolling area in it is: what is placed out of the flow
            (a heading kept for readers only) stays inside its area, so the document itself never
            has anything to scroll and the frame never moves. */}
        <div className="relative flex h-screen w-screen overflow-hidden rounded-[0.75rem] bg-[#faf7f3] text-[#3d3529] shadow-2xl">
          <Sidebar tab={tab} onTabChange={setTab} />
          <div className="flex min-w-0 flex-1 flex-col pr-3 pb-3">
            <div data-drag-region="" onMouseDown={startDrag} className="flex h-[3rem] shrink-0 items-start justify-end">
              {!mac && <WindowControls />}
            </div>
            <main
              data-tab={tab}
              className="relative flex-1 overflow-y-auto overscroll-contain rounded-[0.75rem] bg-white"
            >
              <Content key={tab} />
            </main>
          </div>
        </div>
      </SignInProvider>
    </UpdaterProvider>
  );
}
