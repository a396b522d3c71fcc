// The entry points of other areas that the main interface starts on mount,
// gathered in one place so the shell's own logic stays apart from them.
import type { ComponentType } from "react";
import { dedupeSubscriptions } from "../data/subscriptions";
import { DeepLinkApplyHost, startDeepLinkIntake } from "../deeplink";

export interface DeepLinkIntakeHandlers {
  /** A link to import and connect: the home screen runs the apply flow. */
  onApply: (url: string) => void;
  /** A link to show: the subscriptions screen opens its form filled with it. */
  onShow: (url: string) => void;
  /** The first check has finished, successfully or not. */
  onFirstCheckDone: () => void;
}

export interface MainInterfaceServices {
  purgeLegacyTemplateCache: () => Promise<unknown>;
  primeTemplateCaches: () => Promise<unknown>;
  removeDuplicateSubscriptions: () => Promise<unknown>;
  /** Starts checking for pending deep links; returns the stop function. */
  startDeepLinkIntake: (handlers: DeepLinkIntakeHandlers) => () => void;
  DeepLinkApplyModal: ComponentType | null;
}

// The template cache (with its parser and validator) loads when the shell
// starts its upkeep after mount, outside the first paint.
const templateCache = () => import("../data/templateCache");

export const mainInterfaceServices: MainInterfaceServices = {
  purgeLegacyTemplateCache: async () => (await templateCache()).purgeLegacyTemplateCache(),
  primeTemplateCaches: async () => (await templateCache()).primeTemplateCaches(),
  removeDuplicateSubscriptions: dedupeSubscriptions,
  startDeepLinkIntake,
  DeepLinkApplyModal: DeepLinkApplyHost,
};
