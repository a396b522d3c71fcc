export * from "./keys";
export * from "./settings";
export { deleteStoreValue, getStoreValue, setStoreValue, settingsStore, storeKeys } from "./store";
