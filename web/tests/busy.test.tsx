import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useBusy } from '../src/foundation/hooks';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Busy = ReturnType<typeof useBusy>;
let root: Root;
let hook: Busy;

function Host() {
  hook = useBusy();
  return null;
}

/** A piece of work the test ends when it likes. */
function deferred() {
  let settle!: { resolve: (v: string) => void; reject: (e: unknown) => void };
  const promise = new Promise<string>((resolve, reject) => (settle = { resolve, reject }));
  return { promise, ...settle };
}

beforeEach(async () => {
  root = createRoot(document.createElement('div'));
  await act(async () => root.render(<Host />));
});
afterEach(() => act(() => root.unmount()));

describe('useBusy', () => {
  it.each([
    { name: 'a success', keepOnSuccess: false, fails: false, after: false },
    { name: 'a failure', keepOnSuccess: false, fails: true, after: false },
    { name: 'a success that keeps the flag', keepOnSuccess: true, fails: false, after: true },
    { name: 'a failure where a success would keep the flag', keepOnSuccess: true, fails: true, after: false },
  ])('raises the flag while the work runs and after $name leaves it $after', async ({ keepOnSuccess, fails, after }) => {
    const work = deferred();
    let run!: Promise<string>;
    await act(async () => {
      run = hook.whileBusy(() => work.promise, { keepOnSuccess });
      // Read in the same turn the work started: a second start must already see it.
      expect(hook.busyRef.current).toBe(true);
    });
    expect(hook.busy).toBe(true);
    const outcome = run.then(
      (value) => ({ value }),
      (error: unknown) => ({ error }),
    );
    await act(async () => {
      if (fails) work.reject(new Error('broken'));
      else work.resolve('done');
      await outcome;
    });
    expect(await outcome).toEqual(fails ? { error: new Error('broken') } : { value: 'done' });
    expect(hook.busy).toBe(after);
    expect(hook.busyRef.current).toBe(after);
  });

  it('lowers the flag when the work throws before its first await', async () => {
    await act(async () => {
      await hook
        .whileBusy(() => {
          throw new Error('at once');
        })
        .catch(() => undefined);
    });
    expect(hook.busy).toBe(false);
    expect(hook.busyRef.current).toBe(false);
  });
});
