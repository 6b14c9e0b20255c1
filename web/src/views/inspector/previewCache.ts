// Image previews as data URLs, shared by every view of the window. The map is
// bounded because each entry can be megabytes; the oldest insertion goes first.
import { getPreviewDataUrl } from '../../commands';

export const PREVIEW_CACHE_LIMIT = 30;

const cache = new Map<string, string>();

export function previewKey(projectPath: string, hash: string, path: string): string {
  return `${projectPath}::${hash}::${path}`;
}

function store(key: string, url: string): void {
  // A later answer for a key already held overwrites it in its place.
  if (!cache.has(key) && cache.size >= PREVIEW_CACHE_LIMIT) {
    const first = cache.keys().next().value;
    if (first !== undefined) cache.delete(first);
  }
  cache.set(key, url);
}

export async function readPreview(projectPath: string, hash: string, path: string): Promise<string> {
  const key = previewKey(projectPath, hash, path);
  const hit = cache.get(key);
  if (hit !== undefined) return hit;
  const url = await getPreviewDataUrl(projectPath, hash, path);
  store(key, url);
  return url;
}

export function cachedPreviewCount(): number {
  return cache.size;
}

export function clearPreviewCache(): void {
  cache.clear();
}
