// Templates and their cache, the subscription store, the custom rules and the
// core configuration builder. The interface shell runs purgeLegacyTemplateCache,
// primeTemplateCaches and dedupeSubscriptions once when the main window's
// interface mounts, without waiting for them.
export * from "./modes";
export * from "./endpoints";
export { builtinTemplateObject, MARKER_HOSTS } from "./builtinTemplates";
export * from "./templateCache";
export * from "./templateValidation";
export * from "./subscriptionText";
export * from "./subscriptions";
export * from "./customRules";
export * from "./configBuilder";
export { offThreadMode } from "./offThread";
export * from "./untrustedOutbounds";
export * from "./hooks";
export { coreVersion, templateVersion, templateVersionFor } from "../utils/sing-box-version";
