import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import * as cmd from '../../commands';
import { pickPluginFolder, pickPluginZip } from '../../commands/pickers';
import type { PluginInfo } from '../../commands/types';
import { broadcastSettingsUpdate } from '../../foundation/broadcasts';
import { confirmAction } from '../../foundation/confirm';
import { useBusy } from '../../foundation/hooks';
import { describeError, failureText } from '../../notices/describeError';
import { isDebugEdition, useEdition } from '../main/edition';
import { permissionSummary } from './logic';
import { PluginSettingsForm } from './PluginSettingsForm';

const displayName = (p: PluginInfo) => p.display_name || p.name;

export function PluginsTab({ onSelectTab }: { onSelectTab: (tab: 'cloud') => void }) {
  const { t } = useTranslation();
  const debug = isDebugEdition(useEdition());
  const [plugins, setPlugins] = useState<PluginInfo[] | null>(null);
  const { busy, whileBusy } = useBusy();
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(() => cmd.listPlugins().then((list) => setPlugins(list ?? [])), []);
  useEffect(() => void reload(), [reload]);

  const confirmInstall = async (dir: string) => {
    const info = await cmd.previewPluginInstall(dir);
    const perms = permissionSummary(info.permissions, t).join(' / ');
    if (!(await confirmAction(t('settings.plugins.confirmInstall', { name: info.name, version: info.version, permissions: perms })))) return;
    await cmd.installPlugin(dir);
    await reload();
    await broadcastSettingsUpdate();
  };
  const installZip = async () => {
    setError(null);
    const zip = await pickPluginZip().catch(() => null);
    if (!zip) return;
    await whileBusy(async () => {
      let temp: string | null = null;
      try {
        temp = await cmd.verifyPluginZip(zip);
        await confirmInstall(temp);
      } catch (f) {
        setError(describeError(failureText(f)));
      } finally {
        if (temp !== null) await cmd.cleanupPluginZipTemp(temp).catch(() => undefined);
      }
    });
  };
  const installFolder = async () => {
    setError(null);
    const dir = await pickPluginFolder().catch(() => null);
    if (!dir) return;
    await whileBusy(async () => {
      try {
        await confirmInstall(dir);
      } catch (f) {
        setError(describeError(failureText(f)));
      }
    });
  };
  const toggle = (p: PluginInfo, on: boolean) =>
    void cmd.setPluginEnabled(p.name, on).then(async () => {
      await reload();
      await broadcastSettingsUpdate();
    });
  const remove = async (p: PluginInfo) => {
    if (!(await confirmAction(t('settings.plugins.confirmUninstall', { name: p.name })))) return;
    await whileBusy(async () => {
      await cmd.uninstallPlugin(p.name);
      await reload();
      await broadcastSettingsUpdate();
    });
  };
  return (
    <section className="settings-block plugins-tab">
      <div className="block-head">
        <h2>{t('settings.plugins.title')}</h2>
        <button type="button" className="btn small install-zip" disabled={busy} onClick={() => void installZip()}>{`+ ${t('settings.plugins.installZip')}`}</button>
        {debug && (
          <button type="button" className="btn small install-folder" disabled={busy} onClick={() => void installFolder()}>{`+ ${t('settings.plugins.installFolder')}`}</button>
        )}
      </div>
      {error && <p className="fd-error install-error">{error}</p>}
      {plugins === null ? (
        <p className="hint">{t('viewer.loading')}</p>
      ) : plugins.length === 0 ? (
        <p className="hint">{t('settings.plugins.empty')}</p>
      ) : (
        <ul className="plugin-list">
          {plugins.map((p) => {
            const name = displayName(p);
            const state = p.error ? 'error' : p.enabled ? 'enabled' : 'disabled';
            return (
              <li key={p.name} className="plugin-row" data-plugin={p.name}>
                <div className="target-head">
                  <span className="plugin-mark" aria-hidden="true">{name.charAt(0).toUpperCase()}</span>
                  <strong>{name}</strong> <span className="hint">v{p.version}</span>
                  <span className={`pill state-${state}`}>{t(`settings.plugins.state.${state}`)}</span>
                  <input type="checkbox" role="switch" aria-label={name} checked={p.enabled} disabled={p.error !== null} onChange={(e) => toggle(p, e.target.checked)} />
                  <button type="button" className="link-btn uninstall" disabled={busy} onClick={() => void remove(p)}>{t('settings.plugins.uninstall')}</button>
                </div>
                {p.error ? (
                  <p className="fd-error">{p.error}</p>
                ) : (
                  <ul className="perm-list">
                    {permissionSummary(p.permissions, t).map((line) => (
                      <li key={line}>{line}</li>
                    ))}
                  </ul>
                )}
                {p.extension_points.includes('BackupTarget') ? (
                  <p className="hint">
                    {t('cloudTab.managedInCloudTab')}{' '}
                    <button type="button" className="btn small" onClick={() => onSelectTab('cloud')}>{t('cloudTab.openCloudTab')}</button>
                  </p>
                ) : (
                  <PluginSettingsForm plugin={p} />
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
