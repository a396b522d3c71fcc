// The kit animates with the slim `m` components. Their features (about 21 KiB gzip
// of the animation library) arrive in a chunk of their own, asked for as soon
// as the root has mounted, so the home screen's first paint never waits for
// them; an element drawn before they arrive holds its starting style and
// animates once they are there. `strict` turns a stray full `motion`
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
