export * from "./engineState";
export { currentEngineState, holdEngineState, untilEngineState, useEngineState, watchEngineState } from "./engineStore";
export * from "./clashApi";
export * from "./controlApiHooks";
export * from "./streamDecoding";
export * from "./serviceControl";
export * from "./serviceActions";
export * from "./useServiceActions";
export { PrestartRepair } from "./PrestartRepair";
