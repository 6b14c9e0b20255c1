import type { BackupTargetStatus, PluginInfo, RawEntry, TreeNode, CloudScheduleView } from '../types';

const DAY = 86_400_000;
const HOUR = 3_600_000;

const PERMISSIONS = {
  read_fragments: false,
  cloud_storage: true,
  network: true,
  filesystem: 'none' as const,
  crypto: false,
  oauth: true,
  allowed_hosts: ['api.example.com'],
};

function target(name: string, display: string, enabled: boolean): PluginInfo {
  return {
    name,
    display_name: display,
    version: '0.1.0',
    extension_points: ['BackupTarget'],
    permissions: PERMISSIONS,
    enabled,
    error: null,
    settings: { fields: [] },
  };
}

export const DEMO_PLUGINS: readonly PluginInfo[] = [
  target('cloudbox', 'CloudBox', true),
  target('driftdrive', 'DriftDrive', true),
  target('nimbusstore', 'NimbusStore', true),
  target('skyvault', 'SkyVault', false),
];

export function demoTargetStatus(pluginName: string): BackupTargetStatus {
  if (pluginName === DEMO_PLUGINS[0].name) return { authorized: true, configured: true, account_email: 'artist@example.com' };
  if (pluginName === DEMO_PLUGINS[1].name) return { authorized: false, configured: true, account_email: null };
  return { authorized: false, configured: false, account_email: null };
}

export function demoSchedules(now: number): CloudScheduleView[] {
  return [{ enabled: true, plugin_name: DEMO_PLUGINS[0].name, interval_minutes: 360, next_backup_at: now + 2 * HOUR }];
}

export function demoLastSaved(now: number): Record<string, number> {
  return { [DEMO_PLUGINS[0].name]: now - 3 * HOUR };
}

const hex32 = (seed: string) => seed.repeat(Math.ceil(32 / seed.length)).slice(0, 32);
const CURRENT_KEY = `k-${hex32('3fa9c2e1')}`;
const OTHER_KEY = `k-${hex32('b07d45a6')}`;

function node(path: string[], kind: TreeNode['kind'], label: string, extra: Partial<TreeNode>): TreeNode {
  return {
    path,
    kind,
    label,
    children: null,
    size: null,
    modified_ms: null,
    meta: {},
    current_key: false,
    this_device: false,
    can_delete: true,
    generation: null,
    ...extra,
  };
}

/** One level of the stored-data tree, by the requested path. */
export function demoTreeLevel(path: readonly string[], now: number): TreeNode[] {
  const last = path[path.length - 1];
  if (path.length === 1 && last === 'keys') {
    return [CURRENT_KEY, OTHER_KEY].map((key, i) =>
      node(['keys', key], 'key', key.slice(2, 10), {
        children: ['keys', key, 'devices'],
        current_key: i === 0,
        meta: {
          created_at: String(now - 40 * DAY),
          created_by_name: i === 0 ? 'アトリエのMac' : '古いノートPC',
          chunk_bytes: String(i === 0 ? 1_283_457_024 : 402_653_184),
        },
      }),
    );
  }
  if (last === 'devices') {
    const devices = [
      { id: `d-${hex32('a1b2c3d4')}`, name: 'アトリエのMac', os: 'macos', self: true },
      { id: `d-${hex32('e5f60718')}`, name: '自宅のPC', os: 'windows', self: false },
    ];
    return devices.map((d, i) =>
      node([...path, d.id], 'device', d.name, {
        children: [...path, d.id],
        this_device: d.self,
        meta: { name: d.name, os: d.os, last_backup_at: String(now - (i + 1) * 5 * HOUR) },
      }),
    );
  }
  if (last?.startsWith('d-')) {
    const projects = ['魔法少女キャラデザ', '商店街ポスター'];
    return projects.map((name, i) => {
      const id = `p-${hex32(i === 0 ? '9c8b7a65' : '44332211')}`;
      return node([...path, id], 'project', name, {
        children: [...path, id],
        meta: {
          last_backup_at: String(now - (i + 1) * 3 * HOUR),
          logical_bytes: String(i === 0 ? 734_003_200 : 125_829_120),
          generations: String(2),
        },
      });
    });
  }
  if (last?.startsWith('p-')) {
    return [
      node([...path, 'current'], 'manifest', 'current', { can_delete: false, modified_ms: now - HOUR, size: 48_128 }),
      node([...path, 'g-1'], 'manifest', 'g-1', { generation: now - DAY, modified_ms: now - DAY, size: 47_360 }),
      node([...path, 'g-2'], 'manifest', 'g-2', { generation: now - 3 * DAY, modified_ms: now - 3 * DAY, size: 45_056 }),
    ];
  }
  return [];
}

/** Stored objects exactly as the storage holds them: two levels, then nothing. */
export function demoRawLevel(path: readonly string[], now: number): RawEntry[] {
  const modified_ms = now - DAY;
  if (path.length === 0) {
    return [
      { path: ['corvane-backups'], is_folder: true, size: null, modified_ms },
      { path: ['chunk-1f2e3d4c.bin'], is_folder: false, size: 4_194_304, modified_ms },
      { path: ['manifest-0a1b2c3d.enc'], is_folder: false, size: 48_128, modified_ms },
      { path: ['shared-lock-demo'], is_folder: false, size: 212, modified_ms },
    ];
  }
  if (path.length === 1) {
    return [
      { path: [...path, 'keys'], is_folder: true, size: null, modified_ms },
      { path: [...path, 'revoked'], is_folder: true, size: null, modified_ms },
    ];
  }
  return [];
}
