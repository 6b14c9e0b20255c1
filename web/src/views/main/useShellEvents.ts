import { useEffect, useRef } from 'react';

type Unlisten = () => void;

/** Subscribes to shell events for the life of a view, even when it goes before the answers arrive. */
export function useShellEvents(subscribe: () => Promise<Unlisten>[]): void {
  const ref = useRef(subscribe);
  useEffect(() => {
    let gone = false;
    const removers: Unlisten[] = [];
    for (const p of ref.current()) void p.then((u) => (gone ? u() : removers.push(u)));
    return () => {
      gone = true;
      removers.forEach((u) => u());
    };
  }, []);
}
