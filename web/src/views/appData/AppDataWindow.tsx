import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import * as cmd from '../../commands';
import { onCloudAppDataDeleteProgress } from '../../commands/events';
import { appDataWindowTitle } from '../../commands/titles';
import type { CloudUsage, DeleteProgress, VerifyReport } from '../../commands/types';
import { confirmAction } from '../../foundation/confirm';
import { formatBytes } from '../../foundation/formatBytes';
import { useWindowTitle } from '../../foundation/hooks';
import { describeError, failureText } from '../../notices/describeError';
import { promptPassphrase } from '../main/PassphraseDialog';
import { withBackupKey } from '../main/withBackupKey';
import { BackupsTree } from './BackupsTree';
import { RawObjectList } from './RawObjectList';
import type { TreeContext } from './treeParts';

type Tool = 'usage' | 'verifying' | 'scanning' | 'deleting';
const K = 'settings.cloudBackup.appData.';

function Progress({ tool, record }: { tool: Tool; record: DeleteProgress | null }) {
  const { t } = useTranslation();
  const r = record;
  let bar: [number, number] | null = null;
  let line: string;
  let current: string | null = null;
  if (r?.phase === 'verifying') {
    if (r.total > 0) bar = [r.completed, r.total];
    line = t(r.current === 'chunks' ? `${K}verifyingChunks` : `${K}verifyingManifests`, { completed: r.completed, total: r.total });
  } else if (r?.phase === 'deleting' && r.total > 0) {
    bar = [r.completed + r.failed, r.total];
    line = t(`${K}progress`, { completed: r.completed, total: r.total }) + (r.failed > 0 ? t(`${K}progressFailed`, { failed: r.failed }) : '');
    current = r.current;
  } else if (r?.phase === 'planning') {
    if (r.total > 0) bar = [r.completed, r.total];
    line = r.total > 0 ? t(`${K}planningProgress`, { completed: r.completed, total: r.total }) : t(`${K}planning`);
  } else {
    line = t({ deleting: `${K}deleting`, verifying: `${K}verifyPreparing`, usage: `${K}usageLoading`, scanning: `${K}orphansScanning` }[tool]);
  }
  return (
    <div className="tool-progress" role="status">
      {bar && <progress className="bar" value={bar[0]} max={bar[1]} />}
      <p className="progress-line">{line}</p>
      {current && <p className="hint mono" title={current}>{current}</p>}
    </div>
  );
}

function UsageReport({ usage, lang }: { usage: CloudUsage; lang: string }) {
  const { t } = useTranslation();
  const b = (n: number) => formatBytes(n, lang);
  return (
    <section className="usage-report">
      <p>{t(`${K}usageTotal`, { total: b(usage.total_bytes), chunks: b(usage.chunk_bytes), manifests: b(usage.manifest_bytes), count: usage.file_count })}</p>
      <p className="unreferenced">
        {usage.unreferenced_bytes === null
          ? t(`${K}usageUnreferencedUnknown`)
          : t(`${K}usageUnreferenced`, { size: b(usage.unreferenced_bytes), count: usage.unreferenced_count ?? 0 })}
      </p>
      <ul>
        {usage.backups.map((u, i) => {
          const small = [
            t(`${K}usageShared`, { size: b(u.shared_bytes) }),
            u.generations > 0 ? t(`${K}usageHistory`, { count: u.generations, size: b(u.history_bytes) }) : null,
            u.missing_chunks > 0 ? t(`${K}verifyMissing`, { count: u.missing_chunks }) : null,
            u.incomplete ? t(`${K}usageIncomplete`) : null,
          ].filter(Boolean);
          return (
            <li key={i}>
              <strong>{`${u.folder}${u.copy > 0 ? ` (${u.copy + 1})` : ''}${u.device_name ? ` · ${u.device_name}` : ''}`}</strong>{' '}
              {t(`${K}usageExclusive`, { size: b(u.exclusive_bytes) })}
              <small className="hint"> {small.join(' / ')}</small>
            </li>
          );
        })}
      </ul>
      <p className="hint">{t(`${K}usageNote`)}</p>
    </section>
  );
}

function VerifyReportView({ report }: { report: VerifyReport }) {
  const { t } = useTranslation();
  const broken = report.manifests.filter((m) => m.status === 'broken').length;
  const unverified = report.manifests.filter((m) => m.status === 'unverified').length;
  let head =
    report.manifests.length === 0
      ? t(`${K}verifyNone`)
      : broken > 0
        ? t(`${K}verifyBroken`, { count: broken })
        : t(`${K}verifyOk`, { count: report.manifests.length - unverified });
  if (unverified > 0) head += ` ${t(`${K}verifyUnverified`, { count: unverified })}`;
  if (report.deep) head += ` ${t(`${K}verifyChunks`, { count: report.chunks_checked })}`;
  return (
    <section className="verify-report">
      <p className={broken > 0 ? 'fd-error verify-head' : 'verify-head'}>{head}</p>
      <ul>
        {report.manifests.map((m) => {
          const small = [
            m.missing > 0 ? t(`${K}verifyMissing`, { count: m.missing }) : null,
            m.bad_size > 0 ? t(`${K}verifyBadSize`, { count: m.bad_size }) : null,
            m.corrupt > 0 ? t(`${K}verifyCorrupt`, { count: m.corrupt }) : null,
            m.unreadable > 0 ? t(`${K}verifyUnreadable`, { count: m.unreadable }) : null,
            m.detail ? describeError(m.detail) : null,
          ].filter(Boolean);
          return (
            <li key={m.manifest_id} data-status={m.status}>
              {`${m.folder}${m.generation !== null ? ` ${t('restoreBackup.generation')}` : ''}${m.device_name ? ` · ${m.device_name}` : ''}`}{' '}
              <span className="pill">{t(`${K}verifyStatus.${m.status}`)}</span>
              {small.length > 0 && <small className="hint"> {small.join(' / ')}</small>}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

export function AppDataWindow({ pluginName }: { pluginName: string }) {
  const { t, i18n } = useTranslation();
  useWindowTitle(appDataWindowTitle(pluginName));
  const [display, setDisplay] = useState(pluginName);
  const [version, setVersion] = useState(0);
  const [busy, setBusy] = useState(false);
  const [tool, setTool] = useState<Tool | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [record, setRecord] = useState<DeleteProgress | null>(null);
  const [usage, setUsage] = useState<CloudUsage | null>(null);
  const [report, setReport] = useState<VerifyReport | null>(null);
  const [tab, setTab] = useState<'backups' | 'raw'>('backups');
  const lang = i18n.language;

  useEffect(() => {
    cmd.listPlugins().then((list) => {
      const p = (list ?? []).find((x) => x.name === pluginName);
      if (p?.display_name) setDisplay(p.display_name);
    }, () => undefined);
    let gone = false;
    let remove: (() => void) | null = null;
    void onCloudAppDataDeleteProgress(setRecord).then((u) => (gone ? u() : (remove = u)));
    return () => {
      gone = true;
      remove?.();
    };
  }, [pluginName]);

  const reload = () => setVersion((v) => v + 1);
  const start = (which: Tool, clearReports: boolean) => {
    setBusy(true);
    setTool(which);
    setError(null);
    setMessage(null);
    setRecord(null);
    if (clearReports) {
      setUsage(null);
      setReport(null);
    }
  };
  const end = () => {
    setTool(null);
    setBusy(false);
  };
  const fail = (f: unknown) => setError(describeError(failureText(f)));
  const askPassphrase = () => promptPassphrase(t('settings.backupKey.unlockPrompt'), t('settings.backupKey.confirm'), t('settings.backupKey.cancel'));

  const runUsage = async () => {
    start('usage', true);
    try {
      const done = await withBackupKey((p) => cmd.cloudUsage(pluginName, p), askPassphrase);
      if (done) setUsage(done.result);
    } catch (f) {
      fail(f);
    }
    end();
  };
  const runVerify = async (deep: boolean) => {
    if (deep && !(await confirmAction(t(`${K}confirmVerifyDeep`)))) return;
    start('verifying', true);
    try {
      const done = await withBackupKey((p) => cmd.verifyCloudBackups(pluginName, deep, p), askPassphrase);
      if (done) setReport(done.result);
    } catch (f) {
      fail(f);
    }
    end();
  };
  const runCleanup = async () => {
    start('scanning', false);
    let failure: unknown = null;
    try {
      const scanned = await withBackupKey((p) => cmd.scanCloudOrphans(pluginName, p), askPassphrase);
      setTool(null);
      if (scanned === null) {
        end();
        return;
      }
      const scan = scanned.result;
      const note = scan.skipped_recent > 0 ? t(`${K}orphansRecent`, { count: scan.skipped_recent }) : '';
      if (scan.count === 0) {
        setMessage(t(`${K}orphansNone`) + note);
      } else if (await confirmAction(t(`${K}confirmOrphans`, { count: scan.count, size: formatBytes(scan.bytes, lang) }) + note)) {
        setTool('deleting');
        const done = await cmd.deleteCloudOrphans(pluginName, scanned.passphrase);
        setMessage(t(`${K}orphansDone`, { count: done.count, size: formatBytes(done.bytes, lang) }));
      }
    } catch (f) {
      failure = f;
    }
    reload();
    if (failure !== null) fail(failure);
    end();
  };
  const runClearLocks = async () => {
    if (!(await confirmAction(t(`${K}confirmClearLocks`)))) return;
    setBusy(true);
    setError(null);
    try {
      await cmd.clearCloudLocks(pluginName);
      reload();
    } catch (f) {
      fail(f);
    }
    setBusy(false);
  };
  const ctx: TreeContext = { pluginName, busy, reload, report: setError };
  const setDeletingMode = (on: boolean) => (on ? start('deleting', false) : end());

  return (
    <div className="app secondary-window app-data-window" data-root-view="appData">
      <header className="window-head">
        <h1>{t(`${K}title`, { name: display })}</h1>
        <button type="button" className="btn small reload" disabled={busy} onClick={reload}>{t(`${K}reload`)}</button>
        <nav className="settings-tabs" role="tablist">
          <button type="button" role="tab" data-tab="backups" aria-selected={tab === 'backups'} className={tab === 'backups' ? 'tab active' : 'tab'} onClick={() => setTab('backups')}>{t(`${K}tabBackups`)}</button>
          <button type="button" role="tab" data-tab="raw" aria-selected={tab === 'raw'} className={tab === 'raw' ? 'tab active danger' : 'tab danger'} onClick={() => setTab('raw')}>{t(`${K}tabRaw`)}</button>
        </nav>
      </header>
      <div className="settings-content">
        {tab === 'backups' ? (
          <div className="row-actions tools">
            <span className="hint">{t(`${K}toolsLabel`)}</span>
            <button type="button" className="btn small usage" disabled={busy} onClick={() => void runUsage()}>{t(`${K}usage`)}</button>
            <button type="button" className="btn small verify" disabled={busy} onClick={() => void runVerify(false)}>{t(`${K}verify`)}</button>
            <button type="button" className="btn small verify-deep" disabled={busy} onClick={() => void runVerify(true)}>{t(`${K}verifyDeep`)}</button>
            <button type="button" className="btn small cleanup" disabled={busy} onClick={() => void runCleanup()}>{t(`${K}cleanUnused`)}</button>
            <button type="button" className="btn small danger clear-locks" disabled={busy} onClick={() => void runClearLocks()}>{t(`${K}clearLocks`)}</button>
          </div>
        ) : (
          <p className="hint raw-note">{t(`${K}rawNote`)}</p>
        )}
        {error && <p className="fd-error tool-error" role="alert">{error}</p>}
        {message && <p className="hint tool-message" role="status">{message}</p>}
        {tool && <Progress tool={tool} record={record} />}
        {tab === 'backups' ? (
          <>
            {usage && <UsageReport usage={usage} lang={lang} />}
            {report && <VerifyReportView report={report} />}
            <BackupsTree key={`b${version}`} ctx={ctx} />
          </>
        ) : (
          <RawObjectList ctx={ctx} version={version} setDeletingMode={setDeletingMode} />
        )}
      </div>
    </div>
  );
}
