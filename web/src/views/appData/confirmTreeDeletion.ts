import * as cmd from '../../commands';
import type { TreeNode } from '../../commands/types';
import { confirmAction } from '../../foundation/confirm';
import { keyWarnings, mayBeInUse } from './treeLogic';
import type { TreeContext } from './treeParts';

/** Asks before a folder of the backups tree goes, with what speaks against it first; the user's own devices ask twice. */
export async function confirmTreeDeletion(node: TreeNode, ctx: TreeContext, t: (k: string, v?: Record<string, unknown>) => string): Promise<boolean> {
  const now = Date.now();
  const warnings: string[] = [];
  let self = false;
  let question: string;
  const name = node.label;
  if (node.kind === 'key') {
    question = t(node.current_key ? 'settings.cloudBackup.appData.confirmDeleteCurrentKey' : 'settings.cloudBackup.appData.confirmDeleteKey', { name });
    if (node.children) {
      const answer = await cmd.cloudTreeList(ctx.pluginName, node.children, null).catch(() => null);
      const w = keyWarnings(answer, now);
      self = w.self;
      if (w.others) warnings.push(t('settings.cloudBackup.appData.warnOthers'));
      if (w.active) warnings.push(t('settings.cloudBackup.appData.warnActiveKey'));
    }
  } else if (node.kind === 'device') {
    question = t('settings.cloudBackup.appData.confirmDeleteDevice', { name });
    self = node.this_device;
    if (!self && mayBeInUse(node.meta?.last_backup_at, now)) warnings.push(t('settings.cloudBackup.appData.warnActive'));
  } else if (node.kind === 'project') {
    question = t('settings.cloudBackup.appData.confirmDeleteProject', { name });
  } else {
    question = t('settings.cloudBackup.appData.confirmDeleteGeneration');
  }
  if (!(await confirmAction([...warnings, question].join('\n')))) return false;
  if (self && !(await confirmAction(t('settings.cloudBackup.appData.warnSelf')))) return false;
  return true;
}
