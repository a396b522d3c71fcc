// Upkeep the main interface runs in the background: the legacy template
// caches are purged once per page, and the template caches are primed at
// mount and again on focus, at most once in 30 minutes. Priming waits for
// the purge, so a purge can never delete what a priming has just stored.

export const PRIME_INTERVAL_MS = 30 * 60 * 1000;

export interface TemplateUpkeep {
  purge: () => Promise<unknown>;
  prime: () => Promise<unknown>;
  now?: () => number;
}

export function createTemplateUpkeep({ purge, prime, now = Date.now }: TemplateUpkeep) {
  let purged: Promise<void> | null = null;
  let lastPrime = Number.NEGATIVE_INFINITY;
  let priming: Promise<void> | null = null;

  const purgeOnce = (): Promise<void> => {
    purged ??= Promise.resolve()
      .then(purge)
      .then(
        () => undefined,
        (error) => console.warn("[templates] purging legacy caches failed:", error),
      );
    return purged;
  };

  /** Primes unless a priming ran less than 30 minutes ago (or is running). */
  const primeIfDue = (): Promise<void> => {
    if (priming) return priming;
    if (now() - lastPrime < PRIME_INTERVAL_MS) return Promise.resolve();
    lastPrime = now();
    priming = purgeOnce()
      .then(prime)
      .then(
        () => undefined,
        (error) => console.warn("[templates] priming failed:", error),
      )
      .finally(() => {
        priming = null;
      });
    return priming;
  };

  return { purgeOnce, primeIfDue };
}
