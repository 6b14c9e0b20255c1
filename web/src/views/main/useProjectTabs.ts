// The main window's open folders: restored once at start, opened, selected
// and closed, with the active one stored on the native side in order.
import { useCallback, useEffect, useReducer, useRef, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import { closeProject, getAutoSavepointEnabled, registerProject, setActiveProject, setAutoSavepointEnabled } from '../../commands';
import { pickProjectFolder } from '../../commands/pickers';
import { dispatchSettingsUpdated } from '../../foundation/broadcasts';
import { confirmAction } from '../../foundation/confirm';
import { describeThrown, logError } from '../../foundation/logging';
import { initialOpenProjects, openProjectsReducer } from '../../foundation/openProjects';
import { followRestore } from './restoreSequence';
import type { MainNotices } from './useMainNotices';

const NO_PATH = Symbol('none');

export function useProjectTabs(alive: RefObject<boolean>, { setNotice, setToast, reportError }: MainNotices) {
  const { t } = useTranslation();
  const [state, dispatch] = useReducer(openProjectsReducer, initialOpenProjects);
  const stateRef = useRef(state);
  stateRef.current = state;
  const restoring = useRef<Promise<void> | null>(null);

  // The start-up restore runs once per window; a failure of its reads reaches
  // the page's log of unhandled failures and restores nothing.
  useEffect(() => {
    if (restoring.current) return;
    const run = followRestore((n) => alive.current && setNotice(n)).then((outcome) => {
      if (alive.current) dispatch({ type: 'restore', projects: outcome.projects, active: outcome.active });
    });
    restoring.current = run.catch((failure) => {
      logError(`unhandled rejection: ${describeThrown(failure)}`);
      // Nothing could be restored: the first-use view, so that a folder can still be opened.
      if (alive.current) dispatch({ type: 'restore', projects: [], active: null });
    });
  }, [alive, setNotice]);

  // The active project is stored after the restore, one call after another.
  const lastSent = useRef<string | null | typeof NO_PATH>(NO_PATH);
  const chain = useRef<Promise<void>>(Promise.resolve());
  useEffect(() => {
    if (!state.restored) return;
    const path = state.activeProjectPath;
    if (path === lastSent.current) return;
    lastSent.current = path;
    if (path === null) return;
    chain.current = chain.current.then(() =>
      setActiveProject(path).catch((failure) => {
        lastSent.current = NO_PATH;
        reportError(failure);
      }),
    );
  }, [state.restored, state.activeProjectPath, reportError]);

  const addProject = async (path: string) => {
    setNotice(null);
    try {
      // A folder opened while the start-up restore runs waits for it, so the restore cannot drop its tab.
      await restoring.current;
      if (stateRef.current.projects.some((p) => p.path === path)) {
        dispatch({ type: 'select', path });
        return;
      }
      const project = await registerProject(path);
      dispatch({ type: 'open', project });
      if (project.newly_initialized) setToast(t('project.historyStarted'));
      const enabled = await getAutoSavepointEnabled(project.path);
      if (enabled === null) {
        const answer = await confirmAction(t('project.autoSavepointPrompt'));
        await setAutoSavepointEnabled(project.path, answer);
        dispatchSettingsUpdated();
      }
    } catch (failure) {
      reportError(failure);
    }
  };

  const selectFolder = async () => {
    const path = await pickProjectFolder(t('project.select')).catch((failure) => {
      reportError(failure);
      return null;
    });
    if (path) await addProject(path);
  };

  const closeTab = (path: string) => {
    // A failed close leaves the tab open; the command layer logs it.
    closeProject(path).then(() => dispatch({ type: 'close', path }), () => undefined);
  };

  const onPendingChange = useCallback((path: string, count: number) => dispatch({ type: 'pending', path, count }), []);

  return { state, dispatch, selectFolder, closeTab, onPendingChange };
}
