// A long local run (an archive backup, a restore from one) in view from start
// to end: what runs, for how long, and the files done of all once the native
// side has counted them (a moving mark until then); while the run waits for
// the keyring, it says that instead.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { onKeyringWait, onLocalRunProgress, type RunCountEvent } from '../../commands/events';
import { useNow } from '../../foundation/hooks';
import { useShellEvents } from './useShellEvents';

export interface LocalRunState {
  /** What runs, in words. */
  text: string;
  startedAt: number;
  /** Which run's counts are this line's: the project backed up, or the folder restored into. */
  kind: 'backup' | 'restore';
  path: string;
}

type Unlisten = () => void;

/** The last count of the events `listen` hears that `mine` accepts, while `active`; none before the first. */
export function useRunCount<T extends RunCountEvent>(
  listen: (handler: (payload: T) => void) => Promise<Unlisten>,
  mine: (payload: T) => boolean,
  active: boolean,
): RunCountEvent | null {
  const [count, setCount] = useState<RunCountEvent | null>(null);
  const mineRef = useRef(mine);
  mineRef.current = mine;
  useEffect(() => {
    setCount(null);
    if (!active) return undefined;
    let unlisten: Unlisten | null = null;
    let gone = false;
    void listen((payload) => {
      if (!gone && mineRef.current(payload)) setCount({ done: payload.done, total: payload.total });
    }).then((off) => {
      if (gone) off();
      else unlisten = off;
    });
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [listen, active]);
  return count;
}

/** A bar that fills with the files done, and the count in words. */
export function FilesDone({ count }: { count: RunCountEvent }) {
  const { t, i18n } = useTranslation();
  const number = (n: number) => n.toLocaleString(i18n.language);
  const max = Math.max(count.total, 1);
  return (
    <span className="files-done">
      <progress className="bar" value={Math.min(count.done, max)} max={max} />
      <span className="hint">{t('localRun.files', { done: number(count.done), total: number(count.total) })}</span>
    </span>
  );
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
  const count = useRunCount(onLocalRunProgress, (p) => p.kind === run.kind && p.path === run.path, true);
  return (
    <div className={className ? `local-run ${className}` : 'local-run'} role="status" aria-busy="true">
      {!count && <span className="run-bar" aria-hidden="true" />}
      <span className="run-text">
        <span className="spinner" aria-hidden="true" /> {keyringWaiting ? t('localRun.keyringWait') : run.text}
      </span>
      {count && <FilesDone count={count} />}
      <span className="hint run-elapsed">{t('localRun.elapsed', { time: elapsedText(now - run.startedAt) })}</span>
    </div>
  );
}
