// Key-value JSON store files. The backend keeps one instance per file shared
// by every window and its own code; a page addresses a store by its path
// (relative paths lie in the application data directory, e.g. "settings.json").
//
// Commands (all answer null unless noted):
//   plugin:store|load     {path, options: {autoSave?: boolean | number (debounce ms), defaults?: object}}
//                          opens (or reuses) the file; fails when it exists but cannot be read
//   plugin:store|get      {path, key}        -> {exists: boolean, value: json}
//   plugin:store|set      {path, key, value}
//   plugin:store|delete   {path, key}        -> boolean (the key existed)
//   plugin:store|has      {path, key}        -> boolean
//   plugin:store|keys     {path}             -> string[]
//   plugin:store|values   {path}             -> json[]
//   plugin:store|entries  {path}             -> object (the whole store)
//   plugin:store|length   {path}             -> number
//   plugin:store|clear    {path}
//   plugin:store|reset    {path}             back to the defaults given at load
//   plugin:store|save     {path}             atomic write of the file
//   plugin:store|reload   {path}             re-reads the file, replacing memory
import { invoke } from "./core";

export interface StoreOptions {
  /** true, or a debounce in milliseconds: save after every change. */
  autoSave?: boolean | number;
  defaults?: Record<string, unknown>;
}

export class Store {
  private constructor(readonly path: string) {}

  static async load(path: string, options: StoreOptions = {}): Promise<Store> {
    await invoke<null>("plugin:store|load", { path, options });
    return new Store(path);
  }

  private call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`plugin:store|${command}`, { path: this.path, ...args });
  }

  /** The stored value, or undefined when the key is absent. */
  async get<T = unknown>(key: string): Promise<T | undefined> {
    const reply = await this.call<{ exists: boolean; value: T }>("get", { key });
    return reply.exists ? reply.value : undefined;
  }

  async set(key: string, value: unknown): Promise<void> {
    // JSON has no undefined; storing it means storing null.
    await this.call("set", { key, value: value === undefined ? null : value });
  }

  delete(key: string): Promise<boolean> {
    return this.call<boolean>("delete", { key });
  }

  has(key: string): Promise<boolean> {
    return this.call<boolean>("has", { key });
  }

  keys(): Promise<string[]> {
    return this.call<string[]>("keys");
  }

  values<T = unknown>(): Promise<T[]> {
    return this.call<T[]>("values");
  }

  async entries<T = unknown>(): Promise<[string, T][]> {
    const all = await this.call<Record<string, T>>("entries");
    return Object.entries(all ?? {});
  }

  length(): Promise<number> {
    return this.call<number>("length");
  }

  async clear(): Promise<void> {
    await this.call("clear");
  }

  async reset(): Promise<void> {
    await this.call("reset");
  }

  async save(): Promise<void> {
    await this.call("save");
  }

  async reload(): Promise<void> {
    await this.call("reload");
  }
}

export function load(path: string, options?: StoreOptions): Promise<Store> {
  return Store.load(path, options);
}
