import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { exportPreviewFile, getHistory, getSavepoint, getSavepointChanges, HISTORY_PAGE_SIZE, listAllFilesAt } from '../../commands';
import { pickExportDestination } from '../../commands/pickers';
import type { SavepointInfo } from '../../commands/types';
import { useBusy } from '../../foundation/hooks';
import { useModal } from '../../foundation/modal';
import type { SavepointTarget } from '../../foundation/rootView';
import { describeError, failureText } from '../../notices/describeError';
import { FileTree } from '../files/FileTree';
import type { TreeItem } from '../files/fileTree';
import { readPreview } from '../inspector/previewCache';
import { useDrawn } from '../inspector/useDrawn';
import { displayMessage, savepointTitle } from '../project/displayMessage';

/** The newest page, and when it lacks the save point: the save point and the page after it. */
export async function assembleHistory(projectPath: string, hash: string, got: (list: SavepointInfo[]) => void): Promise<void> {
  const first = (await getHistory(projectPath, null, HISTORY_PAGE_SIZE)) ?? [];
  got(first);
  if (first.some((s) => s.hash === hash)) return;
  const own = await getSavepoint(projectPath, hash);
  const list = own ? [...first, own] : [...first];
  got(list);
  const next = (await getHistory(projectPath, hash, HISTORY_PAGE_SIZE)) ?? [];
  got([...list, ...next]);
}

/** The engine's time text in the web view's default format; a text that is no date is shown as it is. */
function localTime(text: string): string {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
}

function ImageViewer({ target, path, history, onBack }: { target: SavepointTarget; path: string; history: SavepointInfo[]; onBack: () => void }) {
  const { t } = useTranslation();
  const [url, setUrl] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const { busy: exporting, whileBusy: whileExporting } = useBusy();
  const [zoom, setZoom] = useState(false);
  const [compare, setCompare] = useState<string>('');
  const [compareUrl, setCompareUrl] = useState<string | null>(null);
  const [compareError, setCompareError] = useState<string | null>(null);
  const compareRef = useRef('');
  const dialog = useRef<HTMLDivElement>(null);
  useModal(dialog, onBack);

  useEffect(() => {
    let current = true;
    readPreview(target.projectPath, target.hash, path).then(
      (u) => current && setUrl(u),
      (f) => current && setError(describeError(failureText(f))),
    );
    return () => {
      current = false;
    };
  }, [target, path]);
  const chooseCompare = (hash: string) => {
    setCompare(hash);
    compareRef.current = hash;
    setCompareUrl(null);
    setCompareError(null);
    if (!hash) return;
    readPreview(target.projectPath, hash, path).then(
      (u) => compareRef.current === hash && setCompareUrl(u),
      (f) => compareRef.current === hash && setCompareError(describeError(failureText(f))),
    );
  };
  const doExport = async () => {
    const base = path.split('/').pop() ?? path;
    const dest = await pickExportDestination(base, t('viewer.export'));
    if (!dest) return;
    await whileExporting(async () => {
      try {
        await exportPreviewFile(target.projectPath, target.hash, path, dest);
      } catch (f) {
        setError(describeError(failureText(f)));
      }
    });
  };
  const others = history.filter((s) => s.hash !== target.hash);
  const chosen = history.find((s) => s.hash === compare);
  const drawn = useDrawn(url);
  const compareDrawn = useDrawn(compareUrl);
  const undrawable = <p className="fd-error">{t('inspector.previewUndrawable')}</p>;
  const loading = <p className="hint">{t('viewer.loading')}</p>;
  const image =
    drawn === 'broken' ? undrawable : url && drawn === 'ready' ? (
      <img src={url} alt={path} className={zoom ? 'viewer-image zoomed' : 'viewer-image'} title={t(zoom ? 'viewer.zoomOut' : 'viewer.zoomIn')} onClick={() => setZoom(!zoom)} />
    ) : error ? null : loading;
  const compareImage = compareError ? (
    <p className="fd-error">{compareError}</p>
  ) : compareDrawn === 'broken' ? undrawable : compareUrl && compareDrawn === 'ready' ? (
    <img src={compareUrl} alt={path} className="viewer-image compare-image" />
  ) : loading;
  return (
    <div className="modal-backdrop viewer-backdrop">
      <div ref={dialog} tabIndex={-1} className={compare ? 'modal image-viewer comparing' : 'modal image-viewer'} role="dialog" aria-modal="true" aria-label={t('viewer.title')}>
        <div className="dialog-head">
          <h2>{t('viewer.title')}</h2>
          <button type="button" className="btn small viewer-close" onClick={onBack}>{t('settings.close')}</button>
        </div>
        <div className="row-actions">
          <button type="button" className="btn small viewer-back" onClick={onBack}>{t('viewer.back')}</button>
          <button type="button" className="btn small viewer-export" disabled={exporting} onClick={() => void doExport()}>{t('viewer.export')}</button>
          {history.length > 1 && (
            <label className="field inline">
              <span>{t('viewer.compareLabel')}</span>
              <select name="compare" value={compare} onChange={(e) => chooseCompare(e.target.value)}>
                <option value="">{t('viewer.compareChoose')}</option>
                {others.map((s) => (
                  <option key={s.hash} value={s.hash}>{savepointTitle(s, t)}</option>
                ))}
              </select>
            </label>
          )}
        </div>
        {error && <p className="fd-error viewer-error">{error}</p>}
        {compare ? (
          <div className="viewer-pair">
            <figure>
              <div className="viewer-frame">{image}</div>
              <figcaption>{t('viewer.compareCurrent')}</figcaption>
            </figure>
            <figure>
              <div className="viewer-frame">{compareImage}</div>
              <figcaption>{chosen ? savepointTitle(chosen, t) : compare.slice(0, 8)}</figcaption>
            </figure>
          </div>
        ) : (
          <div className={zoom ? 'viewer-frame zoomed' : 'viewer-frame'}>{image}</div>
        )}
        <p className="mono viewer-path">{path}</p>
      </div>
    </div>
  );
}

export function SavepointWindow({ target }: { target: SavepointTarget }) {
  const { t, i18n } = useTranslation();
  const [history, setHistory] = useState<SavepointInfo[]>([]);
  const [entries, setEntries] = useState<TreeItem[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [image, setImage] = useState<string | null>(null);
  const [treeKey, setTreeKey] = useState(0);

  useEffect(() => {
    assembleHistory(target.projectPath, target.hash, setHistory).catch(() => undefined);
  }, [target]);
  useEffect(() => {
    let current = true;
    setError(null);
    setEntries(null);
    const load =
      target.kind === 'filelist'
        ? listAllFilesAt(target.projectPath, target.hash).then((paths) => (paths ?? []).map((path) => ({ path })))
        : getSavepointChanges(target.projectPath, target.hash).then((list) => list ?? []);
    load.then(
      (list) => current && setEntries(list),
      (f) => current && setError(describeError(failureText(f))),
    );
    return () => {
      current = false;
    };
  }, [target, i18n.language]);

  if (image !== null) {
    return (
      <div className="app secondary-window savepoint-window" data-root-view="savepoint">
        <ImageViewer target={target} path={image} history={history} onBack={() => (setImage(null), setTreeKey((k) => k + 1))} />
      </div>
    );
  }
  const own = history.find((s) => s.hash === target.hash);
  return (
    <div className="app secondary-window savepoint-window" data-root-view="savepoint">
      <header className="window-head">
        <h1>{t(target.kind === 'filelist' ? 'action.viewFileList' : 'action.viewChanges')}</h1>
        {own && (
          <p className="hint savepoint-line">
            {displayMessage(own.message, t)}
            {own.timestamp ? ` — ${localTime(own.timestamp)}` : ''}
          </p>
        )}
      </header>
      <div className="savepoint-body">
        {error ? (
          <p className="fd-error">{error}</p>
        ) : entries === null ? (
          <p className="hint">{t('viewer.loading')}</p>
        ) : entries.length === 0 ? (
          <p className="hint empty-list">{t(target.kind === 'filelist' ? 'viewer.empty' : 'savepoint.changesEmpty')}</p>
        ) : (
          <FileTree key={treeKey} items={entries} onSelectImage={target.kind === 'filelist' ? setImage : undefined} />
        )}
      </div>
    </div>
  );
}
