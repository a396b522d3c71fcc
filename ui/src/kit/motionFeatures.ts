// The animation features every kit component uses (animate, exit, the press
// and hover gestures), loaded after the first paint by MotionProvider.
import { domAnimation } from "motion/react";

export default domAnimation;
