import { describe, expect, it, vi } from 'vitest';

const fake = await vi.hoisted(async () => {
  const { installFakeBridge } = await import('./fakeBridge');
  window.localStorage.clear();
  return installFakeBridge();
});

import { beginRestore, followRestore } from '../src/views/main/restoreSequence';
import type { Notice } from '../src/notices/describeError';

describe('the start-up restore begun before the window draws', () => {
  it('runs once, and hands the notices raised before the window follows it to the window', async () => {
    fake.answers.get_history_deletion_warnings = () => ['historyDeleteRecoveryRequired::first folder'];
    fake.answers.get_open_projects = () => ['/p/One', '/p/Two'];
    fake.answers.register_project = (a) => {
      if (a.path === '/p/One') throw 'historyDeleteRecoveryRequired::second folder';
      return { name: 'Two', path: a.path, newly_initialized: false };
    };
    fake.answers.get_active_project = () => '/p/Two';

    const begun = beginRestore();
    // Every notice is raised before the window mounts.
    await begun;
    const seen: Notice[] = [];
    const outcome = await followRestore((n) => seen.push(n));

    expect(outcome).toEqual({ projects: [{ name: 'Two', path: '/p/Two', newly_initialized: false }], active: '/p/Two' });
    expect(seen.map((n) => n.level)).toEqual(['warning', 'warning']);
    const later: Notice[] = [];
    await followRestore((n) => later.push(n));
    expect(later).toEqual([]);
    expect(fake.calls.filter((c) => c.command === 'get_open_projects')).toHaveLength(1);
  });
});
