// The kit animates with the slim `m` components. Their features (about 20 KiB
// of the animation library) arrive in a chunk of their own after the first
// paint, so the home screen never waits for them; until then an element
// simply shows its final style. `strict` turns a stray full `motion`
// component, which would pull the whole library back into the first load,
// into an error.
import { LazyMotion } from "motion/react";
import type { ReactNode } from "react";

const loadFeatures = () => import("./motionFeatures").then((module) => module.default);

export function MotionProvider({ children }: { children: ReactNode }) {
  return (
    <LazyMotion features={loadFeatures} strict>
      {children}
    </LazyMotion>
  );
}
