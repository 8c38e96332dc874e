// The quick-add and tray windows are transparent: only the page's own card is seen, so the root
// element and the body drop their backgrounds while such a page is mounted.
import { useEffect } from "react";

export function useTransparentBackground(): void {
  useEffect(() => {
    const targets = [document.documentElement, document.body];
    const before = targets.map((element) => element.style.background);
    for (const element of targets) element.style.background = "transparent";
    return () => targets.forEach((element, i) => (element.style.background = before[i] ?? ""));
  }, []);
}
