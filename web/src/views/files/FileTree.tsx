import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ExtensionBadge } from '../../foundation/ExtensionBadge';
import { Icon } from '../../foundation/Icon';
import { buildTree, checkState, collapseChain, COUNTED_KINDS, isFolder, selectablePaths, type TreeItem, type TreeNode } from './fileTree';

const IMAGE_EXTENSIONS = /\.(png|jpe?g|webp|gif|bmp)$/i;
export const isImagePath = (path: string) => IMAGE_EXTENSIONS.test(path);

export interface FileTreeProps {
  items: TreeItem[];
  onSelectImage?: (path: string) => void;
  onSelectFile?: (path: string, kind: string | undefined) => void;
  selectedPath?: string | null;
  selection?: { checked: ReadonlySet<string>; onToggle: (paths: string[], checked: boolean) => void };
}

function FolderCheck({ paths, checked, onToggle }: { paths: string[]; checked: ReadonlySet<string>; onToggle: (paths: string[], on: boolean) => void }) {
  const ref = useRef<HTMLInputElement>(null);
  const state = checkState(paths, checked);
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = state === 'some';
  }, [state]);
  return (
    <input
      ref={ref}
      type="checkbox"
      disabled={paths.length === 0}
      checked={paths.length > 0 && state === 'all'}
      onClick={(e) => e.stopPropagation()}
      onChange={(e) => onToggle(paths, e.target.checked)}
    />
  );
}

function Kind({ kind }: { kind?: string }) {
  const { t } = useTranslation();
  if (!kind) return null;
  return (
    <span className={`kind-badge kind-${kind}`} title={t(`changes.kind.${kind}`)}>
      {t(`changes.kindShort.${kind}`)}
    </span>
  );
}

export function FileTree(props: FileTreeProps) {
  const { t } = useTranslation();
  const root = useMemo(() => buildTree(props.items), [props.items]);
  const [collapsed, setCollapsed] = useState<Set<string>>(() => new Set());
  if (!props.items.length) return null;

  const renderNode = (start: TreeNode, depth: number) => {
    if (isFolder(start)) {
      const { label, node } = collapseChain(start);
      const open = !collapsed.has(node.path);
      const kinds = COUNTED_KINDS.filter((k) => node.counts[k] > 0);
      return (
        <li key={`d:${node.path}`} className="ft-folder">
          <div className="ft-row folder" style={{ paddingLeft: depth * 14 }}>
            {props.selection && <FolderCheck paths={selectablePaths(node)} checked={props.selection.checked} onToggle={props.selection.onToggle} />}
            <button
              type="button"
              className="ft-toggle"
              aria-expanded={open}
              onClick={() =>
                setCollapsed((prev) => {
                  const next = new Set(prev);
                  if (open) next.add(node.path);
                  else next.delete(node.path);
                  return next;
                })
              }
            >
              <Icon name={open ? 'chevron-down' : 'chevron-right'} size={12} />
              <Icon name="folder" size={14} />
              <span className="ft-name">{label}</span>
              {kinds.length ? (
                kinds.map((k) => (
                  <span key={k} className={`ft-dot kind-${k}`} title={t(`changes.kind.${k}`)}>
                    {node.counts[k]}
                  </span>
                ))
              ) : (
                <span className="ft-total">{node.counts.total}</span>
              )}
            </button>
          </div>
          {open && node.sorted.length > 0 && <ul>{node.sorted.map((kid) => renderNode(kid, depth + 1))}</ul>}
        </li>
      );
    }
    const item = start.file as TreeItem;
    const image = isImagePath(item.path) && item.kind !== 'deleted' && !!props.onSelectImage;
    const content = (
      <>
        <Icon name={isImagePath(item.path) ? 'image' : 'file'} size={14} />
        <span className="ft-name">{start.name}</span>
        {image && <Icon name="eye" size={12} className="ft-eye" />}
        <Kind kind={item.kind} />
        <ExtensionBadge path={item.path} />
      </>
    );
    const selected = props.selectedPath === item.path;
    let row;
    if (props.selection) {
      const sel = props.selection;
      row = (
        <label className="ft-row file">
          <input
            type="checkbox"
            disabled={item.kind === 'deleted'}
            checked={sel.checked.has(item.path)}
            onChange={(e) => sel.onToggle([item.path], e.target.checked)}
          />
          {content}
        </label>
      );
    } else if (props.onSelectFile || image) {
      row = (
        <button
          type="button"
          className={selected ? 'ft-row file selected' : 'ft-row file'}
          aria-current={selected ? 'true' : undefined}
          onClick={() => {
            props.onSelectFile?.(item.path, item.kind);
            if (image) props.onSelectImage?.(item.path);
          }}
        >
          {content}
        </button>
      );
    } else {
      row = <div className="ft-row file static">{content}</div>;
    }
    return (
      <li key={`f:${item.path}`} className="ft-file" style={{ paddingLeft: depth * 14 }}>
        {row}
      </li>
    );
  };

  return <ul className="file-tree">{root.sorted.map((n) => renderNode(n, 0))}</ul>;
}
