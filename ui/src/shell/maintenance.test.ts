import { describe, expect, it, vi } from "vitest";
import { createTemplateUpkeep, PRIME_INTERVAL_MS } from "./maintenance";

function deferred() {
  let resolve!: () => void;
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

describe("template upkeep", () => {
  it("primes only after the purge has finished", async () => {
    const order: string[] = [];
    const purge = deferred();
    const upkeep = createTemplateUpkeep({
      purge: () => (order.push("purge start"), purge.promise.then(() => void order.push("purge end"))),
      prime: async () => void order.push("prime"),
    });
    const purging = upkeep.purgeOnce();
    const priming = upkeep.primeIfDue();
    await Promise.resolve();
    expect(order).toEqual(["purge start"]);
    purge.resolve();
    await Promise.all([purging, priming]);
    expect(order).toEqual(["purge start", "purge end", "prime"]);
  });

  it("purges once per page, and primes at most once in 30 minutes", async () => {
    let clock = 1_000_000;
    const purge = vi.fn(async () => {});
    const prime = vi.fn(async () => {});
    const upkeep = createTemplateUpkeep({ purge, prime, now: () => clock });
    await upkeep.primeIfDue();
    await upkeep.primeIfDue();
    clock += PRIME_INTERVAL_MS - 1;
    await upkeep.primeIfDue();
    expect(prime).toHaveBeenCalledTimes(1);
    clock += 1;
    await upkeep.primeIfDue();
    await upkeep.purgeOnce();
    expect(prime).toHaveBeenCalledTimes(2);
    expect(purge).toHaveBeenCalledTimes(1);
  });

  it("a failing purge or priming is logged and does not stop the next", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    let clock = 0;
    const prime = vi.fn().mockRejectedValueOnce("offline").mockResolvedValue(undefined);
    const upkeep = createTemplateUpkeep({ purge: () => Promise.reject("locked"), prime, now: () => clock });
    await upkeep.primeIfDue();
    clock += PRIME_INTERVAL_MS;
    await upkeep.primeIfDue();
    expect(prime).toHaveBeenCalledTimes(2);
    expect(warn).toHaveBeenCalledWith("[templates] purging legacy caches failed:", "locked");
    expect(warn).toHaveBeenCalledWith("[templates] priming failed:", "offline");
  });
});
