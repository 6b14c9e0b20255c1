import { useCallback, useEffect, useRef, useState } from 'react';
import { t as translate } from '../../i18n';
import { failureText, toNotice, type Notice, type FailurePlace } from '../../notices/describeError';

export const TOAST_MS = 2600;
export const QUIET_TOAST_MS = 1600;

export interface ProjectToasts {
  toast: string | null;
  quietToast: string | null;
  notice: Notice | null;
  setNotice: (notice: Notice | null) => void;
  clearNotice: () => void;
  flash: (text: string) => void;
  flashQuiet: (text: string) => void;
  report: (failure: unknown, place?: FailurePlace) => void;
}

function useTimedText(ms: number): [string | null, (text: string) => void] {
  const [text, setText] = useState<string | null>(null);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const show = useCallback(
    (value: string) => {
      window.clearTimeout(timer.current);
      setText(value);
      timer.current = window.setTimeout(() => setText(null), ms);
    },
    [ms],
  );
  return [text, show];
}

export function useProjectToasts(): ProjectToasts {
  const [toast, flash] = useTimedText(TOAST_MS);
  const [quietToast, flashQuiet] = useTimedText(QUIET_TOAST_MS);
  const [notice, setNotice] = useState<Notice | null>(null);
  const clearNotice = useCallback(() => setNotice(null), []);
  const report = useCallback(
    (failure: unknown, place?: FailurePlace) => {
      const n = toNotice(failureText(failure), translate, place);
      if (n.level === 'info') flash(n.message);
      else setNotice(n);
    },
    [flash],
  );
  return { toast, quietToast, notice, setNotice, clearNotice, flash, flashQuiet, report };
}
