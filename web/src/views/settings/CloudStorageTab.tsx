import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import * as cmd from '../../commands';
import { onCloudConnectionChanged } from '../../commands/events';
import { pickKeyFile, pickKeyFileDestination } from '../../commands/pickers';
import { appDataWindowTitle } from '../../commands/titles';
import type { PluginInfo, TransferLimits } from '../../commands/types';
import { broadcastSettingsUpdate } from '../../foundation/broadcasts';
import { confirmAction } from '../../foundation/confirm';
import { describeError, failureText, isAuthorizationCancelled } from '../../notices/describeError';
import { askNewPassphrase, createBackupKey } from '../main/newBackupKey';
import { promptPassphrase, promptText } from '../main/PassphraseDialog';
import { withBackupKey } from '../main/withBackupKey';
import { Block, NumberField } from './controls';
import { DeviceNameSetting } from './GeneralSettings';
import { clampField, codeMatches, keyDeletionCode } from './logic';
import { askRecoveryPhrase, showRecoveryPhrase } from './PhraseDialogs';
import { PluginSettingsForm } from './PluginSettingsForm';
import { pluginState, readTargetStatus, type TargetStatus } from './targetStatus';

const errorText = (failure: unknown) => describeError(failureText(failure));
const displayName = (p: PluginInfo) => p.display_name || p.name;

export function CloudStorageTab({ onSelectTab }: { onSelectTab: (tab: 'plugins') => void }) {
  const { t } = useTranslation();
  const [plugins, setPlugins] = useState<PluginInfo[] | null>(null);
  const [status, setStatus] = useState<Record<string, TargetStatus | null>>({});
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  const [errors, setErrors] = useState<Record<string, string | null>>({});
  const [keyId, setKeyId] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [limits, setLimits] = useState<TransferLimits | null>(null);
  const [generations, setGenerations] = useState<number | null>(null);
  const limitsRef = useRef<TransferLimits | null>(null);
  limitsRef.current = limits;

  const loadPlugins = useCallback(async () => {
    const list = ((await cmd.listPlugins()) ?? []).filter((p) => p.extension_points.includes('BackupTarget'));
    setPlugins(list);
    const usable = list.filter((p) => p.enabled && !p.error);
    const answers = await Promise.all(usable.map((p) => readTargetStatus(p.name)));
    setStatus(Object.fromEntries(usable.map((p, i) => [p.name, answers[i]])));
  }, []);

  useEffect(() => {
    loadPlugins().catch((f) => setMessage(errorText(f)));
    void cmd.getCloudTransferLimits().then(setLimits);
    void cmd.getCloudBackupGenerations().then(setGenerations);
    cmd.getManagedBackupKeyId().then(setKeyId, (f) => setMessage(errorText(f)));
    let gone = false;
    let remove: (() => void) | null = null;
    void onCloudConnectionChanged(() => void loadPlugins().catch(() => undefined)).then((u) => (gone ? u() : (remove = u)));
    return () => {
      gone = true;
      remove?.();
    };
  }, [loadPlugins]);

  const mark = (name: string, on: boolean) => setBusy((b) => ({ ...b, [name]: on }));
  const rowError = (name: string, text: string | null) => setErrors((e) => ({ ...e, [name]: text }));

  // What the target says now, not what the sign-in or sign-out hoped: the
  // folder settings read the same answer.
  const showFreshStatus = async (name: string) => {
    const fresh = await readTargetStatus(name);
    setStatus((s) => ({ ...s, [name]: fresh }));
    await broadcastSettingsUpdate();
  };
  const connect = async (p: PluginInfo) => {
    mark(p.name, true);
    rowError(p.name, null);
    try {
      await cmd.authorizeBackupTargetPlugin(p.name);
      await showFreshStatus(p.name);
    } catch (f) {
      if (!isAuthorizationCancelled(f)) rowError(p.name, errorText(f));
    } finally {
      mark(p.name, false);
    }
  };
  const disconnect = async (p: PluginInfo) => {
    if (!(await confirmAction(t('settings.cloudBackup.confirmDisconnect', { name: p.name })))) return;
    mark(p.name, true);
    try {
      await cmd.deauthorizeBackupTargetPlugin(p.name);
      await showFreshStatus(p.name);
    } catch (f) {
      rowError(p.name, errorText(f));
      void loadPlugins().catch(() => undefined);
    } finally {
      mark(p.name, false);
    }
  };
  const openAppData = (p: PluginInfo) => cmd.openCloudAppDataWindow(p.name, appDataWindowTitle(p.name)).catch((f) => rowError(p.name, errorText(f)));

  const keyAction = async (work: () => Promise<void>) => {
    try {
      await work();
    } catch (f) {
      setMessage(errorText(f));
    }
  };
  const showPhrase = async (id: string | null) => {
    const ask = () => promptPassphrase(t('settings.backupKey.unlockPrompt'), t('settings.backupKey.confirm'), t('settings.backupKey.cancel'));
    const phrase = (await withBackupKey(cmd.getManagedBackupKeyPhrase, ask))?.result;
    if (phrase === undefined) return;
    await showRecoveryPhrase(t('settings.backupKey.phraseTitle', { id: id ?? '—' }), t('settings.backupKey.phraseNote'), phrase);
  };
  const create = () =>
    keyAction(async () => {
      const had = keyId !== null;
      if (had && !(await confirmAction(t('settings.backupKey.regenerateWarning', { id: keyId })))) return;
      await createBackupKey(t, had, ({ id, cached }) => {
        setKeyId(id);
        const made = t('settings.backupKey.created', { id });
        setMessage(cached ? made : `${made} ${t('settings.backupKey.keyringUnused')}`);
      });
    });
  const restoreFromPhrase = () =>
    keyAction(async () => {
      const words = await cmd.backupPhraseWordList().catch(() => [] as string[]);
      const phrase = await askRecoveryPhrase(t('settings.backupKey.phrasePrompt'), t('settings.backupKey.phraseInputHint'), words);
      if (phrase === null) return;
      const passphrase = await askNewPassphrase(t, t('settings.backupKey.phraseNewPassphrase'), t('settings.backupKey.confirm'));
      if (passphrase === null) return;
      const id = await cmd.importManagedBackupKeyFromPhrase(phrase, passphrase);
      setKeyId(id);
      setMessage(t('settings.backupKey.imported', { id }));
    });
  const exportKey = () =>
    keyAction(async () => {
      const path = await pickKeyFileDestination();
      if (!path) return;
      const id = await cmd.exportManagedBackupKey(path);
      setMessage(t('settings.backupKey.exported', { id }));
    });
  const importKey = () =>
    keyAction(async () => {
      const path = await pickKeyFile();
      if (!path) return;
      const passphrase = await promptPassphrase(t('settings.backupKey.unlockPrompt'), t('settings.backupKey.confirm'), t('settings.backupKey.cancel'));
      if (passphrase === null) return;
      const id = await cmd.importManagedBackupKey(path, passphrase);
      setKeyId(id);
      setMessage(t('settings.backupKey.imported', { id }));
    });
  const deleteKey = () =>
    keyAction(async () => {
      if (!(await confirmAction(t('settings.backupKey.deleteWarning', { id: keyId })))) return;
      const code = keyDeletionCode();
      const typed = await promptText(t('settings.backupKey.deleteConfirmPrompt', { code }), '', t('settings.backupKey.delete'), t('settings.backupKey.cancel'));
      if (typed === null) return;
      if (!codeMatches(typed, code)) {
        setMessage(t('settings.backupKey.deleteCodeMismatch'));
        return;
      }
      await cmd.deleteManagedBackupKey();
      setKeyId(null);
      setMessage(t('settings.backupKey.deleted'));
    });

  const changeLimit = (field: 'concurrency' | 'limit_mbps', text: string) => {
    const value = field === 'concurrency' ? clampField(text, 1, 8, 1) : clampField(text, 0, 10000, 0);
    const next = { ...(limitsRef.current ?? { concurrency: 4, limit_mbps: 0 }), [field]: value };
    setLimits(next);
    void cmd.setCloudTransferLimits(next.concurrency, next.limit_mbps);
  };
  const changeGenerations = (text: string) => {
    const value = clampField(text, 0, 30, 0);
    setGenerations(value);
    void cmd.setCloudBackupGenerations(value);
  };

  const anyUsable = (plugins ?? []).some((p) => p.enabled && !p.error);
  return (
    <div className="cloud-tab">
      <Block title={t('cloudTab.title')} desc={t('cloudTab.desc')}>
        {plugins === null ? (
          <p className="hint">{t('viewer.loading')}</p>
        ) : plugins.length === 0 ? (
          <div className="empty-targets">
            <p className="hint">{t('cloudTab.empty')}</p>
            <button type="button" className="btn small" onClick={() => onSelectTab('plugins')}>{t('cloudTab.openPlugins')}</button>
          </div>
        ) : (
          <ul className="target-list">
            {plugins.map((p) => {
              const s = status[p.name];
              const state = pluginState(p, s);
              const usable = p.enabled && !p.error;
              const isBusy = busy[p.name] === true;
              const name = displayName(p);
              return (
                <li key={p.name} className="target-row" data-plugin={p.name} data-state={state ?? undefined}>
                  <div className="target-head">
                    <span className="plugin-mark" aria-hidden="true">{name.charAt(0).toUpperCase()}</span>
                    <strong>{name}</strong>
                    {p.error ? <span className="fd-error">{p.error}</span> : s?.authorized && s.email ? <span className="hint account">{s.email}</span> : null}
                    {state && <span className={`pill state-${state}`}>{t(`settings.plugins.state.${state}`)}</span>}
                  </div>
                  {usable ? (
                    <>
                      <PluginSettingsForm plugin={p} onSaved={() => setStatus((st) => ({ ...st, [p.name]: { ...(st[p.name] ?? { authorized: false, email: null }), configured: true } }))} />
                      <p className="hint">
                        {t(s?.configured ? (s.authorized ? 'settings.cloudBackup.readyDesc' : 'settings.cloudBackup.connectHint') : 'settings.cloudBackup.needsConfigDesc', { name })}
                      </p>
                    </>
                  ) : (
                    <p className="hint">{t('settings.cloudBackup.pluginDisabledDesc')}</p>
                  )}
                  <div className="row-actions">
                    {!p.enabled && !p.error ? (
                      <button type="button" className="btn small" onClick={() => onSelectTab('plugins')}>{t('cloudTab.enablePlugin')}</button>
                    ) : (
                      <>
                        <button type="button" className="btn small connect" disabled={!usable || isBusy} onClick={() => void connect(p)}>
                          {isBusy ? (
                            <>
                              <span className="spinner" aria-hidden="true" /> {t('settings.cloudBackup.connecting')}
                            </>
                          ) : s?.authorized ? t('settings.cloudBackup.switchAccount') : t('settings.cloudBackup.connect')}
                        </button>
                        {isBusy && (
                          <button type="button" className="btn small" onClick={() => void cmd.cancelBackupTargetAuthorization()}>{t('settings.cloudBackup.cancelConnect')}</button>
                        )}
                        {s?.authorized && (
                          <>
                            <button type="button" className="btn small open-app-data" onClick={() => void openAppData(p)}>{t('settings.cloudBackup.appData.open')}</button>
                            <button type="button" className="btn small disconnect" disabled={isBusy} onClick={() => void disconnect(p)}>{t('settings.cloudBackup.disconnect')}</button>
                          </>
                        )}
                      </>
                    )}
                  </div>
                  {errors[p.name] && <p className="fd-error row-error">{errors[p.name]}</p>}
                </li>
              );
            })}
          </ul>
        )}
      </Block>
      <Block title={t('settings.backupKey.title')} desc={t('settings.backupKey.description')} className="backup-key">
        <p className="mono active-key">{t('settings.backupKey.activeId', { id: keyId ?? '—' })}</p>
        <div className="row-actions key-actions">
          <button type="button" className="btn small" data-action="create" onClick={() => void create()}>
            {keyId ? t('settings.backupKey.regenerate') : t('settings.backupKey.create')}
          </button>
          <button type="button" className="btn small" data-action="phrase" disabled={!keyId} onClick={() => void keyAction(() => showPhrase(keyId))}>{t('settings.backupKey.showPhrase')}</button>
          <button type="button" className="btn small" data-action="restore-phrase" disabled={!!keyId} onClick={() => void restoreFromPhrase()}>{t('settings.backupKey.restoreFromPhrase')}</button>
          <button type="button" className="btn small" data-action="export" disabled={!keyId} onClick={() => void exportKey()}>{t('settings.backupKey.export')}</button>
          <button type="button" className="btn small" data-action="import" disabled={!!keyId} onClick={() => void importKey()}>{t('settings.backupKey.import')}</button>
          <button type="button" className="btn small danger" data-action="delete" disabled={!keyId} onClick={() => void deleteKey()}>{t('settings.backupKey.delete')}</button>
        </div>
        {message && <p className="hint key-message" role="status">{message}</p>}
      </Block>
      {anyUsable && (
        <details className="settings-block advanced-cloud">
          <summary>{t('cloudTab.advancedTitle')}</summary>
          <p className="hint">{t('cloudTab.advancedHint')}</p>
          <NumberField name="concurrency" label={t('settings.cloudBackup.limits.concurrency')} desc={t('settings.cloudBackup.limits.concurrencyDesc')} value={limits?.concurrency ?? null} min={1} max={8} onChange={(v) => changeLimit('concurrency', v)} />
          <NumberField name="speed" label={t('settings.cloudBackup.limits.speed')} desc={t('settings.cloudBackup.limits.speedDesc')} value={limits?.limit_mbps ?? null} min={0} max={10000} onChange={(v) => changeLimit('limit_mbps', v)} />
          <NumberField name="generations" label={t('settings.cloudBackup.generations.label')} desc={t('settings.cloudBackup.generations.desc')} value={generations} min={0} max={30} onChange={changeGenerations} />
        </details>
      )}
      {(plugins ?? []).length > 0 && <DeviceNameSetting />}
    </div>
  );
}
