// Opens a thing of the local store in its detail view: the current list page keeps showing with the
// thing beside it; elsewhere Today does. A thing the store does not hold opens nothing.
import { getRouter } from "../navigation";
import { getLocalThingsStore } from "../../host/store/local-things";

const LIST_PAGES = /^\/(today|tasks|notes|events|list\/[^/]+)$/;

export function openThingInView(thingId: string): boolean {
  if (!getLocalThingsStore().get(thingId)) return false;
  const path = window.location.pathname;
  const base = LIST_PAGES.test(path) ? path : "/today";
  getRouter().push(`${base}?thing=${encodeURIComponent(thingId)}`);
  return true;
}
