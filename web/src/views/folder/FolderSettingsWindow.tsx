import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import * as cmd from '../../commands';
import { onCloudConnectionChanged } from '../../commands/events';
import { pickArchiveDestination, showWarningMessage } from '../../commands/pickers';
import { cloudBackupWindowTitle, folderSettingsWindowTitle, lastPathSegment, settingsWindowTitle } from '../../commands/titles';
import type { CloudScheduleView, PluginInfo, RemoteInfo } from '../../commands/types';
import { SETTINGS_UPDATED_DOM_EVENT } from '../../foundation/broadcasts';
import { confirmAction } from '../../foundation/confirm';
import { Icon } from '../../foundation/Icon';
import { useWindowTitle } from '../../foundation/hooks';
import { closeCurrentWindow, inShell } from '../../foundation/shell';
import { describeError, failureText, isAuthorizationCancelled, toNotice, type Notice } from '../../notices/describeError';
import { NoticeBar } from '../../notices/NoticeBar';
import { askBackupKeyPassphrase } from '../main/askBackupKeyPassphrase';
import { AuthorizationWaitBar } from '../main/AuthorizationWaitBar';
import { elapsedText, LocalRunLine, type LocalRunState, useKeyringWait } from '../main/LocalRun';
import { isDebugEdition, useEdition } from '../main/edition';
import { promptText } from '../main/PassphraseDialog';
import { confirmDeviceName } from '../settings/GeneralSettings';
import { ExclusionList } from '../settings/ExclusionList';
import { codeMatches, historyDeletionCode, withoutPattern } from '../settings/logic';
import { noneConnected, pluginState, readTargetStatus, type TargetStatus } from '../settings/targetStatus';
import {
  archiveName, conflictSlot, DEFAULT_INTERVAL, intervalLabel, LONGEST_INTERVAL, mergeLastSaved, parseInterval, shortestInterval, STEPS, steppedInterval,
} from './schedule';

const displayName = (p: PluginInfo) => p.display_name || p.name;
/** Text returned by an action; null shows nothing. */
type Outcome = string | null;

export function FolderSettingsWindow({ projectPath }: { projectPath: string }) {
  const { t, i18n } = useTranslation();
  useWindowTitle(folderSettingsWindowTitle(projectPath));
  const debug = isDebugEdition(useEdition());
  const shortest = shortestInterval(debug);
  const folder = lastPathSegment(projectPath);

  const [busy, setBusy] = useState(false);
  const [localRun, setLocalRun] = useState<LocalRunState | null>(null);
  const keyringWaiting = useKeyringWait();
  const [running, setRunning] = useState<Set<string>>(new Set());
  const [status, setStatus] = useState<string | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [info, setInfo] = useState<Record<string, string | null>>({});
  const [targets, setTargets] = useState<PluginInfo[] | null>(null);
  const [auth, setAuth] = useState<Record<string, TargetStatus | null>>({});
  const [lastSaved, setLastSaved] = useState<Record<string, number>>({});
  const [schedules, setSchedules] = useState<CloudScheduleView[]>([]);
  const [auto, setAuto] = useState<boolean | null>(null);
  const [autoMinutes, setAutoMinutes] = useState<number | null>(null);
  const [autoChanging, setAutoChanging] = useState(false);
  const [patterns, setPatterns] = useState<string[] | null>(null);
  const [remote, setRemote] = useState<RemoteInfo | null>(null);
  const [remoteBusy, setRemoteBusy] = useState(false);
  const loads = useRef(0);
  const busyRef = useRef(false);
  const runningRef = useRef(new Set<string>());

  const loadTargets = useCallback(async () => {
    const mine = ++loads.current;
    const answer = await cmd.listBackupTargetPlugins().catch(() => null);
    const list = Array.isArray(answer) ? answer : [];
    if (mine !== loads.current) return;
    setTargets(list);
    const answers = await Promise.all(list.map((p) => readTargetStatus(p.name)));
    if (mine !== loads.current) return;
    setAuth(Object.fromEntries(list.map((p, i) => [p.name, answers[i]])));
    const stored = await cmd.getCloudLastSaved(projectPath).catch(() => ({}) as Record<string, number>);
    const history = await cmd.getBackupHistory(500).catch(() => []);
    if (mine !== loads.current) return;
    setLastSaved(mergeLastSaved(stored ?? {}, Array.isArray(history) ? history : [], projectPath));
  }, [projectPath]);
  const readAuto = useCallback(() => {
    void cmd.getAutoSavepointEnabled(projectPath).then((v) => setAuto(v === true));
    // The interval is an application setting: the text names the one chosen.
    cmd.getAutoSavepointIntervalMinutes().then(setAutoMinutes, () => undefined);
  }, [projectPath]);

  useEffect(() => {
    readAuto();
    void cmd.getProjectExcludedPatterns(projectPath).then(setPatterns);
    cmd.getRemoteInfo(projectPath).then(setRemote, () => setRemote(null));
    cmd.getCloudBackupSchedule(projectPath).then((list) => setSchedules(Array.isArray(list) ? list : []), () => setSchedules([]));
    void loadTargets();
    const onSettings = () => {
      readAuto();
      void loadTargets();
    };
    window.addEventListener(SETTINGS_UPDATED_DOM_EVENT, onSettings);
    let gone = false;
    let remove: (() => void) | null = null;
    void onCloudConnectionChanged(() => void loadTargets()).then((u) => (gone ? u() : (remove = u)));
    return () => {
      gone = true;
      loads.current++;
      remove?.();
      window.removeEventListener(SETTINGS_UPDATED_DOM_EVENT, onSettings);
    };
  }, [projectPath, loadTargets, readAuto]);

  const show = (failure: unknown, target?: PluginInfo) => {
    if (isAuthorizationCancelled(failure)) return;
    const n = toNotice(failureText(failure), t);
    if (n.level === 'info') {
      if (target) setInfo((m) => ({ ...m, [target.name]: n.message }));
      else setStatus(n.message);
    } else setNotice(target ? { level: n.level, message: `${displayName(target)}: ${n.message}` } : n);
  };
  const maintenance = async (work: () => Promise<Outcome>) => {
    if (busyRef.current || runningRef.current.size > 0) return;
    busyRef.current = true;
    setBusy(true);
    setStatus(null);
    setNotice(null);
    try {
      const text = await work();
      if (text) setStatus(text);
    } catch (f) {
      show(f);
    } finally {
      busyRef.current = false;
      setBusy(false);
      void loadTargets();
    }
  };
  const targetAction = async (p: PluginInfo, work: () => Promise<Outcome>) => {
    if (busyRef.current || runningRef.current.has(p.name)) return;
    runningRef.current.add(p.name);
    setRunning(new Set(runningRef.current));
    setInfo((m) => ({ ...m, [p.name]: null }));
    setNotice(null);
    try {
      const text = await work();
      if (text) setInfo((m) => ({ ...m, [p.name]: text }));
    } catch (f) {
      show(f, p);
    } finally {
      runningRef.current.delete(p.name);
      setRunning(new Set(runningRef.current));
      void loadTargets();
    }
  };

  const localBackup = () =>
    maintenance(async () => {
      const nameId = await cmd.localBackupNameId(projectPath).catch(() => null);
      const dest = await pickArchiveDestination(archiveName(folder, nameId));
      if (!dest) return null;
      await cmd.checkLocalBackupDestination(projectPath, dest);
      const passphrase = await askBackupKeyPassphrase(t, true);
      if (passphrase === null) return null;
      const startedAt = Date.now();
      setLocalRun({ text: t('localRun.backup', { file: lastPathSegment(dest) }), startedAt, kind: 'backup', path: projectPath });
      try {
        const r = await cmd.backupProjectEncrypted(projectPath, dest, passphrase);
        const took = t('localRun.took', { time: elapsedText(Date.now() - startedAt) });
        return `${t('backup.encryptedDone', { count: r.encrypted_chunks, reused: r.reused_chunks })} ${t('settings.backupKey.activeId', { id: r.backup_id })} ${took}`;
      } finally {
        setLocalRun(null);
      }
    });
  const verify = () =>
    maintenance(async () => {
      await cmd.verifyRepository(projectPath);
      return t('verify.ok');
    });
  const gc = () =>
    maintenance(async () => {
      if (!(await confirmAction(t('gc.confirm')))) return null;
      await cmd.gcRepository(projectPath);
      return t('gc.done');
    });
  const deleteHistory = async () => {
    if (busyRef.current || runningRef.current.size > 0) return;
    if (!(await confirmAction(t('settings.deleteHistory.firstConfirm')))) return;
    const code = historyDeletionCode();
    const typed = await promptText(t('settings.deleteHistory.secondConfirm', { code }), '', t('settings.deleteHistory.action'), t('settings.deleteHistory.cancel'));
    if (typed === null) return;
    if (!codeMatches(typed, code)) {
      setNotice({ level: 'warning', message: t('settings.deleteHistory.mismatch') });
      return;
    }
    busyRef.current = true;
    setBusy(true);
    setStatus(null);
    setNotice(null);
    try {
      const cleanupWarning = (await cmd.deleteProjectHistoryAndClose(projectPath))?.cleanupWarning ?? null;
      if (cleanupWarning) {
        const known = cleanupWarning.startsWith('historyDeleteRollbackFailed::') || cleanupWarning.startsWith('historyDeleteRecoveryRequired::');
        await showWarningMessage(known ? describeError(cleanupWarning) : t('settings.deleteHistory.cleanupWarning'));
      }
      if (inShell) await closeCurrentWindow();
    } catch (f) {
      show(f);
      busyRef.current = false;
      setBusy(false);
    }
  };

  const changeAuto = async (on: boolean) => {
    setAutoChanging(true);
    try {
      await cmd.setAutoSavepointEnabled(projectPath, on);
      setAuto(on);
    } finally {
      setAutoChanging(false);
    }
  };
  const sendPatterns = async (list: string[]) => setPatterns(await cmd.setProjectExcludedPatterns(projectPath, list));
  const remoteAction = async (revoke: boolean) => {
    if (remoteBusy) return;
    if (revoke && !(await confirmAction(t('settings.remoteConnection.revokeConfirm')))) return;
    setRemoteBusy(true);
    try {
      setRemote(await (revoke ? cmd.revokeRemoteTrust(projectPath) : cmd.confirmRemoteConnection(projectPath)));
    } catch (f) {
      setNotice(toNotice(failureText(f), t));
    } finally {
      setRemoteBusy(false);
    }
  };

  const backupWithRetry = async (p: PluginInfo, passphrase: string, interval: number | null) => {
    await cmd.openCloudBackupProgress(cloudBackupWindowTitle());
    try {
      return await cmd.backupProjectToPlugin(projectPath, p.name, passphrase, null, interval);
    } catch (f) {
      const slot = conflictSlot(failureText(f));
      if (slot === null || !(await confirmAction(t('backup.cloudConflictPrompt')))) throw f;
      return cmd.backupProjectToPlugin(projectPath, p.name, passphrase, slot, interval);
    }
  };
  const backupNow = (p: PluginInfo) =>
    targetAction(p, async () => {
      if (!(await confirmDeviceName())) return null;
      const passphrase = await askBackupKeyPassphrase(t, true);
      if (passphrase === null) return null;
      const r = await backupWithRetry(p, passphrase, null);
      return t('backup.cloudDone', { uploaded: r.transferred_files, skipped: r.skipped_files });
    });
  const scheduleOf = (p: PluginInfo) => schedules.find((s) => s.plugin_name === p.name);
  const toggleSchedule = (p: PluginInfo) =>
    targetAction(p, async () => {
      const current = scheduleOf(p);
      if (current?.enabled) {
        if (!(await confirmAction(t('backup.cloudScheduleDisablePrompt')))) return null;
        await cmd.clearCloudBackupSchedule(projectPath, p.name);
        setSchedules((list) => list.filter((s) => s.plugin_name !== p.name));
        return t('backup.cloudScheduleDisabled');
      }
      if (!(await confirmDeviceName())) return null;
      const passphrase = await askBackupKeyPassphrase(t, true);
      if (passphrase === null) return null;
      const answer = await promptText(
        t('backup.cloudScheduleIntervalPrompt', { min: shortest, max: LONGEST_INTERVAL }),
        String(current?.interval_minutes ?? DEFAULT_INTERVAL),
        t('settings.backupKey.confirm'),
        t('settings.backupKey.cancel'),
      );
      if (answer === null || answer.trim() === '') return null;
      const interval = parseInterval(answer, shortest);
      if (typeof interval === 'string') throw interval;
      const first = await cmd.getHistory(projectPath, null, 1);
      if (!first?.length) await cmd.createSavepoint(projectPath, t('savepoint.initialMessage'));
      await backupWithRetry(p, passphrase, interval);
      const read = await cmd.getCloudBackupSchedule(projectPath).catch(() => null);
      const fresh = Array.isArray(read) ? read : schedules;
      setSchedules(fresh);
      const stored = fresh.find((s) => s.plugin_name === p.name)?.interval_minutes ?? interval;
      return t('backup.cloudScheduleEnabled', { interval: intervalLabel(stored, t) });
    });
  const step = (p: PluginInfo, by: number) =>
    targetAction(p, async () => {
      const current = scheduleOf(p)?.interval_minutes;
      const next = steppedInterval(current, by, shortest);
      if (next === (current ?? DEFAULT_INTERVAL)) return null;
      const passphrase = await askBackupKeyPassphrase(t, false);
      if (passphrase === null) return null;
      const view = await cmd.setCloudBackupSchedule(projectPath, p.name, passphrase, next);
      setSchedules((list) => [...list.filter((s) => s.plugin_name !== p.name), view]);
      return null;
    });

  const anyRunning = running.size > 0;
  const maintenanceOff = busy || anyRunning;
  // A target still being read, or one that did not answer, is not "not connected".
  const noTarget = targets !== null && noneConnected(targets, auth);
  return (
    <div className="app secondary-window folder-settings" data-root-view="folderSettings">
      <NoticeBar notice={notice} onClose={() => setNotice(null)} />
      <AuthorizationWaitBar active={busy || anyRunning} />
      <header className="window-head folder-head">
        <Icon name="folder" />
        <div>
          <p className="kicker">{t('project.folderSettings')}</p>
          <h1>{folder}</h1>
          <p className="hint mono" title={projectPath}>{projectPath}</p>
        </div>
      </header>
      <div className="settings-content">
        <section className="settings-block maintenance">
          <h2>{t('settings.maintenance.title')}</h2>
          <div className="row-actions">
            <button type="button" className="btn small local-backup" disabled={maintenanceOff} onClick={() => void localBackup()}>
              {busy && <span className="spinner" aria-hidden="true" />} {t('action.localBackup')}
            </button>
            <button type="button" className="btn small verify" disabled={maintenanceOff} onClick={() => void verify()}>{t('action.verify')}</button>
            <button type="button" className="btn small gc" disabled={maintenanceOff} onClick={() => void gc()}>{t('action.gc')}</button>
          </div>
          <details className="danger-zone">
            <summary>{t('settings.deleteHistory.dangerTitle')}</summary>
            <p className="hint">{t('settings.deleteHistory.desc')}</p>
            <button type="button" className="btn small danger delete-history" disabled={maintenanceOff} onClick={() => void deleteHistory()}>{t('settings.deleteHistory.action')}</button>
          </details>
          {localRun && <LocalRunLine run={localRun} keyringWaiting={keyringWaiting} />}
          {status && <p className="hint status-line" role="status">{status}</p>}
        </section>
        <details className="settings-block" open>
          <summary>{t('settings.autoSavepoint.title')}</summary>
          <label className="toggle-row">
            <span className="toggle-text"><small className="auto-desc">{t('settings.autoSavepoint.desc', { minutes: autoMinutes ?? cmd.DEFAULT_AUTO_SAVEPOINT_INTERVAL })}</small></span>
            <input type="checkbox" role="switch" name="auto-savepoint" checked={auto === true} disabled={auto === null || autoChanging || busy} onChange={(e) => void changeAuto(e.target.checked)} />
          </label>
        </details>
        <details className="settings-block project-exclusions" open>
          <summary>{t('settings.projectExclude.title')}</summary>
          <p className="hint">{t('settings.projectExclude.desc')}</p>
          <ExclusionList
            patterns={patterns}
            emptyKey="settings.projectExclude.empty"
            clearAlways
            onAdd={(typed) => {
              const text = typed.trim();
              if (text && patterns) void sendPatterns([...patterns, text]);
            }}
            onRemove={(p) => patterns && void sendPatterns(withoutPattern(patterns, p))}
          />
        </details>
        {remote?.kind === 'external' && (
          <details className="settings-block remote" open>
            <summary>
              {t('settings.remoteConnection.title')} {!remote.trusted && <span aria-hidden="true">ⓘ</span>}
            </summary>
            <p className="hint">{t(remote.trusted ? 'settings.remoteConnection.trustedDesc' : 'settings.remoteConnection.untrustedDesc')}</p>
            <code>{remote.url}</code>
            <div className="row-actions">
              {remote.trusted ? (
                <button type="button" className="btn small revoke" disabled={remoteBusy} onClick={() => void remoteAction(true)}>{t('settings.remoteConnection.revoke')}</button>
              ) : (
                <button type="button" className="btn small approve" disabled={remoteBusy} onClick={() => void remoteAction(false)}>
                  {remoteBusy && <span className="spinner" aria-hidden="true" />} {t('settings.remoteConnection.confirm')}
                </button>
              )}
            </div>
          </details>
        )}
        {targets !== null && (
          <details className="settings-block cloud-storage" open>
            <summary>{t('settings.cloudStorage.title')}</summary>
            {noTarget && (
              <div className="not-connected">
                <p className="hint">{t('settings.cloudStorage.notConnected')}</p>
                <button type="button" className="btn small open-cloud-settings" onClick={() => void cmd.openSettingsWindow('cloud', settingsWindowTitle()).catch((f) => setNotice(toNotice(failureText(f), t)))}>
                  {t('settings.cloudStorage.openCloudSettings')}
                </button>
              </div>
            )}
            {targets.map((p) => {
              const a = auth[p.name];
              const state = pluginState(p, a);
              const schedule = scheduleOf(p);
              const enabled = schedule?.enabled === true;
              const interval = schedule?.interval_minutes ?? DEFAULT_INTERVAL;
              const mine = running.has(p.name);
              const off = busy || mine;
              const saved = lastSaved[p.name];
              return (
                <article key={p.name} className="target-card" data-plugin={p.name} data-state={state ?? undefined}>
                  <div className="target-head">
                    <span className="plugin-mark" aria-hidden="true">{displayName(p).charAt(0).toUpperCase()}</span>
                    <strong>{displayName(p)}</strong>
                    {state && <span className={`pill state-${state}`}>{t(`settings.plugins.state.${state}`)}</span>}
                  </div>
                  <dl className="figures">
                    <div><dt>{t('settings.cloudStorage.account')}</dt><dd>{a?.email ?? t('settings.cloudStorage.accountUnknown')}</dd></div>
                    <div><dt>{t('restoreBackup.lastSaved')}</dt><dd className="last-saved">{saved ? new Date(saved).toLocaleString(i18n.language) : t('restoreBackup.lastSavedUnknown')}</dd></div>
                    <div>
                      <dt>{t('settings.cloudStorage.schedule')}</dt>
                      <dd className="schedule">
                        {enabled ? (
                          <span className="stepper">
                            {STEPS.map((s) => (
                              <button key={s} type="button" className="btn small step" data-step={s}
                                aria-label={t(s < 0 ? 'backup.interval.decreaseBy' : 'backup.interval.increaseBy', { count: Math.abs(s) })}
                                disabled={off || (s < 0 ? interval <= shortest : interval >= LONGEST_INTERVAL)}
                                onClick={() => void step(p, s)}>
                                {s > 0 ? `+${s}` : String(s)}
                              </button>
                            )).flatMap((b, i) => (i === 2 ? [<span key="label" className="interval-label">{intervalLabel(interval, t)}</span>, b] : [b]))}
                          </span>
                        ) : (
                          t('settings.cloudStorage.scheduleOff')
                        )}
                      </dd>
                    </div>
                  </dl>
                  <div className="row-actions">
                    <button type="button" className="btn small backup-now" disabled={off} onClick={() => void backupNow(p)}>
                      {mine && <span className="spinner" aria-hidden="true" />} {t('action.backupToCloud')}
                    </button>
                    <button type="button" className="btn small schedule-toggle" disabled={off} onClick={() => void toggleSchedule(p)}>
                      {enabled ? t('backup.cloudScheduleDisable', { interval: intervalLabel(interval, t) }) : t('backup.cloudScheduleEnable')}
                    </button>
                  </div>
                  {info[p.name] && <p className="hint target-info">{info[p.name]}</p>}
                </article>
              );
            })}
          </details>
        )}
      </div>
    </div>
  );
}
