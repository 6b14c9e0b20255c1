import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { configurePluginSettings } from '../../commands';
import type { PluginInfo, PluginSettingField } from '../../commands/types';
import { broadcastSettingsUpdate } from '../../foundation/broadcasts';
import { useBusy } from '../../foundation/hooks';
import { describeError, failureText } from '../../notices/describeError';

const pick = (lang: string, ja: string, en: string) => (lang === '' || lang.startsWith('ja') ? ja : en);

export function PluginSettingsForm({ plugin, onSaved }: { plugin: PluginInfo; onSaved?: () => void }) {
  const { t, i18n } = useTranslation();
  const fields: PluginSettingField[] = plugin.settings?.fields ?? [];
  const [values, setValues] = useState<Record<string, string>>({});
  const { busy: saving, whileBusy: whileSaving } = useBusy();
  const [error, setError] = useState<string | null>(null);
  if (fields.length === 0) return null;
  const lang = i18n.language ?? '';
  const off = !plugin.enabled || plugin.error !== null || saving;
  const filled = Object.fromEntries(fields.map((f) => [f.key, (values[f.key] ?? '').trim()]).filter(([, v]) => v !== ''));
  const save = async () => {
    if (Object.keys(filled).length === 0) return;
    setError(null);
    await whileSaving(async () => {
      try {
        await configurePluginSettings(plugin.name, JSON.stringify(filled));
        await broadcastSettingsUpdate();
        setValues({});
        onSaved?.();
      } catch (f) {
        setError(describeError(failureText(f)));
      }
    });
  };
  return (
    <form className="plugin-form" data-plugin={plugin.name} onSubmit={(e) => (e.preventDefault(), void save())}>
      {fields.map((f) => {
        const desc = pick(lang, f.description_ja, f.description_en);
        return (
          <label key={f.key} className="field">
            <span>
              {pick(lang, f.label_ja, f.label_en)}
              {f.required ? ' *' : ''}
            </span>
            {desc && <small className="hint">{desc}</small>}
            <input
              name={f.key}
              type={f.input_type === 'password' ? 'password' : 'text'}
              placeholder={pick(lang, f.placeholder_ja, f.placeholder_en)}
              value={values[f.key] ?? ''}
              disabled={off}
              onChange={(e) => setValues((v) => ({ ...v, [f.key]: e.target.value }))}
            />
          </label>
        );
      })}
      <button type="submit" className="btn small" disabled={off || Object.keys(filled).length === 0}>
        {saving ? t('settings.pluginSettings.saving') : t('settings.pluginSettings.save')}
      </button>
      {error && <p className="fd-error">{error}</p>}
    </form>
  );
}
