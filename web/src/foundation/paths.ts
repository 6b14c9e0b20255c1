export type ExtensionKind = 'pdf' | 'image' | 'text' | 'document' | 'other';

const IMAGE = new Set(['avif', 'bmp', 'gif', 'heic', 'heif', 'jpeg', 'jpg', 'png', 'psd', 'svg', 'tif', 'tiff', 'webp']);
const TEXT = new Set([
  'c', 'conf', 'cpp', 'css', 'csv', 'go', 'h', 'hpp', 'html', 'ini', 'java', 'js', 'json', 'jsx', 'log', 'md', 'mdx',
  'php', 'plist', 'py', 'rb', 'rs', 'scss', 'sh', 'sql', 'swift', 'toml', 'ts', 'tsx', 'txt', 'xml', 'yaml', 'yml',
]);
const DOCUMENT = new Set(['doc', 'docx', 'key', 'numbers', 'odp', 'ods', 'odt', 'pages', 'ppt', 'pptx', 'rtf', 'xls', 'xlsx']);

/** The extension as written; none for dot files, names ending in "." and names without one. */
export function fileExtension(path: string): string | null {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || dot === name.length - 1) return null;
  return name.slice(dot + 1);
}

export function extensionKind(extension: string): ExtensionKind {
  const e = extension.toLowerCase();
  if (e === 'pdf') return 'pdf';
  if (IMAGE.has(e)) return 'image';
  if (TEXT.has(e)) return 'text';
  if (DOCUMENT.has(e)) return 'document';
  return 'other';
}

export function badgeLabel(extension: string): string {
  return extension.length > 6 ? `${extension.slice(0, 6)}...` : extension;
}

/** A folder entry ("art/layers/") keeps its slash on its name ("layers/"). */
export function splitPath(path: string): { folder: string; name: string } {
  const slash = path.lastIndexOf('/', path.endsWith('/') ? path.length - 2 : path.length);
  return slash < 0 ? { folder: '', name: path } : { folder: path.slice(0, slash + 1), name: path.slice(slash + 1) };
}

export function cloudRestoreKey(pluginName: string, folder: { manifest_id: string }): string {
  return `${pluginName}\u0000${folder.manifest_id}`;
}

/**
 * Leaves out the folder entries ("layers/", the engine's own rows for a
 * folder that came or went) that have something else listed under them: the
 * files say it already, and counted as well they made "18 changes" of 14
 * files. A folder with nothing listed under it (an empty one) stays.
 */
export function foldFolders<T>(items: readonly T[], pathOf: (item: T) => string): T[] {
  if (!items.some((item) => pathOf(item).endsWith('/'))) return items.slice();
  const covered = new Set<string>();
  for (const item of items) {
    const path = pathOf(item);
    // Every folder above this entry, "a/" and "a/b/" for "a/b/c".
    for (let at = path.indexOf('/'); at >= 0 && at < path.length - 1; at = path.indexOf('/', at + 1)) covered.add(path.slice(0, at + 1));
  }
  return items.filter((item) => {
    const path = pathOf(item);
    return !(path.endsWith('/') && covered.has(path));
  });
}
