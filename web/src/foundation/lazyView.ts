// A view whose code comes in a chunk of its own, loaded when it is first
// drawn: what the main window's first frame does not show, it does not parse.
import { lazy, type ComponentType } from 'react';

export function lazyView<M, K extends keyof M>(load: () => Promise<M>, name: K): M[K] {
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  const view = lazy(async () => ({ default: (await load())[name] as ComponentType<any> }));
  return view as unknown as M[K];
}
