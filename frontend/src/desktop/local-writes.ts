// The flush the desktop layer relies on before an identity changes: the local things' pending writes,
// written until no write was queued while writing. Fails with "LOCAL_PERSIST_FAILED".
import { getLocalThingsStore } from "../host/store/local-things";

export async function flushLocalWrites(): Promise<void> {
  await getLocalThingsStore().flush();
}
