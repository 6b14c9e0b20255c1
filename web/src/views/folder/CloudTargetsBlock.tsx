// The folder's cloud targets: one card per target, with its sign-in, when the
// folder was last saved there and its schedule.
import { useTranslation } from 'react-i18next';
import type { CloudScheduleView, PluginInfo } from '../../commands/types';
import { noneConnected, pluginState, type TargetStatus } from '../settings/targetStatus';
import { DEFAULT_INTERVAL, intervalLabel, LONGEST_INTERVAL, STEPS } from './schedule';
import type { CloudTargets } from './useCloudTargets';
import { displayName } from './useFolderWork';
import type { TargetActions } from './useTargetActions';

interface CardWork {
  /** Maintenance runs: every target is held off. */
  busy: boolean;
  running: ReadonlySet<string>;
  info: Record<string, string | null>;
  shortest: number;
  actions: TargetActions;
}

export function CloudTargetsBlock({ cloud, work, onOpenCloudSettings }: { cloud: CloudTargets; work: CardWork; onOpenCloudSettings: () => void }) {
  const { t } = useTranslation();
  const { targets, auth } = cloud;
  if (targets === null) return null;
  // A target still being read, or one that did not answer, is not "not connected".
  const noTarget = noneConnected(targets, auth);
  return (
    <details className="settings-block cloud-storage" open>
      <summary>{t('settings.cloudStorage.title')}</summary>
      {noTarget && (
        <div className="not-connected">
          <p className="hint">{t('settings.cloudStorage.notConnected')}</p>
          <button type="button" className="btn small open-cloud-settings" onClick={onOpenCloudSettings}>
            {t('settings.cloudStorage.openCloudSettings')}
          </button>
        </div>
      )}
      {targets.map((p) => (
        <TargetCard key={p.name} target={p} status={auth[p.name]} schedule={cloud.scheduleOf(p)} saved={cloud.lastSaved[p.name]} work={work} />
      ))}
    </details>
  );
}

function TargetCard({ target: p, status, schedule, saved, work }: {
  target: PluginInfo;
  status: TargetStatus | null | undefined;
  schedule: CloudScheduleView | undefined;
  saved: number | undefined;
  work: CardWork;
}) {
  const { t, i18n } = useTranslation();
  const state = pluginState(p, status);
  const enabled = schedule?.enabled === true;
  const interval = schedule?.interval_minutes ?? DEFAULT_INTERVAL;
  const mine = work.running.has(p.name);
  const off = work.busy || mine;
  return (
    <article className="target-card" data-plugin={p.name} data-state={state ?? undefined}>
      <div className="target-head">
        <span className="plugin-mark" aria-hidden="true">{displayName(p).charAt(0).toUpperCase()}</span>
        <strong>{displayName(p)}</strong>
        {state && <span className={`pill state-${state}`}>{t(`settings.plugins.state.${state}`)}</span>}
      </div>
      <dl className="figures">
        <div><dt>{t('settings.cloudStorage.account')}</dt><dd>{status?.email ?? t('settings.cloudStorage.accountUnknown')}</dd></div>
        <div><dt>{t('restoreBackup.lastSaved')}</dt><dd className="last-saved">{saved ? new Date(saved).toLocaleString(i18n.language) : t('restoreBackup.lastSavedUnknown')}</dd></div>
        <div>
          <dt>{t('settings.cloudStorage.schedule')}</dt>
          <dd className="schedule">
            {enabled ? <IntervalStepper interval={interval} shortest={work.shortest} off={off} onStep={(s) => void work.actions.step(p, s)} /> : t('settings.cloudStorage.scheduleOff')}
          </dd>
        </div>
      </dl>
      <div className="row-actions">
        <button type="button" className="btn small backup-now" disabled={off} onClick={() => void work.actions.backupNow(p)}>
          {mine && <span className="spinner" aria-hidden="true" />} {t('action.backupToCloud')}
        </button>
        <button type="button" className="btn small schedule-toggle" disabled={off} onClick={() => void work.actions.toggleSchedule(p)}>
          {enabled ? t('backup.cloudScheduleDisable', { interval: intervalLabel(interval, t) }) : t('backup.cloudScheduleEnable')}
        </button>
      </div>
      {work.info[p.name] && <p className="hint target-info">{work.info[p.name]}</p>}
    </article>
  );
}

/** The steps down, the interval, the steps up. */
function IntervalStepper({ interval, shortest, off, onStep }: { interval: number; shortest: number; off: boolean; onStep: (step: number) => void }) {
  const { t } = useTranslation();
  return (
    <span className="stepper">
      {STEPS.map((s) => (
        <button key={s} type="button" className="btn small step" data-step={s}
          aria-label={t(s < 0 ? 'backup.interval.decreaseBy' : 'backup.interval.increaseBy', { count: Math.abs(s) })}
          disabled={off || (s < 0 ? interval <= shortest : interval >= LONGEST_INTERVAL)}
          onClick={() => onStep(s)}>
          {s > 0 ? `+${s}` : String(s)}
        </button>
      )).flatMap((b, i) => (i === 2 ? [<span key="label" className="interval-label">{intervalLabel(interval, t)}</span>, b] : [b]))}
    </span>
  );
}
