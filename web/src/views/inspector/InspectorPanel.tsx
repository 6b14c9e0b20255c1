import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { exportPreviewFile, getSavepointChanges, listAllFilesAt, openSavepointWindow } from '../../commands';
import { pickExportDestination } from '../../commands/pickers';
import { lastPathSegment, savepointWindowLabel } from '../../commands/titles';
import type { ChangeEntry, PluginPanel, SavepointInfo } from '../../commands/types';
import { useDismiss } from '../../foundation/hooks';
import { Icon } from '../../foundation/Icon';
import { storedCompareLayout, type CompareLayout } from '../../foundation/storage';
import { formatFullTime, formatRelativeTime } from '../../foundation/time';
import { describeError, failureText } from '../../notices/describeError';
import { BulkCopyBar } from '../files/BulkCopyBar';
import { canCompare, FileDetail, type FileDetailTab } from '../files/FileDetail';
import { FileTree, isImagePath } from '../files/FileTree';
import { displayMessage } from '../project/displayMessage';
import { CompareStage } from './CompareStage';
import { PluginPanelFrame } from './PluginPanelFrame';
import { Placeholders } from '../../foundation/Placeholders';

export const SETTLE_MS = 160;

type Tab = 'changes' | 'files' | 'plugins';
interface FileSelection {
  path: string;
  kind: string | undefined;
  noVersion: boolean;
}

export interface InspectorPanelProps {
  projectPath: string;
  savepoint: SavepointInfo;
  previous: SavepointInfo | null;
  isCurrent: boolean;
  busy: boolean;
  panels: PluginPanel[];
  now: number;
  focusFile: { path: string; at: number } | null;
  onWideChange: (wide: boolean) => void;
  onRestore: (hash: string) => void;
  onRestoreAll: (hash: string) => void;
  canRestoreAll: boolean;
  onClose: () => void;
}

/** The first chosen save point loads at once; later choices once they stayed for a moment. */
function useSettledHash(hash: string): string {
  const [loaded, setLoaded] = useState(hash);
  useEffect(() => {
    if (hash === loaded) return;
    const timer = window.setTimeout(() => setLoaded(hash), SETTLE_MS);
    return () => window.clearTimeout(timer);
  }, [hash, loaded]);
  return loaded;
}

function readDate(timestamp: string): Date | null {
  const d = new Date(timestamp);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function InspectorPanel(p: InspectorPanelProps) {
  const { t, i18n } = useTranslation();
  const lang = i18n.language;
  const hash = useSettledHash(p.savepoint.hash);
  const settling = hash !== p.savepoint.hash;
  // The body keeps showing the loaded save point, and its previous one, while a new choice settles.
  const previousRef = useRef<string | null>(p.previous?.hash ?? null);
  if (!settling) previousRef.current = p.previous?.hash ?? null;
  const previousHash = previousRef.current;

  const [tab, setTab] = useState<Tab>('changes');
  const [changes, setChanges] = useState<ChangeEntry[] | null>(null);
  const [files, setFiles] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  // The image belongs to the save point it was picked in. On a switch the
  // stage renders (and asks for its preview) before the reset below runs, so
  // an image of the last save point must not be asked of the new one.
  const [preview, setPreview] = useState<{ at: string; path: string } | null>(null);
  const previewPath = preview?.at === hash ? preview.path : null;
  const setPreviewPath = useCallback((path: string | null) => setPreview(path ? { at: hash, path } : null), [hash]);
  const [selection, setSelection] = useState<FileSelection | null>(null);
  const [detailTab, setDetailTab] = useState<FileDetailTab>('overview');
  const [compare, setCompare] = useState(false);
  const [layout, setLayout] = useState<CompareLayout>(storedCompareLayout);
  const [zoom, setZoom] = useState(false);
  const [slider, setSlider] = useState(50);
  const [exporting, setExporting] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [bulk, setBulk] = useState(false);
  const [picked, setPicked] = useState<Set<string>>(() => new Set());
  const loadedRef = useRef(hash);
  loadedRef.current = hash;

  const selectFile = useCallback((sel: FileSelection | null) => {
    setSelection(sel);
    if (!sel) setDetailTab('overview');
  }, []);

  // A newly loaded save point starts clean, and its changes are read.
  useEffect(() => {
    setBulk(false);
    setPicked(new Set());
    setChanges(null);
    setFiles(null);
    setError(null);
    setPreview(null);
    selectFile(null);
    setCompare(false);
    setZoom(false);
    getSavepointChanges(p.projectPath, hash).then(
      (list) => {
        if (loadedRef.current !== hash) return;
        setChanges(list);
        const first = list.find((c) => c.kind !== 'deleted' && isImagePath(c.path));
        setPreview(first ? { at: hash, path: first.path } : null);
      },
      (failure) => loadedRef.current === hash && setError(describeError(failureText(failure))),
    );
  }, [p.projectPath, hash, lang, selectFile]);

  useEffect(() => {
    if (tab !== 'files' || files !== null) return;
    const at = hash;
    listAllFilesAt(p.projectPath, at).then(
      (list) => loadedRef.current === at && setFiles(list),
      (failure) => loadedRef.current === at && setError(describeError(failureText(failure))),
    );
  }, [tab, files, hash, p.projectPath]);

  const focusAt = p.focusFile?.at;
  useEffect(() => {
    if (p.focusFile) setSelection({ path: p.focusFile.path, kind: undefined, noVersion: true });
    // Only a new request from the changes column moves the selection.
  }, [focusAt]);

  useEffect(() => {
    if (tab === 'plugins' && p.panels.length === 0) setTab('changes');
  }, [tab, p.panels.length]);

  useEffect(() => setZoom(false), [previewPath, compare]);

  const effectiveDetailTab: FileDetailTab =
    detailTab === 'compare' && selection && !canCompare(selection.noVersion, selection.kind) ? 'overview' : detailTab;
  const wide = !!selection && tab !== 'plugins' && effectiveDetailTab === 'compare';
  const onWideChange = p.onWideChange;
  useEffect(() => onWideChange(wide), [wide, onWideChange]);
  useEffect(() => () => onWideChange(false), [onWideChange]);

  const stepping = useMemo(() => {
    if (tab === 'files' && files) return files.filter(isImagePath);
    return (changes ?? []).filter((c) => c.kind !== 'deleted' && isImagePath(c.path)).map((c) => c.path);
  }, [tab, files, changes]);
  const addedHere = !!previewPath && (changes ?? []).some((c) => c.path === previewPath && c.kind === 'added');

  const menuRef = useRef<HTMLDivElement>(null);
  const closeMenu = useCallback(() => setMenuOpen(false), []);
  useDismiss(menuRef, menuOpen, closeMenu);
  // The menu acts on the chosen save point, as the header does, so only a new
  // choice closes it; the body catching up with a choice made just before the
  // menu was opened leaves it open.
  useEffect(closeMenu, [p.savepoint.hash, closeMenu]);

  const onExport = async () => {
    if (!previewPath) return;
    const dest = await pickExportDestination(lastPathSegment(previewPath), t('viewer.export'));
    if (!dest) return;
    setExporting(true);
    try {
      await exportPreviewFile(p.projectPath, hash, previewPath, dest);
    } catch (failure) {
      setError(describeError(failureText(failure)));
    } finally {
      setExporting(false);
    }
  };

  const togglePick = (paths: string[], on: boolean) =>
    setPicked((prev) => {
      const next = new Set(prev);
      for (const path of paths) {
        if (on) next.add(path);
        else next.delete(path);
      }
      return next;
    });

  const sp = p.savepoint;
  const title = displayMessage(sp.message, t) || sp.hash.slice(0, 8);
  const when = readDate(sp.timestamp);
  const bulkToggle = (
    <button
      type="button"
      className="chip bulk-toggle"
      aria-pressed={bulk}
      onClick={() => {
        setBulk(!bulk);
        setPicked(new Set());
      }}
    >
      <Icon name="check" size={12} /> {bulk ? t('bulk.stop') : t('bulk.start')}
    </button>
  );
  const highlighted = selection?.path ?? previewPath;
  const treeProps = {
    onSelectImage: (path: string) => setPreviewPath(path),
    onSelectFile: (path: string, kind: string | undefined) => selectFile({ path, kind, noVersion: false }),
    selectedPath: highlighted,
    selection: bulk ? { checked: picked, onToggle: togglePick } : undefined,
  };

  let list;
  if (tab === 'plugins') {
    list = (
      <div className="plugin-panels">
        {p.panels.map((panel) => (
          <div key={panel.name} className="plugin-panel">
            <h4>{panel.name}</h4>
            <PluginPanelFrame panel={panel} />
          </div>
        ))}
      </div>
    );
  } else if (error) {
    list = (
      <p className="fd-error" role="alert">
        {error}
      </p>
    );
  } else if (tab === 'changes') {
    if (changes === null) list = <Placeholders count={3} label={t('viewer.loading')} />;
    else if (changes.length === 0) list = <p className="hint">{t('savepoint.changesEmpty')}</p>;
    else list = (
      <>
        <KindSummary changes={changes} />
        {bulkToggle}
        <FileTree items={changes} {...treeProps} />
      </>
    );
  } else if (files === null) list = <Placeholders count={4} label={t('viewer.loading')} />;
  else if (files.length === 0) list = <p className="hint">{t('inspector.filesEmpty')}</p>;
  else list = (
    <>
      {bulkToggle}
      <FileTree items={files.map((path) => ({ path }))} {...treeProps} />
    </>
  );

  return (
    <div className={settling ? 'inspector-panel settling' : 'inspector-panel'}>
      <div className="insp-head">
        <span className="eyebrow">{t('inspector.eyebrow')}</span>
        <span className="mono">{sp.hash.slice(0, 8)}</span>
        {p.isCurrent && <span className="tag here">{t('position.current')}</span>}
        <button type="button" className="icon-btn drawer-close" aria-label={t('settings.close')} title={t('settings.close')} onClick={p.onClose}>
          <Icon name="x" />
        </button>
      </div>
      <h2 className="insp-title">{title}</h2>
      <p className="insp-time">
        {when ? formatFullTime(when, lang) : '—'}
        {when && ` · ${formatRelativeTime(when.getTime(), p.now, lang)}`}
      </p>
      <div className="row-actions insp-actions">
        <button type="button" className="btn primary" disabled={p.isCurrent || p.busy} onClick={() => p.onRestore(sp.hash)}>
          <Icon name="history" /> {p.isCurrent ? t('inspector.restoreCurrent') : t('action.restore')}
        </button>
        <button
          type="button"
          className="btn"
          onClick={() => {
            const kind = tab === 'files' ? 'filelist' : 'changes';
            void openSavepointWindow(savepointWindowLabel(kind, sp.hash), kind, p.projectPath, sp.hash);
          }}
        >
          <Icon name="external" /> {t('inspector.openWindow')}
        </button>
        <div className="menu-anchor" ref={menuRef}>
          <button type="button" className="icon-btn" aria-label={t('inspector.moreActions')} title={menuOpen ? undefined : t('inspector.moreActions')} aria-expanded={menuOpen} onClick={() => setMenuOpen(!menuOpen)}>
            <Icon name="more" />
          </button>
          {menuOpen && (
            <div className="menu" role="menu">
              <button
                type="button"
                role="menuitem"
                title={t('restoreAll.actionHint')}
                disabled={p.busy || !p.canRestoreAll}
                onClick={() => {
                  setMenuOpen(false);
                  p.onRestoreAll(sp.hash);
                }}
              >
                <Icon name="swap" /> {t('restoreAll.action')}
              </button>
            </div>
          )}
        </div>
      </div>
      {previewPath && tab !== 'plugins' && (
        <CompareStage
          projectPath={p.projectPath}
          hash={hash}
          previousHash={previousHash}
          path={previewPath}
          addedHere={addedHere}
          compare={compare}
          setCompare={setCompare}
          layout={layout}
          setLayout={setLayout}
          slider={slider}
          setSlider={setSlider}
          zoom={zoom}
          setZoom={setZoom}
          stepping={stepping}
          setPreviewPath={setPreviewPath}
          exporting={exporting}
          onExport={() => void onExport()}
        />
      )}
      <div className="tabs-row" role="tablist">
        <button type="button" role="tab" className="tab" aria-selected={tab === 'changes'} onClick={() => setTab('changes')}>
          {t('inspector.tab.changes')} {changes && <span className="chip-count">{changes.length}</span>}
        </button>
        <button type="button" role="tab" className="tab" aria-selected={tab === 'files'} onClick={() => setTab('files')}>
          {t('inspector.tab.files')} {files && <span className="chip-count">{files.length}</span>}
        </button>
        {p.panels.length > 0 && (
          <button type="button" role="tab" className="tab" aria-selected={tab === 'plugins'} onClick={() => setTab('plugins')}>
            {t('inspector.tab.plugins')} <span className="chip-count">{p.panels.length}</span>
          </button>
        )}
      </div>
      <div className={selection && tab !== 'plugins' ? 'insp-body split' : 'insp-body'}>
        <div className="insp-list">
          {list}
          {bulk && tab !== 'plugins' && <BulkCopyBar projectPath={p.projectPath} hash={hash} picked={picked} onClearPicked={() => setPicked(new Set())} />}
        </div>
        {selection && tab !== 'plugins' && (
          <FileDetail
            projectPath={p.projectPath}
            hash={hash}
            previousHash={previousHash}
            path={selection.path}
            kind={selection.kind}
            noVersion={selection.noVersion}
            tab={effectiveDetailTab}
            onTabChange={setDetailTab}
            onClose={() => selectFile(null)}
          />
        )}
      </div>
    </div>
  );
}

function KindSummary({ changes }: { changes: ChangeEntry[] }) {
  const { t } = useTranslation();
  const kinds = (['modified', 'added', 'deleted'] as const).map((k) => ({ k, n: changes.filter((c) => c.kind === k).length })).filter((x) => x.n > 0);
  return (
    <div className="kind-summary">
      <div className="kind-bar">
        {kinds.map(({ k, n }) => (
          <span key={k} className={`kind-seg kind-${k}`} style={{ flexGrow: n }} />
        ))}
      </div>
      <ul className="kind-legend">
        {kinds.map(({ k, n }) => (
          <li key={k}>
            <span className={`ft-dot kind-${k}`} /> {t(`changes.kind.${k}`)} {n}
          </li>
        ))}
      </ul>
    </div>
  );
}
