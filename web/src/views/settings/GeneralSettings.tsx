import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import * as cmd from '../../commands';
import { AUTO_SAVEPOINT_INTERVALS } from '../../commands';
import type { CloseBehavior, DeviceIdentity } from '../../commands/types';
import { broadcastSettingsUpdate } from '../../foundation/broadcasts';
import { confirmAction } from '../../foundation/confirm';
import { useBusy } from '../../foundation/hooks';
import { t as translate } from '../../i18n';
import { describeError, failureText, toNotice, type Notice } from '../../notices/describeError';
import { NoticeBar } from '../../notices/NoticeBar';
import { CloseBehaviorChoice, type CloseChoice } from './CloseBehaviorChoice';
import { Block, NumberField, Toggle } from './controls';
import { ExclusionList } from './ExclusionList';
import { clampField, withoutPattern, withPattern } from './logic';

const errorText = (failure: unknown) => describeError(failureText(failure));

export function GeneralSettings() {
  const { t } = useTranslation();
  // One change at a time: the controls are held off while one runs.
  const { busy, whileBusy: withBusy } = useBusy();
  const [launch, setLaunch] = useState<boolean | null>(null);
  const [tray, setTray] = useState<boolean | null>(null);
  const [trayHost, setTrayHost] = useState(true);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [behavior, setBehavior] = useState<CloseBehavior | undefined>(undefined);
  const [showDialog, setShowDialog] = useState<boolean | null>(null);
  const [count, setCount] = useState<number | null>(null);
  const [minutes, setMinutes] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    cmd.getLaunchAtStartup().then(setLaunch, (f) => setError(errorText(f)));
    void cmd.getTrayEnabled().then(setTray);
    cmd.getTrayAvailable().then(setTrayHost, () => undefined);
    void cmd.getCloseBehavior().then((b) => setBehavior(b ?? null));
    void cmd.getShowCloseDialog().then(setShowDialog);
    void cmd.getTrayHistoryCount().then(setCount);
    void cmd.getTrayHistoryMinutes().then(setMinutes);
  }, []);

  const changeLaunch = (on: boolean) =>
    void withBusy(async () => {
      setError(null);
      try {
        await cmd.setLaunchAtStartup(on);
        setLaunch(await cmd.getLaunchAtStartup());
      } catch (f) {
        setError(errorText(f));
      }
    });
  const changeTray = (on: boolean) =>
    void withBusy(async () => {
      setNotice(null);
      try {
        await cmd.setTrayEnabled(on);
      } catch (f) {
        // The switch stays as it was; say why instead of leaving it silent.
        setNotice(toNotice(failureText(f)));
        setTray(await cmd.getTrayEnabled().catch(() => false));
        cmd.getTrayAvailable().then(setTrayHost, () => undefined);
        return;
      }
      setTray(on);
      if (!on) setBehavior((b) => (b === 'minimize' ? null : b));
      await broadcastSettingsUpdate();
    });
  const choose = (b: CloseChoice) =>
    void withBusy(async () => {
      await cmd.setCloseBehavior(b);
      setBehavior(b);
    });
  const changeShowDialog = (on: boolean) =>
    void withBusy(async () => {
      await cmd.setShowCloseDialog(on);
      setShowDialog(on);
    });
  const changeCount = (text: string) => {
    const v = clampField(text, 1, 10);
    void cmd.setTrayHistoryCount(v).then(() => setCount(v));
  };
  const changeMinutes = (text: string) => {
    const v = clampField(text, 1, 120);
    void cmd.setTrayHistoryMinutes(v).then(() => setMinutes(v));
  };
  const trayOff = tray === false;

  return (
    <div className="general-settings">
      <Block title={t('settings.launchAtStartup.title')}>
        <Toggle name="launch" title={t('settings.launchAtStartup.title')} desc={t('settings.launchAtStartup.desc')} checked={launch} disabled={busy} onChange={changeLaunch} />
        {error && <p className="fd-error launch-error">{error}</p>}
        <Toggle name="tray" title={t('settings.tray.title')} desc={t(trayHost ? 'settings.tray.desc' : 'settings.tray.noHost')} checked={tray} disabled={busy || (!trayHost && tray !== true)} onChange={changeTray} />
        <NoticeBar notice={notice} onClose={() => setNotice(null)} />
      </Block>
      <Block title={t('settings.closeBehavior.title')}>
        <CloseBehaviorChoice name="settings-close-behavior" value={behavior} trayOff={trayOff} trayHost={trayHost} disabled={busy || behavior === undefined} onChoose={choose} />
        <Toggle name="show-close-dialog" title={t('settings.closeBehavior.confirmTitle')} desc={t('settings.closeBehavior.confirmDesc')} checked={showDialog} disabled={busy} onChange={changeShowDialog} />
      </Block>
      <Block title={t('settings.trayHistory.title')} desc={t('settings.trayHistory.desc')}>
        <div className="field-row">
          <NumberField name="tray-count" label={t('settings.trayHistory.count')} value={count} min={1} max={10} onChange={changeCount} />
          <NumberField name="tray-minutes" label={t('settings.trayHistory.minutes')} value={minutes} min={1} max={120} onChange={changeMinutes} />
        </div>
      </Block>
    </div>
  );
}

export function SavepointSettings() {
  const { t } = useTranslation();
  const { busy, whileBusy: run } = useBusy();
  const [note, setNote] = useState<boolean | null>(null);
  const [onBackup, setOnBackup] = useState<boolean | null>(null);
  const [interval, setIntervalValue] = useState<number | null>(null);
  const [patterns, setPatterns] = useState<string[] | null>(null);

  useEffect(() => {
    void cmd.getExcludedPatterns().then(setPatterns);
    void cmd.getRequireSavepointNote().then(setNote);
    void cmd.getAutoSavepointOnBackup().then(setOnBackup);
    void cmd.getAutoSavepointIntervalMinutes().then(setIntervalValue);
  }, []);
  const send = async (list: string[]) => {
    setPatterns(await cmd.setExcludedPatterns(list));
    await broadcastSettingsUpdate();
  };
  return (
    <>
      <Block title={t('settings.savepoint.title')}>
        <Toggle name="require-note" title={t('settings.requireSavepointNote.title')} desc={t('settings.requireSavepointNote.desc')} checked={note} disabled={busy}
          onChange={(on) => void run(async () => {
            await cmd.setRequireSavepointNote(on);
            setNote(on);
            await broadcastSettingsUpdate();
          })} />
        <Toggle name="savepoint-on-backup" title={t('settings.autoSavepointOnBackup.title')} desc={t('settings.autoSavepointOnBackup.desc')} checked={onBackup} disabled={busy}
          onChange={(on) => void run(async () => {
            await cmd.setAutoSavepointOnBackup(on);
            setOnBackup(on);
          })} />
        <label className="field">
          <span>{t('settings.autoSavepointInterval.title')}</span>
          <select name="auto-interval" value={interval ?? ''} disabled={busy || interval === null}
            onChange={(e) => {
              const minutes = Number(e.target.value);
              void run(async () => {
                setIntervalValue(await cmd.setAutoSavepointIntervalMinutes(minutes));
                await broadcastSettingsUpdate();
              });
            }}>
            {interval === null && <option value="" />}
            {interval !== null && !AUTO_SAVEPOINT_INTERVALS.includes(interval) && <option value={interval}>{t('backup.interval.minutes', { count: interval })}</option>}
            {AUTO_SAVEPOINT_INTERVALS.map((m) => (
              <option key={m} value={m}>{t('backup.interval.minutes', { count: m })}</option>
            ))}
          </select>
          <small className="hint">{t('settings.autoSavepointInterval.desc')}</small>
        </label>
      </Block>
      <Block title={t('settings.exclude.title')} desc={t('settings.exclude.desc')} className="global-exclusions">
        <ExclusionList
          patterns={patterns}
          emptyKey="settings.exclude.empty"
          onAdd={(typed) => {
            const next = patterns && withPattern(patterns, typed);
            if (next) void send(next);
          }}
          onRemove={(p) => patterns && void send(withoutPattern(patterns, p))}
        />
        <p className="hint">{t('settings.exclude.help')}</p>
        <button type="button" className="btn small reset-patterns" onClick={() => void cmd.getDefaultExcludedPatterns().then(send)}>
          {t('settings.exclude.reset')}
        </button>
      </Block>
    </>
  );
}

/** Before a cloud backup: the device name goes into the cloud unencrypted, so an unconfirmed one is asked about once. */
export async function confirmDeviceName(): Promise<boolean> {
  const identity = await cmd.getDeviceIdentity();
  if (identity.name_confirmed) return true;
  if (!(await confirmAction(translate('settings.cloudBackup.device.confirmName', { name: identity.name })))) return false;
  await cmd.setDeviceName(identity.name);
  return true;
}

export function DeviceNameSetting() {
  const { t, i18n } = useTranslation();
  const [identity, setIdentity] = useState<DeviceIdentity | null>(null);
  const [name, setName] = useState('');
  const [status, setStatus] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    cmd.getDeviceIdentity().then(
      (id) => {
        setIdentity(id);
        setName(id.name);
      },
      (f) => setError(errorText(f)),
    );
  }, [i18n.language]);
  const trimmed = name.trim();
  const canSave = identity !== null && trimmed !== '' && (trimmed !== identity.name || !identity.name_confirmed);
  const save = async () => {
    setError(null);
    try {
      const id = await cmd.setDeviceName(name);
      setIdentity(id);
      setName(id.name);
      setStatus(t('settings.cloudBackup.device.saved'));
    } catch (f) {
      setError(errorText(f));
    }
  };
  const reset = async () => {
    if (!(await confirmAction(t('settings.cloudBackup.device.confirmReset')))) return;
    setError(null);
    try {
      setIdentity(await cmd.resetDeviceIdentity());
      setStatus(t('settings.cloudBackup.device.resetDone'));
    } catch (f) {
      setError(errorText(f));
    }
  };
  return (
    <Block title={t('settings.cloudBackup.device.label')} desc={t('settings.cloudBackup.device.desc')} className="device-name">
      <label className="field">
        <span>{t('settings.cloudBackup.device.label')}</span>
        <input name="device-name" maxLength={60} value={name} disabled={identity === null} onChange={(e) => (setName(e.target.value), setStatus(null))} />
      </label>
      <div className="row-actions">
        <button type="button" className="btn small save-device" disabled={!canSave} onClick={() => void save()}>
          {t('settings.cloudBackup.device.save')}
        </button>
        {status && <span className="hint device-status">{status}</span>}
      </div>
      <p className="hint">
        {t('settings.cloudBackup.device.resetHint')}{' '}
        <button type="button" className="link-btn reset-device" onClick={() => void reset()}>
          {t('settings.cloudBackup.device.reset')}
        </button>
      </p>
      {error && <p className="fd-error">{error}</p>}
    </Block>
  );
}
