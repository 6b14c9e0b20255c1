import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  compareWithPlugin, copyVersionToLatest, diffFileVersions, getFileHistory, openCurrentFile, planCopyVersion,
  revealFileInExplorer,
} from '../../commands';
import type { CopyOutcome, FileHistoryEntry, PluginCompareResult, VersionDiff } from '../../commands/types';
import { Icon } from '../../foundation/Icon';
import { splitPath } from '../../foundation/paths';
import { currentLanguage } from '../../i18n';
import { describeError, failureText } from '../../notices/describeError';
import { displayMessage } from '../project/displayMessage';
import { offersUndo, useCopyUndo } from '../project/recentOperation';
import { TextDiffView } from './TextDiffView';
import { formatFullTime } from '../../foundation/time';
import { openVersions } from './viewOnly';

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

type Comparison =
  | { state: 'loading' }
  | { state: 'text'; diff: VersionDiff }
  | { state: 'plugin'; result: PluginCompareResult }
  | { state: 'fallback'; reason: string };

/** Whether the Compare tab is offered for a selection. */
export function canCompare(noVersion: boolean, kind: string | undefined): boolean {
  return !noVersion && kind !== 'added' && kind !== 'deleted';
}

/** The version a history row opens: before a deletion, the row below it. */
export function rowVersion(entries: readonly FileHistoryEntry[], index: number): string | null {
  const e = entries[index];
  if (e.kind !== 'deleted') return e.hash;
  return entries[index + 1]?.hash ?? null;
}

function formatWhen(timestamp: string, lang: string): string {
  const d = new Date(timestamp);
  if (Number.isNaN(d.getTime())) return '';
  return formatFullTime(d, lang);
}

export function FileDetail(p: FileDetailProps) {
  const { t, i18n } = useTranslation();
  const { projectPath, hash, previousHash, path } = p;
  const deleted = p.kind === 'deleted';
  const compareAllowed = canCompare(p.noVersion, p.kind);
  const tab: FileDetailTab = p.tab === 'compare' && !compareAllowed ? 'overview' : p.tab;
  const { folder, name } = splitPath(path);

  // History, read in pages of 20; answers for an earlier file are dropped.
  const [entries, setEntries] = useState<FileHistoryEntry[]>([]);
  const [next, setNext] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [pendingChoice, setPendingChoice] = useState<string | null>(null);
  const [result, setResult] = useState<CopyOutcome | null>(null);
  const historyGen = useRef(0);

  const readPage = useCallback(
    async (after: string | null) => {
      const gen = historyGen.current;
      setLoading(true);
      try {
        const page = await getFileHistory(projectPath, path, after);
        if (gen !== historyGen.current) return;
        setEntries((prev) => (after === null ? page.entries : [...prev, ...page.entries]));
        setNext(page.next);
        setLoaded(true);
      } catch (failure) {
        if (gen === historyGen.current) setError(describeError(failureText(failure)));
      } finally {
        if (gen === historyGen.current) setLoading(false);
      }
    },
    [projectPath, path],
  );

  useEffect(() => {
    historyGen.current += 1;
    setEntries([]);
    setNext(null);
    setLoaded(false);
    setError(null);
    setNote(null);
    setPendingChoice(null);
    setResult(null);
    void readPage(null);
  }, [readPage]);

  const run = async (action: () => Promise<void>) => {
    setError(null);
    setWorking(true);
    try {
      await action();
    } catch (failure) {
      setError(describeError(failureText(failure)));
    } finally {
      setWorking(false);
    }
  };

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

  // The comparison with the previous save point, while its tab is shown.
  const [comparison, setComparison] = useState<Comparison | null>(null);
  const compareGen = useRef(0);
  useEffect(() => {
    setComparison(null);
    if (tab !== 'compare') return;
    const gen = ++compareGen.current;
    const current = () => gen === compareGen.current;
    setComparison({ state: 'loading' });
    (async () => {
      let diff: VersionDiff;
      try {
        diff = await diffFileVersions(projectPath, previousHash, hash, path);
      } catch (failure) {
        if (current()) {
          setComparison(null);
          setError(describeError(failureText(failure)));
        }
        return;
      }
      if (!current()) return;
      if (diff.status === 'text' || diff.status === 'identical') {
        setComparison({ state: 'text', diff });
        return;
      }
      if (diff.status === 'tooLarge') {
        setComparison({ state: 'fallback', reason: t('file.compare.tooLarge') });
        return;
      }
      try {
        const result = await compareWithPlugin(projectPath, previousHash, hash, path, currentLanguage());
        if (current()) setComparison({ state: 'plugin', result });
      } catch (failure) {
        if (!current()) return;
        const text = failureText(failure);
        setComparison({ state: 'fallback', reason: text.includes('noCompareProvider::') ? t('file.compare.notText') : describeError(text) });
      }
    })();
  }, [tab, projectPath, hash, previousHash, path, t]);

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
            <button type="button" className="btn" disabled={working} onClick={() => void run(() => openCurrentFile(projectPath, path))}>
              <Icon name="external" /> {t('file.openCurrent')}
            </button>
            {!p.noVersion && (
              <button type="button" className="btn" disabled={working || deleted} onClick={() => void startCopy(hash)}>
                <Icon name="undo" /> {t('file.copyToLatest')}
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
        <div className="choice-box" role="group" aria-label={t('file.copyChoiceTitle')} ref={revealOnOpen}>
          <p>{t('file.copyChoiceBody', { name })}</p>
          <div className="row-actions">
            <button type="button" className="btn" disabled={working} onClick={() => void copy(pendingChoice, false)}>
              {t('file.copyReplace')}
            </button>
            <button type="button" className="btn" disabled={working} onClick={() => void copy(pendingChoice, true)}>
              {t('file.copyAlongside')}
            </button>
            <button type="button" className="btn" onClick={() => setPendingChoice(null)}>
              {t('file.copyCancel')}
            </button>
          </div>
          <p className="hint">{t('file.copyChoiceHint')}</p>
        </div>
      )}
      {result && (
        <div className="result-box">
          <p>{result.outcome === 'unchanged' ? t('file.copySame') : t(`file.copyDone.${result.outcome}`, { name: splitPath(result.path).name })}</p>
          {result.outcome !== 'unchanged' && <p className="hint">{t('file.copyDoneHint')}</p>}
          <div className="row-actions">
            <button type="button" className="btn" disabled={working} onClick={() => void run(() => openCurrentFile(projectPath, result.path))}>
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
        <div className="fd-compare" aria-label={t('file.compare.title')} role="region">
          {comparison?.state === 'loading' && <p className="hint">{t('file.compare.loading')}</p>}
          {comparison?.state === 'text' && <TextDiffView diff={comparison.diff} />}
          {comparison?.state === 'plugin' && (
            <figure className="plugin-compare">
              <img src={comparison.result.image} alt={name} />
              <figcaption>
                {comparison.result.description} ({t('file.compare.pluginNote')})
              </figcaption>
            </figure>
          )}
          {comparison?.state === 'fallback' && (
            <div className="compare-fallback">
              <p>{comparison.reason}</p>
              <button
                type="button"
                className="btn"
                title={t('file.compare.openBothHint')}
                disabled={working}
                onClick={() => void run(() => openVersions(projectPath, path, previousHash ? [previousHash, hash] : [hash]))}
              >
                {t('file.compare.openBoth')}
              </button>
            </div>
          )}
        </div>
      )}
      {tab === 'history' && (
        <div className="fd-history">
          {!loaded ? (
            <p className="hint">{t('file.historyLoading')}</p>
          ) : entries.length === 0 ? (
            <p className="hint">{t('file.historyEmpty')}</p>
          ) : (
            <ul className="fh-list">
              {entries.map((e, i) => {
                const version = rowVersion(entries, i);
                const text = displayMessage(e.message, t) || e.hash.slice(0, 8);
                return (
                  <li key={e.hash} className={e.hash === hash ? 'fh-row current' : 'fh-row'}>
                    <span className={`kind-badge kind-${e.kind}`} title={t(`changes.kind.${e.kind}`)}>
                      {t(`changes.kindShort.${e.kind}`)}
                    </span>
                    <span className="fh-main">
                      <span className="fh-message" title={e.message}>
                        {text}
                      </span>
                      <small>
                        <span className="mono">{e.hash.slice(0, 8)}</span> {formatWhen(e.timestamp, i18n.language)}
                      </small>
                      {e.renamed_to && <small>{t('file.renamedTo', { name: e.renamed_to })}</small>}
                      {e.renamed_from && <small>{t('file.renamedFrom', { name: e.renamed_from })}</small>}
                    </span>
                    <span className="row-actions">
                      <button type="button" className="btn small" disabled={working || !version} onClick={() => version && void openVersion(version)}>
                        {e.kind === 'deleted' ? t('file.openBeforeDeletion') : t('file.openThisVersion')}
                      </button>
                      <button
                        type="button"
                        className="btn small"
                        title={t('file.copyToLatestHint')}
                        disabled={working || !version}
                        onClick={() => version && void startCopy(version)}
                      >
                        {t('file.copyToLatest')}
                      </button>
                    </span>
                  </li>
                );
              })}
            </ul>
          )}
          {next ? (
            <button type="button" className="btn" disabled={loading} onClick={() => void readPage(next)}>
              {loading ? t('file.historyLoading') : t('file.historyMore')}
            </button>
          ) : (
            loaded && entries.length > 0 && <p className="hint">{t('file.historyEnd')}</p>
          )}
        </div>
      )}
    </section>
  );
}
