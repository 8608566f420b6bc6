import { createContext } from "react";

/**
 * Counts the user's choices of a tab (the sidebar, the tray), also of the tab already shown: a
 * tab chosen again while shown reads its data again.
 */
export const TabChoices = createContext(0);
