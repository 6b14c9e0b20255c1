import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { exportPreviewFile, openSavepointWindow } from '../../commands';
import { pickExportDestination } from '../../commands/pickers';
import { lastPathSegment, savepointWindowLabel } from '../../commands/titles';
import type { PluginPanel, SavepointInfo } from '../../commands/types';
import { useBusy } from '../../foundation/hooks';
import { storedCompareLayout, type CompareLayout } from '../../foundation/storage';
import { describeError, failureText } from '../../notices/describeError';
import { BulkCopyBar } from '../files/BulkCopyBar';
import { canCompare, FileDetail, type FileDetailTab } from '../files/FileDetail';
import { isImagePath } from '../files/FileTree';
import { CompareStage } from './CompareStage';
import { InspectorHeader } from './InspectorHeader';
import { InspectorList, type InspectorTab } from './InspectorList';
import { useSavepointContents } from './useSavepointContents';
import { useSettledHash } from './useSettledHash';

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

export function InspectorPanel(p: InspectorPanelProps) {
  const { t, i18n } = useTranslation();
  const lang = i18n.language;
  const hash = useSettledHash(p.savepoint.hash);
  const settling = hash !== p.savepoint.hash;
  // The body keeps showing the loaded save point, and its previous one, while a new choice settles.
  const previousRef = useRef<string | null>(p.previous?.hash ?? null);
  if (!settling) previousRef.current = p.previous?.hash ?? null;
  const previousHash = previousRef.current;

  const [tab, setTab] = useState<InspectorTab>('changes');
  const [selection, setSelection] = useState<FileSelection | null>(null);
  const [detailTab, setDetailTab] = useState<FileDetailTab>('overview');
  const [compare, setCompare] = useState(false);
  const [layout, setLayout] = useState<CompareLayout>(storedCompareLayout);
  const [zoom, setZoom] = useState(false);
  const [slider, setSlider] = useState(50);
  const { busy: exporting, whileBusy: whileExporting } = useBusy();
  const [bulk, setBulk] = useState(false);
  const [picked, setPicked] = useState<Set<string>>(() => new Set());

  const selectFile = useCallback((sel: FileSelection | null) => {
    setSelection(sel);
    if (!sel) setDetailTab('overview');
  }, []);

  // A newly loaded save point starts with a clean view.
  useEffect(() => {
    setBulk(false);
    setPicked(new Set());
    selectFile(null);
    setCompare(false);
    setZoom(false);
  }, [p.projectPath, hash, lang, selectFile]);
  const { changes, files, error, setError, previewPath, setPreviewPath } = useSavepointContents(p.projectPath, hash, lang, tab === 'files');

  const focusAt = p.focusFile?.at;
  useEffect(() => {
    if (p.focusFile) setSelection({ path: p.focusFile.path, kind: undefined, noVersion: true });
    // eslint-disable-next-line react-hooks/exhaustive-deps -- only a new request from the changes column moves the selection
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

  const onExport = async () => {
    if (!previewPath) return;
    const dest = await pickExportDestination(lastPathSegment(previewPath), t('viewer.export'));
    if (!dest) return;
    await whileExporting(async () => {
      try {
        await exportPreviewFile(p.projectPath, hash, previewPath, dest);
      } catch (failure) {
        setError(describeError(failureText(failure)));
      }
    });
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
  const highlighted = selection?.path ?? previewPath;
  const treeProps = {
    onSelectImage: (path: string) => setPreviewPath(path),
    onSelectFile: (path: string, kind: string | undefined) => selectFile({ path, kind, noVersion: false }),
    selectedPath: highlighted,
    selection: bulk ? { checked: picked, onToggle: togglePick } : undefined,
  };

  return (
    <div className={settling ? 'inspector-panel settling' : 'inspector-panel'}>
      <InspectorHeader
        savepoint={sp}
        isCurrent={p.isCurrent}
        busy={p.busy}
        canRestoreAll={p.canRestoreAll}
        now={p.now}
        onClose={p.onClose}
        onRestore={p.onRestore}
        onRestoreAll={p.onRestoreAll}
        onOpenWindow={() => {
          const kind = tab === 'files' ? 'filelist' : 'changes';
          void openSavepointWindow(savepointWindowLabel(kind, sp.hash), kind, p.projectPath, sp.hash);
        }}
      />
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
          <InspectorList
            tab={tab}
            panels={p.panels}
            error={error}
            changes={changes}
            files={files}
            bulk={bulk}
            onToggleBulk={() => {
              setBulk(!bulk);
              setPicked(new Set());
            }}
            tree={treeProps}
          />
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
