// The main window's close, quit-during-backup and checkout dialogs.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { cancelBackupAndExit, checkoutExternalProject, getTrayAvailable, getTrayEnabled, resolveCloseDialog, testRemoteConnection } from '../../commands';
import { pickCheckoutDestination } from '../../commands/pickers';
import type { RegisteredProject } from '../../commands/types';
import { SETTINGS_UPDATED_DOM_EVENT } from '../../foundation/broadcasts';
import { useBusy } from '../../foundation/hooks';
import { Icon } from '../../foundation/Icon';
import { useModal } from '../../foundation/modal';
import { describeError, failureText } from '../../notices/describeError';
import { CloseBehaviorChoice, type CloseChoice } from '../settings/CloseBehaviorChoice';
import { portValid, readPort } from './checkoutForm';
import { exitQuestion, type RunningWork } from './exitQuestion';

/** `onCancel` null: Escape does nothing, the dialog waits for an answer. */
function Dialog({ title, className, onCancel, onKeyDown, children }: {
  title: string;
  className: string;
  onCancel: (() => void) | null;
  onKeyDown?: (e: React.KeyboardEvent) => void;
  children: React.ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useModal(ref, onCancel);
  return (
    <div className="modal-backdrop">
      <div ref={ref} tabIndex={-1} className={`modal ${className}`} role="dialog" aria-modal="true" aria-label={title} onKeyDown={onKeyDown}>
        {children}
      </div>
    </div>
  );
}

export function CloseDialog({ onResolved }: { onResolved: () => void }) {
  const { t } = useTranslation();
  const [tray, setTray] = useState<boolean | null>(null);
  const [trayHost, setTrayHost] = useState(true);
  // Drawn only once the tray's state is known, so that no frame offers a
  // choice this desktop cannot carry out.
  const [known, setKnown] = useState(false);
  const [choice, setChoice] = useState<CloseChoice>('minimize');
  // Off until ticked: one OK would otherwise switch the question off for good.
  const [remember, setRemember] = useState(false);
  const [showNext, setShowNext] = useState(false);
  const { busy, whileBusy } = useBusy();
  const request = useRef(0);

  useEffect(() => {
    let alive = true;
    const ask = () => {
      const mine = ++request.current;
      void Promise.allSettled([getTrayEnabled(), getTrayAvailable()]).then(([enabled, available]) => {
        if (!alive || mine !== request.current) return;
        if (enabled.status === 'fulfilled') {
          setTray(enabled.value);
          if (!enabled.value) setChoice('exit');
        }
        if (available.status === 'fulfilled') setTrayHost(available.value);
        setKnown(true);
      });
    };
    ask();
    window.addEventListener(SETTINGS_UPDATED_DOM_EVENT, ask);
    return () => {
      alive = false;
      window.removeEventListener(SETTINGS_UPDATED_DOM_EVENT, ask);
    };
  }, []);

  const confirm = async () => {
    await whileBusy(async () => {
      try {
        await resolveCloseDialog(choice, remember, showNext);
        onResolved();
      } catch {
        // Logged by the command layer; the dialog stays for another try.
      }
    });
  };
  if (!known) return null;
  const trayOff = tray === false;
  // Enter on a choice or a check box answers, as the OK button would.
  const enterConfirms = (e: React.KeyboardEvent) => {
    if (e.key !== 'Enter' || busy || !(e.target instanceof HTMLInputElement)) return;
    e.preventDefault();
    void confirm();
  };
  return (
    <Dialog title={t('closeDialog.title')} className="close-dialog" onCancel={null} onKeyDown={enterConfirms}>
      <h2>{t('closeDialog.title')}</h2>
      <CloseBehaviorChoice name="close-behavior" value={choice} trayOff={trayOff} trayHost={trayHost} disabled={busy} dimUnavailable onChoose={setChoice} />
      <label className="check-row">
        <input type="checkbox" name="save-choice" checked={remember} disabled={busy} onChange={(e) => setRemember(e.target.checked)} />
        <span>
          <strong>{t('closeDialog.saveChoice')}</strong>
          <small>{t('closeDialog.saveChoiceDesc')}</small>
        </span>
      </label>
      <label className="check-row">
        <input type="checkbox" name="show-next-time" checked={showNext} disabled={busy} onChange={(e) => setShowNext(e.target.checked)} />
        <span>
          <strong>{t('closeDialog.showNextTime')}</strong>
          <small>{t('closeDialog.showNextTimeDesc')}</small>
        </span>
      </label>
      <div className="modal-actions">
        <button type="button" className="btn primary" disabled={busy} onClick={() => void confirm()}>
          {t('closeDialog.confirm')}
        </button>
      </div>
    </Dialog>
  );
}

export function ExitDuringBackupDialog({ runs, onKeepRunning }: { runs: readonly RunningWork[]; onKeepRunning: () => void }) {
  const { t } = useTranslation();
  const { busy, whileBusy } = useBusy();
  // Once the backups are cancelled the program quits: the buttons stay held off. A failure is logged by the command layer.
  const cancelAndExit = () => void whileBusy(cancelBackupAndExit, { keepOnSuccess: true }).catch(() => undefined);
  const question = exitQuestion(runs);
  return (
    <Dialog title={t(question.title)} className="exit-dialog" onCancel={busy ? null : onKeepRunning}>
      <h2>{t(question.title)}</h2>
      {question.paragraphs.map((key) => (
        <p key={key}>{t(key)}</p>
      ))}
      <div className="modal-actions">
        <button type="button" className="btn danger" disabled={busy} onClick={cancelAndExit}>
          {t('exitDuringBackup.cancelAndExit')}
        </button>
        <button type="button" className="btn primary" disabled={busy} onClick={onKeepRunning}>
          {t(question.keep)}
        </button>
      </div>
    </Dialog>
  );
}

export function CheckoutDialog({ onDone, onCancel }: { onDone: (project: RegisteredProject) => void; onCancel: () => void }) {
  const { t } = useTranslation();
  const [host, setHost] = useState('');
  const [port, setPort] = useState('51337');
  const [repo, setRepo] = useState('');
  const [dest, setDest] = useState<string | null>(null);
  const { busy, whileBusy } = useBusy();
  const [failure, setFailure] = useState<string | null>(null);
  const { busy: testing, whileBusy: whileTesting } = useBusy();
  const [test, setTest] = useState<{ ok: boolean; message: string } | null>(null);

  const hostOk = host.trim() !== '';
  const canTest = hostOk && portValid(port) && !busy && !testing;
  const canConnect = hostOk && repo.trim() !== '' && portValid(port) && dest !== null && !busy;

  const runTest = async () => {
    setTest(null);
    await whileTesting(async () => {
      try {
        await testRemoteConnection(host.trim(), readPort(port));
        setTest({ ok: true, message: t('checkout.testOk') });
      } catch (error) {
        setTest({ ok: false, message: describeError(failureText(error)) });
      }
    });
  };
  const choose = async () => {
    const path = await pickCheckoutDestination().catch(() => null);
    if (path) setDest(path);
  };
  const connect = async () => {
    setFailure(null);
    await whileBusy(async () => {
      try {
        onDone(await checkoutExternalProject(dest ?? '', host.trim(), readPort(port), repo.trim()));
      } catch (error) {
        setFailure(describeError(failureText(error)));
      }
    });
  };
  return (
    <Dialog title={t('checkout.title')} className="checkout-dialog" onCancel={onCancel}>
      <div className="dialog-head">
        <h2>
          <Icon name="server" /> {t('checkout.title')}
        </h2>
        <button type="button" className="icon-btn" aria-label={t('settings.close')} title={t('settings.close')} onClick={onCancel}>
          <Icon name="x" />
        </button>
      </div>
      <p>{t('checkout.desc')}</p>
      <label className="field">
        <span>{t('checkout.host')}</span>
        <input name="host" value={host} placeholder={t('checkout.hostPlaceholder')} disabled={busy} onChange={(e) => (setHost(e.target.value), setTest(null))} />
      </label>
      <label className="field">
        <span>{t('checkout.port')}</span>
        <input name="port" value={port} inputMode="numeric" disabled={busy} onChange={(e) => (setPort(e.target.value), setTest(null))} />
      </label>
      <div className="row-actions">
        <button type="button" className="btn small test-btn" disabled={!canTest} onClick={() => void runTest()}>
          {testing ? t('checkout.testing') : t('checkout.testButton')}
        </button>
      </div>
      {test && <p className={test.ok ? 'hint test-result' : 'fd-error test-result'}>{test.message}</p>}
      <label className="field">
        <span>{t('checkout.repoName')}</span>
        <input name="repo" value={repo} placeholder={t('checkout.repoNamePlaceholder')} disabled={busy} onChange={(e) => setRepo(e.target.value)} />
      </label>
      <div className="field">
        <span>{t('checkout.destLabel')}</span>
        <div className="row-actions">
          <button type="button" className="btn small choose-dest" disabled={busy} onClick={() => void choose()}>
            {t('checkout.chooseDest')}
          </button>
          <span className="mono dest-path">{dest ?? t('checkout.destUnset')}</span>
        </div>
      </div>
      {failure && <p className="fd-error checkout-failure">{failure}</p>}
      <div className="modal-actions">
        <button type="button" className="btn" disabled={busy} onClick={onCancel}>
          {t('moveDialog.cancel')}
        </button>
        <button type="button" className="btn primary connect-btn" disabled={!canConnect} onClick={() => void connect()}>
          {t('checkout.connect')}
        </button>
      </div>
    </Dialog>
  );
}
