// The folder's own options: its interval save points, the patterns it leaves
// out and, for a folder checked out from a server, whether that server is trusted.
import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import * as cmd from '../../commands';
import type { RemoteInfo } from '../../commands/types';
import { SETTINGS_UPDATED_DOM_EVENT } from '../../foundation/broadcasts';
import { confirmAction } from '../../foundation/confirm';
import { useBusy } from '../../foundation/hooks';
import { failureText, toNotice, type Notice } from '../../notices/describeError';

export function useAutoSavepoint(projectPath: string) {
  const [auto, setAuto] = useState<boolean | null>(null);
  const [minutes, setMinutes] = useState<number | null>(null);
  const { busy: changing, whileBusy } = useBusy();
  const read = useCallback(() => {
    void cmd.getAutoSavepointEnabled(projectPath).then((v) => setAuto(v === true));
    // The interval is an application setting: the text names the one chosen.
    cmd.getAutoSavepointIntervalMinutes().then(setMinutes, () => undefined);
  }, [projectPath]);
  useEffect(() => {
    read();
    window.addEventListener(SETTINGS_UPDATED_DOM_EVENT, read);
    return () => window.removeEventListener(SETTINGS_UPDATED_DOM_EVENT, read);
  }, [read]);
  const change = (on: boolean) =>
    whileBusy(async () => {
      await cmd.setAutoSavepointEnabled(projectPath, on);
      setAuto(on);
    });
  return { auto, minutes, changing, change };
}

export function useProjectPatterns(projectPath: string) {
  const [patterns, setPatterns] = useState<string[] | null>(null);
  useEffect(() => void cmd.getProjectExcludedPatterns(projectPath).then(setPatterns), [projectPath]);
  const send = async (list: string[]) => setPatterns(await cmd.setProjectExcludedPatterns(projectPath, list));
  return { patterns, send };
}

export function useRemoteConnection(projectPath: string, setNotice: (notice: Notice) => void) {
  const { t } = useTranslation();
  const [remote, setRemote] = useState<RemoteInfo | null>(null);
  const { busy, whileBusy } = useBusy();
  useEffect(() => {
    cmd.getRemoteInfo(projectPath).then(setRemote, () => setRemote(null));
  }, [projectPath]);
  const act = async (revoke: boolean) => {
    if (busy) return;
    if (revoke && !(await confirmAction(t('settings.remoteConnection.revokeConfirm')))) return;
    await whileBusy(async () => {
      try {
        setRemote(await (revoke ? cmd.revokeRemoteTrust(projectPath) : cmd.confirmRemoteConnection(projectPath)));
      } catch (f) {
        setNotice(toNotice(failureText(f), t));
      }
    });
  };
  return { remote, busy, act };
}

export type AutoSavepoint = ReturnType<typeof useAutoSavepoint>;
export type ProjectPatterns = ReturnType<typeof useProjectPatterns>;
export type RemoteConnection = ReturnType<typeof useRemoteConnection>;
