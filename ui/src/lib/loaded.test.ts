import { describe, expect, it } from "vitest";
import { createLoaded } from "./loaded";
import { flush } from "../test/fakeBackend";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("createLoaded", () => {
  it("counts only the latest request and keeps the last good answer through a failure", async () => {
    const requests: ReturnType<typeof deferred<number>>[] = [];
    const l = createLoaded(() => {
      const d = deferred<number>();
      requests.push(d);
      return d.promise;
    });
    expect(l.loaded()).toBe(false);

    l.reload();
    l.reload();
    requests[1].resolve(2);
    await flush();
    requests[0].resolve(1); // an older answer arriving late is dropped
    await flush();
    expect(l.value()).toBe(2);
    expect(l.loaded()).toBe(true);
    expect(l.loading()).toBe(false);

    l.reload();
    expect(l.loading()).toBe(true);
    expect(l.value()).toBe(2); // still shown while requested again
    requests[2].reject({ kind: "io", message: "I/O error: gone" });
    await flush();
    expect(l.value()).toBe(2);
    expect(l.error()).toEqual({ kind: "io", message: "I/O error: gone" });

    l.reload();
    requests[3].resolve(3);
    await flush();
    expect(l.value()).toBe(3);
    expect(l.error()).toBeUndefined();
  });

  it("records a fetch that throws, and a rejection with no value, as errors", async () => {
    const throwing = createLoaded<number>(() => {
      throw new Error("boom");
    });
    throwing.reload();
    await flush();
    expect(throwing.error()).toBeInstanceOf(Error);

    const empty = createLoaded<number>(() => Promise.reject(undefined));
    empty.reload();
    await flush();
    expect(empty.error()).toBe("request failed");
  });
});
