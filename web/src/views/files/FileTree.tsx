import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ExtensionBadge } from '../../foundation/ExtensionBadge';
import { Icon } from '../../foundation/Icon';
import { useWindowedRows } from '../../foundation/windowed';
import { buildTree, checkState, COUNTED_KINDS, flattenTree, selectablePaths, type TreeItem, type TreeRow } from './fileTree';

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

/** Each row is one fixed height, so that only the rows in view need to be in the document. */
export const TREE_ROW_HEIGHT = 28;
const INDENT = 14;

function FolderRow({ row, props, toggle }: { row: Extract<TreeRow, { kind: 'folder' }>; props: FileTreeProps; toggle: (path: string, open: boolean) => void }) {
  const { t } = useTranslation();
  const { node, label, open } = row;
  const kinds = COUNTED_KINDS.filter((k) => node.counts[k] > 0);
  return (
    <div className="ft-row folder" style={{ paddingLeft: row.depth * INDENT }}>
      {props.selection && <FolderCheck paths={selectablePaths(node)} checked={props.selection.checked} onToggle={props.selection.onToggle} />}
      <button type="button" className="ft-toggle" aria-expanded={open} title={node.path} onClick={() => toggle(node.path, open)}>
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
  );
}

function FileRow({ row, props }: { row: Extract<TreeRow, { kind: 'file' }>; props: FileTreeProps }) {
  const { item } = row;
  const image = isImagePath(item.path) && item.kind !== 'deleted' && !!props.onSelectImage;
  const content = (
    <>
      <Icon name={isImagePath(item.path) ? 'image' : 'file'} size={14} />
      <span className="ft-name" title={item.path}>
        {row.node.name}
      </span>
      {image && <Icon name="eye" size={12} className="ft-eye" />}
      <Kind kind={item.kind} />
      <ExtensionBadge path={item.path} />
    </>
  );
  if (props.selection) {
    const sel = props.selection;
    return (
      <label className="ft-row file">
        <input type="checkbox" disabled={item.kind === 'deleted'} checked={sel.checked.has(item.path)} onChange={(e) => sel.onToggle([item.path], e.target.checked)} />
        {content}
      </label>
    );
  }
  if (props.onSelectFile || image) {
    const selected = props.selectedPath === item.path;
    return (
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
  }
  return <div className="ft-row file static">{content}</div>;
}

export function FileTree(props: FileTreeProps) {
  const root = useMemo(() => buildTree(props.items), [props.items]);
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(() => new Set());
  const rows = useMemo(() => flattenTree(root, collapsed), [root, collapsed]);
  const w = useWindowedRows<HTMLUListElement>(rows.length, TREE_ROW_HEIGHT);
  const toggle = useCallback(
    (path: string, open: boolean) =>
      setCollapsed((prev) => {
        const next = new Set(prev);
        if (open) next.add(path);
        else next.delete(path);
        return next;
      }),
    [],
  );
  if (!props.items.length) return null;
  return (
    <ul
      className="file-tree"
      ref={w.ref}
      onScroll={w.onScroll}
      onKeyDown={w.onKeyDown}
      onFocus={w.onFocus}
      data-count={rows.length}
      style={{ height: rows.length * TREE_ROW_HEIGHT }}
    >
      {w.before > 0 && <li className="ft-spacer" aria-hidden="true" style={{ height: w.before }} />}
      {rows.slice(w.first, w.end).map((row, i) => {
        const index = w.first + i;
        const common = { 'data-row': index, tabIndex: w.tabIndex(index), style: { height: TREE_ROW_HEIGHT } };
        return row.kind === 'folder' ? (
          <li key={`d:${row.node.path}`} className="ft-folder" {...common}>
            <FolderRow row={row} props={props} toggle={toggle} />
          </li>
        ) : (
          <li key={`f:${row.item.path}`} className="ft-file" {...common} style={{ height: TREE_ROW_HEIGHT, paddingLeft: row.depth * INDENT }}>
            <FileRow row={row} props={props} />
          </li>
        );
      })}
      {w.after > 0 && <li className="ft-spacer" aria-hidden="true" style={{ height: w.after }} />}
    </ul>
  );
}
