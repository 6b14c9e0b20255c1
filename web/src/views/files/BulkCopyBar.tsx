import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { copyVersionsToLatest, planCopyVersions } from '../../commands';
import type { CopyOutcome, CopyPlan } from '../../commands/types';
import { useBusy } from '../../foundation/hooks';
import { Icon } from '../../foundation/Icon';
import { describeError, failureText } from '../../notices/describeError';
import { offersUndo, useCopyUndo } from '../project/recentOperation';
import { CopyChoice } from './CopyChoice';

export function BulkCopyBar({
  projectPath,
  hash,
  picked,
  onClearPicked,
}: {
  projectPath: string;
  hash: string;
  picked: ReadonlySet<string>;
  onClearPicked: () => void;
}) {
  const { t } = useTranslation();
  const { busy: working, whileBusy: whileWorking } = useBusy();
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [plan, setPlan] = useState<CopyPlan | null>(null);
  const [results, setResults] = useState<CopyOutcome[] | null>(null);

  const run = async (action: () => Promise<void>) => {
    setError(null);
    await whileWorking(async () => {
      try {
        await action();
      } catch (failure) {
        setError(describeError(failureText(failure)));
      }
    });
  };

  const { recent, undo } = useCopyUndo(projectPath, results, () => {
    setResults(null);
    setNote(t('file.copyUndone'));
  });
  const copy = async (paths: string[], alongside: boolean) => {
    setPlan(null);
    setResults(await copyVersionsToLatest(projectPath, hash, paths, alongside));
    onClearPicked();
    recent.refresh();
  };

  const startImport = () =>
    run(async () => {
      setNote(null);
      setResults(null);
      setPlan(null);
      const paths = [...picked];
      const p = await planCopyVersions(projectPath, hash, paths);
      if (!p.at_latest) setNote(t('file.copyNotLatest'));
      else if (!p.missing.length && !p.differs.length) setNote(t('bulk.allSame'));
      else if (p.differs.length) setPlan(p);
      else await copy(paths, false);
    });

  const changed = results ? results.filter((r) => r.outcome !== 'unchanged') : [];
  return (
    <div className="bulk-bar">
      {picked.size > 0 && !plan && (
        <div className="row-actions">
          <span>{t('bulk.selected', { count: picked.size })}</span>
          <button type="button" className="btn primary" disabled={working} onClick={() => void startImport()}>
            <Icon name="download" /> {t('bulk.import')}
          </button>
        </div>
      )}
      {picked.size === 0 && !results && !note && <p className="hint">{t('bulk.hint')}</p>}
      {error && (
        <p className="fd-error" role="alert">
          {error}
        </p>
      )}
      {note && <p className="fd-note">{note}</p>}
      {plan && (
        <CopyChoice
          body={t('bulk.choiceBody', { count: plan.differs.length })}
          replaceLabel={t('bulk.replaceAll')}
          alongsideLabel={t('bulk.alongsideAll')}
          working={working}
          onChoose={(alongside) => void run(() => copy([...picked], alongside))}
          onCancel={() => setPlan(null)}
        />
      )}
      {results && (
        <div className="result-box">
          {changed.length > 0 ? (
            <>
              <p>{t('bulk.done', { count: changed.length })}</p>
              <p className="hint">{t('file.copyDoneHint')}</p>
              {offersUndo(recent.recentOp, results) && (
                <button
                  type="button"
                  className="btn"
                  disabled={working}
                  onClick={() => void run(undo)}
                >
                  <Icon name="undo" /> {t('recent.undo')}
                </button>
              )}
            </>
          ) : (
            <p>{t('bulk.allSame')}</p>
          )}
        </div>
      )}
    </div>
  );
}
