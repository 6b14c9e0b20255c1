// A long local run (an archive backup, a restore from one) in view from start
// to end. The native commands report no progress of their own, so the line
// says what runs and for how long, with a moving mark, rather than a count.
import { useTranslation } from 'react-i18next';
import { useNow } from '../../foundation/hooks';

export interface LocalRunState {
  /** What runs, in words. */
  text: string;
  startedAt: number;
}

/** "1:05" below an hour, "1:02:05" above. */
export function elapsedText(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const s = String(total % 60).padStart(2, '0');
  const m = Math.floor(total / 60) % 60;
  const h = Math.floor(total / 3600);
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

export function LocalRunLine({ run, className }: { run: LocalRunState; className?: string }) {
  const { t } = useTranslation();
  const now = useNow(1000);
  return (
    <div className={className ? `local-run ${className}` : 'local-run'} role="status" aria-busy="true">
      <span className="run-bar" aria-hidden="true" />
      <span className="run-text">
        <span className="spinner" aria-hidden="true" /> {run.text}
      </span>
      <span className="hint run-elapsed">{t('localRun.elapsed', { time: elapsedText(now - run.startedAt) })}</span>
    </div>
  );
}
