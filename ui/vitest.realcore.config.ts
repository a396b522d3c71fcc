// The interface's tests that need the real sing-box core (ctest label
// "realcore" runs them with VARNOX_REAL_CORE set); the plain vitest run
// leaves them out, as their file names do not end in ".test.ts".
import base from "./vite.config";

export default { ...base, test: { ...base.test, include: ["src/**/*.realcore.ts"] } };
