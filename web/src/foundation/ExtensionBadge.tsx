import { badgeLabel, extensionKind, fileExtension } from './paths';

export function ExtensionBadge({ path }: { path: string }) {
  const extension = fileExtension(path);
  if (extension === null) return null;
  return (
    <span className="ft-extension" data-extension-kind={extensionKind(extension)} title={`.${extension}`}>
      {badgeLabel(extension)}
    </span>
  );
}
