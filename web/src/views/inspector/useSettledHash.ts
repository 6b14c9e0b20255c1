import { useEffect, useState } from 'react';

export const SETTLE_MS = 160;

/** The first chosen save point loads at once; later choices once they stayed for a moment. */
export function useSettledHash(hash: string): string {
  const [loaded, setLoaded] = useState(hash);
  useEffect(() => {
    if (hash === loaded) return;
    const timer = window.setTimeout(() => setLoaded(hash), SETTLE_MS);
    return () => window.clearTimeout(timer);
  }, [hash, loaded]);
  return loaded;
}
