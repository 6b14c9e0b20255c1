import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { copyVersionToLatest, exportPreviewFile, openCurrentFile, planCopyVersion, revealFileInExplorer } from '../../commands';
import { pickExportDestination } from '../../commands/pickers';
import { lastPathSegment } from '../../commands/titles';
import type { CopyOutcome } from '../../commands/types';
import { useBusy } from '../../foundation/hooks';
import { Icon } from '../../foundation/Icon';
import { splitPath } from '../../foundation/paths';
import { describeError, failureText, type FailurePlace } from '../../notices/describeError';
import { offersUndo, useCopyUndo } from '../project/recentOperation';
import { CopyChoice } from './CopyChoice';
import { FileCompareTab } from './FileCompareTab';
import { FileHistoryTab } from './FileHistoryTab';
import { useComparison } from './useComparison';
import { useFileHistory } from './useFileHistory';
import { openVersions } from './viewOnly';

export { rowVersion } from './FileHistoryTab';

export type FileDetailTab = 'overview' | 'history' | 'compare';

export interface FileDetailProps {
  projectPath: string;
  hash: string;
  previousHash: string | null;
  path: string;
  kind: string | undefined;
  noVersion: boolean;
  tab: FileDetailTab;
  onTabChange: (tab: FileDetailTab) => void;
  onClose: () => void;
}

/** Whether the Compare tab is offered for a selection. */
export function canCompare(noVersion: boolean, kind: string | undefined): boolean {
  return !noVersion && kind !== 'added' && kind !== 'deleted';
}

export function FileDetail(p: FileDetailProps) {
  const { t } = useTranslation();
  const { projectPath, hash, previousHash, path } = p;
  const deleted = p.kind === 'deleted';
  const compareAllowed = canCompare(p.noVersion, p.kind);
  const tab: FileDetailTab = p.tab === 'compare' && !compareAllowed ? 'overview' : p.tab;
  const { folder, name } = splitPath(path);

  const { busy: working, whileBusy: whileWorking } = useBusy();
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [pendingChoice, setPendingChoice] = useState<string | null>(null);
  const [result, setResult] = useState<CopyOutcome | null>(null);
  // Another file starts with nothing said about the last one.
  useEffect(() => {
    setError(null);
    setNote(null);
    setPendingChoice(null);
    setResult(null);
  }, [projectPath, path]);
  const history = useFileHistory(projectPath, path, setError);

  const run = async (action: () => Promise<void>, place?: FailurePlace) => {
    setError(null);
    await whileWorking(async () => {
      try {
        await action();
      } catch (failure) {
        setError(describeError(failureText(failure), undefined, undefined, place));
      }
    });
  };
  const openCurrent = (file: string) => run(() => openCurrentFile(projectPath, file), 'workingFile');

  const { recent, undo } = useCopyUndo(projectPath, result && [result], () => {
    setResult(null);
    setNote(t('file.copyUndone'));
  });
  // The question, or a failure, appears below the buttons that asked it, often below the fold.
  const revealOnOpen = useCallback((box: HTMLDivElement | null) => box?.scrollIntoView?.({ block: 'nearest' }), []);
  const copied = async (version: string, alongside: boolean) => {
    setResult(await copyVersionToLatest(projectPath, version, path, alongside));
    // The journal now holds this copy; its undo offer waits for that reading.
    recent.refresh();
  };

  const copy = (version: string, alongside: boolean) =>
    run(async () => {
      setPendingChoice(null);
      await copied(version, alongside);
    });

  const startCopy = (version: string) =>
    run(async () => {
      setNote(null);
      setResult(null);
      setPendingChoice(null);
      const plan = await planCopyVersion(projectPath, version, path);
      if (!plan.at_latest) setNote(t('file.copyNotLatest'));
      else if (plan.current === 'same') setNote(t('file.copySame'));
      else if (plan.current === 'missing') await copied(version, false);
      else setPendingChoice(version);
    });

  const openVersion = (version: string) => run(() => openVersions(projectPath, path, [version]));

  // A copy of the version anywhere the user likes: the way to a file no app here opens.
  const exportVersion = (version: string) =>
    run(async () => {
      setNote(null);
      const dest = await pickExportDestination(name, t('file.exportVersion'));
      if (!dest) return;
      await exportPreviewFile(projectPath, version, path, dest);
      setNote(t('file.exported', { name: lastPathSegment(dest) }));
    });

  const comparison = useComparison(tab === 'compare', { projectPath, previousHash, hash, path }, setError);

  const tabs: FileDetailTab[] = compareAllowed ? ['overview', 'history', 'compare'] : ['overview', 'history'];

  return (
    <section className="file-detail" aria-label={t('file.title')}>
      <div className="fd-head">
        <div className="fd-name" title={path}>
          <b>{name}</b>
          {folder && <small>{folder}</small>}
        </div>
        <button type="button" className="icon-btn" aria-label={t('file.close')} title={t('file.close')} onClick={p.onClose}>
          <Icon name="x" />
        </button>
      </div>
      <div className="tabs-row" role="tablist" aria-label={t('file.title')}>
        {tabs.map((k) => (
          <button key={k} type="button" role="tab" aria-selected={tab === k} className="tab" onClick={() => p.onTabChange(k)}>
            {t(`file.tab.${k}`)}
          </button>
        ))}
      </div>
      {tab === 'overview' && (
        <div className="fd-overview">
          <div className="row-actions">
            {!p.noVersion && (
              <button type="button" className="btn" disabled={working || deleted} onClick={() => void openVersion(hash)}>
                <Icon name="eye" /> {t('file.openVersion')}
              </button>
            )}
            <button type="button" className="btn" disabled={working} onClick={() => void openCurrent(path)}>
              <Icon name="external" /> {t('file.openCurrent')}
            </button>
            {!p.noVersion && (
              <button type="button" className="btn" disabled={working || deleted} onClick={() => void startCopy(hash)}>
                <Icon name="undo" /> {t('file.copyToLatest')}
              </button>
            )}
            {!p.noVersion && (
              <button type="button" className="btn" disabled={working || deleted} onClick={() => void exportVersion(hash)}>
                <Icon name="download" /> {t('file.exportVersion')}
              </button>
            )}
          </div>
          {deleted && <p className="hint">{t('file.deletedHere')}</p>}
          <p className="hint">{t('file.viewOnlyNotice')}</p>
        </div>
      )}
      {error && (
        // A failure of the buttons above lands below them, often below the fold.
        <p className="fd-error" role="alert" ref={revealOnOpen}>
          {error}
        </p>
      )}
      {note && <p className="fd-note">{note}</p>}
      {pendingChoice && (
        <CopyChoice
          body={t('file.copyChoiceBody', { name })}
          replaceLabel={t('file.copyReplace')}
          alongsideLabel={t('file.copyAlongside')}
          working={working}
          onChoose={(alongside) => void copy(pendingChoice, alongside)}
          onCancel={() => setPendingChoice(null)}
          boxRef={revealOnOpen}
        />
      )}
      {result && (
        <div className="result-box">
          <p>{result.outcome === 'unchanged' ? t('file.copySame') : t(`file.copyDone.${result.outcome}`, { name: splitPath(result.path).name })}</p>
          {result.outcome !== 'unchanged' && <p className="hint">{t('file.copyDoneHint')}</p>}
          <div className="row-actions">
            <button type="button" className="btn" disabled={working} onClick={() => void openCurrent(result.path)}>
              {t('file.open')}
            </button>
            <button type="button" className="btn" disabled={working} onClick={() => void run(() => revealFileInExplorer(projectPath, result.path))}>
              {t('file.reveal')}
            </button>
            {offersUndo(recent.recentOp, [result]) && (
              <button
                type="button"
                className="btn"
                disabled={working}
                onClick={() => void run(undo)}
              >
                <Icon name="undo" /> {t('recent.undo')}
              </button>
            )}
          </div>
        </div>
      )}
      {tab === 'compare' && (
        <FileCompareTab
          comparison={comparison}
          name={name}
          working={working}
          onOpenBoth={() => void run(() => openVersions(projectPath, path, previousHash ? [previousHash, hash] : [hash]))}
        />
      )}
      {tab === 'history' && (
        <FileHistoryTab
          hash={hash}
          entries={history.entries}
          next={history.next}
          loading={history.loading}
          loaded={history.loaded}
          working={working}
          onMore={(after) => void history.readPage(after)}
          onOpen={(version) => void openVersion(version)}
          onCopy={(version) => void startCopy(version)}
          onExport={(version) => void exportVersion(version)}
        />
      )}
    </section>
  );
}
