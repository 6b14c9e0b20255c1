import type { SavepointInfo } from '../../commands/types';

/** The loaded list with the page's save points it does not hold yet, in order. */
export function mergeByHash(loaded: SavepointInfo[], page: SavepointInfo[]): SavepointInfo[] {
  const known = new Set(loaded.map((sp) => sp.hash));
  return [...loaded, ...page.filter((sp) => !known.has(sp.hash))];
}
