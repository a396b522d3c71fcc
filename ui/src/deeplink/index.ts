export { decodeDeepLinkData } from "./base64";
export { DEEP_LINK_PENDING_EVENT, processPendingDeepLink, startDeepLinkIntake, type DeepLinkIntakeHandlers } from "./intake";
export { ApplyFlow, APPLY_AUTO_CLOSE_MS, APPLY_INIT_MS, APPLY_START_TIMEOUT_MS, realApplyDeps, type ApplyDeps, type ApplyPhase, type ApplyView } from "./applyFlow";
export { rememberTypedName, takeTypedName } from "./handOver";
export { applyStepLabels, applyStepMarks, DeepLinkApply, DeepLinkApplyHost, useDeepLinkApply } from "./DeepLinkApply";
