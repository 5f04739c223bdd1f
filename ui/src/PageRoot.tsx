import { MainRoot } from "./MainRoot";
import { PopupView } from "./PopupView";

/** True when the page address asks for the popup: a "popup" parameter, whatever its value. */
export function isPopupAddress(search: string): boolean {
  return new URLSearchParams(search).has("popup");
}

/** Chooses, once, between the popup window's view and the main window's. */
export function PageRoot({ search }: { search: string }) {
  return isPopupAddress(search) ? <PopupView /> : <MainRoot />;
}
