// A long local run (an archive backup, a restore from one) in view from start
// to end. The native commands report no progress of their own, so the line
// says what runs and for how long, with a moving mark, rather than a count;
// while the run waits for the keyring, it says that instead.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { onKeyringWait } from '../../commands/events';
import { useNow } from '../../foundation/hooks';
import { useShellEvents } from './useShellEvents';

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

/** How long a keyring call must wait before the line says so: a keyring that answers at once never shows. */
export const KEYRING_WAIT_SHOWN_AFTER_MS = 400;

/**
 * Whether a keyring call has been waiting for longer than a moment (a hidden
 * unlock prompt, say). Called by the window itself, not by the run's line: a
 * run asks the keyring first, often before its line has drawn and listened.
 */
export function useKeyringWait(): boolean {
  const [waiting, setWaiting] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useShellEvents(() => [
    onKeyringWait((on) => {
      clearTimeout(timer.current);
      if (on) timer.current = setTimeout(() => setWaiting(true), KEYRING_WAIT_SHOWN_AFTER_MS);
      else setWaiting(false);
    }),
  ]);
  useEffect(() => () => clearTimeout(timer.current), []);
  return waiting;
}

export function LocalRunLine({ run, keyringWaiting, className }: { run: LocalRunState; keyringWaiting: boolean; className?: string }) {
  const { t } = useTranslation();
  const now = useNow(1000);
  return (
    <div className={className ? `local-run ${className}` : 'local-run'} role="status" aria-busy="true">
      <span className="run-bar" aria-hidden="true" />
      <span className="run-text">
        <span className="spinner" aria-hidden="true" /> {keyringWaiting ? t('localRun.keyringWait') : run.text}
      </span>
      <span className="hint run-elapsed">{t('localRun.elapsed', { time: elapsedText(now - run.startedAt) })}</span>
    </div>
  );
}
