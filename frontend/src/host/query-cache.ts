// The pages' query cache: answers of procedure calls kept by key for the views, persisted under one
// local-storage key. Account changes drop both the memory and the persisted copy.
import { QUERY_CACHE_KEY, writeStored } from "./store/storage-keys";

const memory = new Map<string, unknown>();

export const queryCache = {
  get: (key: string): unknown => memory.get(key),
  set: (key: string, value: unknown): void => {
    memory.set(key, value);
  },
  clear: (): void => memory.clear(),
  removePersisted: (): void => {
    writeStored(QUERY_CACHE_KEY, null);
  },
};
