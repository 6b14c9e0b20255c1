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

export function splitPath(path: string): { folder: string; name: string } {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? { folder: '', name: path } : { folder: path.slice(0, slash + 1), name: path.slice(slash + 1) };
}

export function cloudRestoreKey(pluginName: string, folder: { manifest_id: string }): string {
  return `${pluginName}\u0000${folder.manifest_id}`;
}
