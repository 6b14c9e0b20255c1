import { useEffect, useState } from 'react';
import { previewKey, readPreview } from './previewCache';

export interface PreviewState {
  key: string | null;
  url: string | null;
  error: unknown;
}

/** The preview of one version of a file; empty without a hash or path, reset when they change. */
export function usePreview(projectPath: string, hash: string | null, path: string | null): PreviewState & { loading: boolean } {
  const key = hash && path ? previewKey(projectPath, hash, path) : null;
  const [state, setState] = useState<PreviewState>({ key: null, url: null, error: null });
  useEffect(() => {
    if (!hash || !path) return;
    let current = true;
    readPreview(projectPath, hash, path).then(
      (url) => current && setState({ key: previewKey(projectPath, hash, path), url, error: null }),
      (error) => current && setState({ key: previewKey(projectPath, hash, path), url: null, error: error ?? 'unknown' }),
    );
    return () => {
      current = false;
    };
  }, [projectPath, hash, path]);
  if (!key || state.key !== key) return { key, url: null, error: null, loading: key !== null };
  return { ...state, loading: false };
}
