import * as cmd from '../../commands';
import type { PluginInfo } from '../../commands/types';

/** What a backup target's own status call answered. */
export interface TargetStatus {
  authorized: boolean;
  configured: boolean;
  email: string | null;
}

// Settings › Cloud storage and each folder's settings read a target's state
// through here alone, so the two windows never tell different stories.
// null: the target did not answer, which says nothing about its connection.
export function readTargetStatus(name: string): Promise<TargetStatus | null> {
  return cmd.getBackupTargetStatus(name).then(
    (s) => ({ authorized: s.authorized, configured: s.configured, email: s.authorized ? s.account_email : null }),
    () => null,
  );
}

/** The state a target's pill shows; null while its status is still being read. */
export function pluginState(p: PluginInfo, s: TargetStatus | null | undefined): string | null {
  if (p.error) return 'error';
  if (!p.enabled) return 'disabled';
  if (s === undefined) return null;
  if (s === null) return 'error';
  if (s.authorized) return 'connected';
  if (s.configured) return 'idle';
  return 'needsConfig';
}

/** True only once every target has answered and none is connected. */
export function noneConnected(targets: PluginInfo[], statuses: Record<string, TargetStatus | null>): boolean {
  return targets.every((p) => p.name in statuses && statuses[p.name] !== null && !statuses[p.name]?.authorized);
}
