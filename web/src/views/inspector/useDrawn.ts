import { useEffect, useState } from 'react';

/**
 * Whether the web view can draw a picture: "decoding" until it has decoded
 * it (a large one takes seconds after its data arrived, and until then an
 * image element draws nothing), "ready", or "broken" when it cannot, as for
 * a picture past what the web view decodes or damaged bytes.
 */
export type Drawn = 'none' | 'decoding' | 'ready' | 'broken';

export function useDrawn(url: string | null): Drawn {
  const [state, setState] = useState<{ url: string; drawn: Drawn } | null>(null);
  useEffect(() => {
    if (!url) return;
    let current = true;
    const probe = new Image();
    probe.src = url;
    probe.decode().then(
      () => current && setState({ url, drawn: 'ready' }),
      () => current && setState({ url, drawn: 'broken' }),
    );
    return () => {
      current = false;
    };
  }, [url]);
  if (!url) return 'none';
  return state?.url === url ? state.drawn : 'decoding';
}
