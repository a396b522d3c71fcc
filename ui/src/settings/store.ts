// The one handle of this page on "settings.json", and the generic read and
// write over it. The backend keeps a single instance of the file for every
// window and its own code, so a value written here is seen at once by the
// other windows; each write is followed by a save, so nothing waits for the
// debounce of automatic saving.
import { store as storeService } from "../platform";
import type { Store } from "../platform/store";

export const SETTINGS_FILE = "settings.json";

let handle: Promise<Store> | null = null;

/** Called with the key this page wrote or removed; null when every key may have changed. */
export type StoreWriteListener = (key: string | null) => void;
const writeListeners = new Set<StoreWriteListener>();

/** Follows this page's own writes (a value cached in memory drops its copy); answers the remover. */
export function onStoreWrite(listener: StoreWriteListener): () => void {
  writeListeners.add(listener);
  return () => writeListeners.delete(listener);
}

function wrote(key: string | null): void {
  for (const listener of writeListeners) listener(key);
}

/** The shared store, loaded on first access and kept for the page's life. */
export function settingsStore(): Promise<Store> {
  if (!handle) {
    handle = storeService.load(SETTINGS_FILE, { autoSave: true });
    // A failed load must not stick: the next access tries again.
    handle.catch(() => {
      handle = null;
    });
  }
  return handle;
}

/** For tests: forget the handle so the next access loads afresh. */
export function resetSettingsStoreForTests(): void {
  handle = null;
  wrote(null);
}

function isEmpty(value: unknown): boolean {
  return value === undefined || value === null || value === "";
}

/**
 * The stored value of `key`. With a default, an absent, null or empty-text
 * value gives the default (false and 0 are stored values); defaults are never
 * written back.
 */
export async function getStoreValue<T = unknown>(key: string, defaultValue?: T): Promise<T | undefined> {
  const store = await settingsStore();
  const value = await store.get<T>(key);
  if (arguments.length < 2) return value;
  if (isEmpty(value)) {
    console.debug(`Store key "${key}" is empty, returning default value.`);
    return defaultValue;
  }
  console.debug(`Store key "${key}" found, returning stored value.`);
  return value;
}

/**
 * Sets `key` and saves the file. When the save fails (a full disk), the
 * value held in memory is put back as it was before, so that every reader
 * sees what the file holds, and the error is passed on.
 */
export async function setStoreValue(key: string, value: unknown): Promise<void> {
  const store = await settingsStore();
  const before = await store.get(key);
  try {
    await store.set(key, value);
  } finally {
    wrote(key);
  }
  try {
    await store.save();
  } catch (error) {
    try {
      if (before === undefined) await store.delete(key);
      else await store.set(key, before);
    } catch (restoreError) {
      console.error(`Failed to put back the setting ${key}:`, restoreError);
    } finally {
      wrote(key);
    }
    throw error;
  }
}

/** Removes `key` and saves the file (only the template keys are ever removed). */
export async function deleteStoreValue(key: string): Promise<void> {
  const store = await settingsStore();
  try {
    await store.delete(key);
  } finally {
    wrote(key);
  }
  await store.save();
}

/** Every key of the file (the template cache purge looks for legacy keys). */
export async function storeKeys(): Promise<string[]> {
  const store = await settingsStore();
  return store.keys();
}
