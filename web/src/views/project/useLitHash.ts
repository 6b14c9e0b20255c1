import { useEffect, useRef, useState } from 'react';

export const LIT_MS = 3200;

/** A save point that newly appeared at the top is lit for a moment; the first newest one is not. */
export function useLitHash(checking: boolean, newestHash: string | null): string | null {
  const [litHash, setLitHash] = useState<string | null>(null);
  const seenNewest = useRef<string | null | undefined>(undefined);
  const litTimer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(litTimer.current), []);
  useEffect(() => {
    if (checking) return;
    if (seenNewest.current === undefined) {
      seenNewest.current = newestHash;
      return;
    }
    if (newestHash === seenNewest.current) return;
    seenNewest.current = newestHash;
    if (!newestHash) return;
    setLitHash(newestHash);
    window.clearTimeout(litTimer.current);
    litTimer.current = window.setTimeout(() => setLitHash(null), LIT_MS);
  }, [checking, newestHash]);
  return litHash;
}
