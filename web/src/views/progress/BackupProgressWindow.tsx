import { memo, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { getCloudBackupItems, getCloudBackupProgress } from '../../commands';
import { onCloudBackupItems, onCloudBackupProgress } from '../../commands/events';
import { cloudBackupWindowTitle } from '../../commands/titles';
import type { CloudBackupProgress, CloudTransferItem } from '../../commands/types';
import { formatBytes } from '../../foundation/formatBytes';
import { useWindowTitle } from '../../foundation/hooks';
import { useWindowedRows } from '../../foundation/windowed';
import { hasText } from '../../i18n';
import { describeError } from '../../notices/describeError';
import {
  elapsedText, isTransferPhase, percentOf, ProgressIntake, ROW_HEIGHT, SpeedMeter, type ProgressState,
} from './progressStore';

const CLOCK_MS = 1000;
const serviceOf = (r: CloudBackupProgress) => r.service_name || r.plugin_name;
const textOr = (t: (k: string) => string, key: string, word: string) => (hasText(key) ? t(key) : word);

function Bar({ value, total }: { value: number; total: number }) {
  const max = total > 0 ? total : 1;
  return <progress className="bar" value={Math.min(value, max)} max={max} />;
}

const ItemRow = memo(function ItemRow({ item, download }: { item: CloudTransferItem; download: boolean }) {
  const { t } = useTranslation();
  const key = download ? `backup.progress.download.item.${item.status}` : `backup.progress.item.${item.status}`;
  return (
    <div className="item-row" data-status={item.status} style={{ height: ROW_HEIGHT }}>
      <span className="item-name" title={item.name}>{item.name}</span>
      {item.size !== null && <span className="item-size">{formatBytes(item.size)}</span>}
      <span className="item-status">{textOr(t, key, item.status)}</span>
    </div>
  );
});

function TransferItemList({ items, download, limited }: { items: CloudTransferItem[]; download: boolean; limited: boolean }) {
  const w = useWindowedRows<HTMLDivElement>(items.length, ROW_HEIGHT);
  return (
    <div ref={w.ref} className={limited ? 'item-list limited' : 'item-list'} onScroll={w.onScroll} data-count={items.length}>
      <div style={{ height: w.before }} />
      {items.slice(w.first, w.end).map((item) => (
        <ItemRow key={item.name} item={item} download={download} />
      ))}
      <div style={{ height: w.after }} />
    </div>
  );
}

interface Snapshot { completed: number; total: number; bytes: number; totalBytes: number; current: string | null; started: number }

function ServiceCard({ record: r, items, now, limited }: { record: CloudBackupProgress; items: CloudTransferItem[] | undefined; now: number; limited: boolean }) {
  const { t } = useTranslation();
  const download = r.direction === 'download';
  const failed = r.error !== null || r.phase === 'failed';
  const state = failed ? 'failed' : r.phase === 'completed' ? 'done' : 'active';
  const transfer = isTransferPhase(r.phase);
  const snapshot = useRef<Snapshot | null>(null);
  if (snapshot.current && r.started_at_ms > 0 && snapshot.current.started !== r.started_at_ms) snapshot.current = null;
  if (transfer) {
    snapshot.current = { completed: r.completed_files, total: r.total_files, bytes: r.uploaded_bytes, totalBytes: r.total_bytes, current: r.current_file, started: r.started_at_ms };
  }
  const meter = useRef(new SpeedMeter());
  const [speed, setSpeed] = useState(0);
  useEffect(() => {
    if (transfer) setSpeed(meter.current.sample(Date.now(), r.uploaded_bytes, r.started_at_ms));
  }, [now, r.started_at_ms, r.uploaded_bytes, transfer]);

  let summary = snapshot.current;
  if (summary && !transfer && !failed && r.phase === 'completed') {
    summary = { ...summary, completed: summary.total, bytes: summary.totalBytes > 0 ? summary.totalBytes : summary.bytes, current: null };
  }
  const phaseKey = download ? `backup.progress.download.${r.phase || 'waiting'}` : r.phase ? `backup.progress.phase.${r.phase}` : 'backup.progress.phase.waiting';
  const started = new Date(r.started_at_ms);
  return (
    <article className={`service-card state-${state}`} data-plugin={r.plugin_name}>
      <header className="card-head">
        <span className="card-mark" aria-hidden="true">{state === 'done' ? '✓' : state === 'failed' ? '✕' : download ? '⇣' : '☁'}</span>
        <h2>{serviceOf(r)}</h2>
        <span className="phase">{textOr(t, phaseKey, r.phase)}</span>
        {state === 'active' && transfer && <span className="percent">{`${percentOf(r)}%`}</span>}
      </header>
      {r.started_at_ms > 0 && (
        <dl className="figures">
          <div><dt>{t('backup.progress.startedAt')}</dt><dd>{started.toLocaleString(undefined, { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' })}</dd></div>
          <div><dt>{t('backup.progress.elapsed')}</dt><dd className="elapsed">{elapsedText(r.started_at_ms, r.finished_at_ms, now)}</dd></div>
          <div><dt>{t('backup.progress.speed')}</dt><dd className="speed">{`${speed.toFixed(2)} Mibps`}</dd></div>
        </dl>
      )}
      {summary && (
        <div className="transfer-summary">
          <span className="file-count">{t('backup.progress.fileCount', { completed: summary.completed, total: summary.total })}</span>{' '}
          <span className="bytes">{formatBytes(summary.bytes)}{summary.totalBytes > 0 ? ` / ${formatBytes(summary.totalBytes)}` : ''}</span>
          <Bar value={summary.completed} total={summary.total} />
          {summary.current && <span className="current-file mono" title={summary.current}>{summary.current}</span>}
        </div>
      )}
      {r.error && <p className="fd-error" role="alert">{describeError(r.error)}</p>}
      {r.phase === 'completed' && <p className="complete">{t(download ? 'backup.progress.download.complete' : 'backup.progress.complete')}</p>}
      <h3>{t(download ? 'backup.progress.download.itemsTitle' : 'backup.progress.itemsTitle')}</h3>
      {!items || items.length === 0 ? (
        <p className="hint">{t(download ? 'backup.progress.download.itemsEmpty' : 'backup.progress.itemsEmpty')}</p>
      ) : (
        <TransferItemList items={items} download={download} limited={limited} />
      )}
    </article>
  );
}

function FilePreparationCard({ records }: { records: CloudBackupProgress[] }) {
  const { t } = useTranslation();
  const active = records.find((r) => r.phase === 'encrypting' && !r.finished);
  const waiting = records.filter((r) => r.phase === 'waiting_encrypt' && !r.finished);
  return (
    <article className="prep-card">
      <h2>{t('backup.progress.generation.title')}</h2>
      <p>{active ? t('backup.progress.generation.for', { service: serviceOf(active) }) : t('backup.progress.generation.idle')}</p>
      {active && active.total_files > 0 && (
        <>
          <span>{t('backup.progress.fileCount', { completed: active.completed_files, total: active.total_files })}</span>
          <Bar value={active.completed_files} total={active.total_files} />
        </>
      )}
      {waiting.length > 0 && <p className="hint waiting">{t('backup.progress.generation.waiting', { services: waiting.map(serviceOf).join(', ') })}</p>}
    </article>
  );
}

export function BackupProgressWindow() {
  const { t } = useTranslation();
  useWindowTitle(cloudBackupWindowTitle());
  const [state, setState] = useState<ProgressState>({ records: {}, lists: {} });
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    const intake = new ProgressIntake(setState);
    let gone = false;
    const removers: (() => void)[] = [];
    const keep = (u: () => void) => (gone ? u() : removers.push(u));
    void onCloudBackupProgress((r) => intake.progressEvent(r)).then(keep);
    void getCloudBackupProgress().then((list) => intake.progressSnapshot(list));
    void onCloudBackupItems((p) => intake.itemsEvent(p.plugin_name, p.items)).then((u) => {
      keep(u);
      if (!gone) void getCloudBackupItems().then((lists) => intake.itemsSnapshot(lists));
    });
    const clock = window.setInterval(() => setNow(Date.now()), CLOCK_MS);
    return () => {
      gone = true;
      intake.close();
      removers.forEach((u) => u());
      window.clearInterval(clock);
    };
  }, []);

  const records = Object.values(state.records).sort((a, b) => b.started_at_ms - a.started_at_ms);
  const allDownloads = records.length > 0 && records.every((r) => r.direction === 'download');
  const anyUpload = records.some((r) => r.direction !== 'download');
  const limited = records.length + (anyUpload ? 1 : 0) > 1;
  return (
    <div className="app secondary-window progress-window" data-root-view="backupProgress">
      <header className="window-head">
        <h1>{t(allDownloads ? 'backup.progress.download.title' : 'backup.progress.title')}</h1>
        {records.length === 0 && <p className="hint">{t('backup.progress.phase.waiting')}</p>}
      </header>
      <div className="progress-cards">
        {anyUpload && <FilePreparationCard records={records} />}
        {records.map((r) => (
          <ServiceCard key={r.plugin_name} record={r} items={state.lists[r.plugin_name]?.items} now={now} limited={limited} />
        ))}
      </div>
    </div>
  );
}
