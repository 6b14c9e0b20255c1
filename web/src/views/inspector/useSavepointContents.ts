// What the inspector lists of its loaded save point: the changes it made
// (read at once, and again on a language switch) and, once the files tab is
// opened, every file it holds; plus the image shown on the stage.
import { useCallback, useEffect, useRef, useState } from 'react';
import { getSavepointChanges, listAllFilesAt } from '../../commands';
import type { ChangeEntry } from '../../commands/types';
import { describeError, failureText } from '../../notices/describeError';
import { isImagePath } from '../files/FileTree';

export function useSavepointContents(projectPath: string, hash: string, lang: string, filesWanted: boolean) {
  const [changes, setChanges] = useState<ChangeEntry[] | null>(null);
  const [files, setFiles] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  // The image belongs to the save point it was picked in. On a switch the
  // stage renders (and asks for its preview) before the reset below runs, so
  // an image of the last save point must not be asked of the new one.
  const [preview, setPreview] = useState<{ at: string; path: string } | null>(null);
  const previewPath = preview?.at === hash ? preview.path : null;
  const setPreviewPath = useCallback((path: string | null) => setPreview(path ? { at: hash, path } : null), [hash]);
  const loadedRef = useRef(hash);
  loadedRef.current = hash;

  useEffect(() => {
    setChanges(null);
    setFiles(null);
    setError(null);
    setPreview(null);
    getSavepointChanges(projectPath, hash).then(
      (list) => {
        if (loadedRef.current !== hash) return;
        setChanges(list);
        const first = list.find((c) => c.kind !== 'deleted' && isImagePath(c.path));
        setPreview(first ? { at: hash, path: first.path } : null);
      },
      (failure) => loadedRef.current === hash && setError(describeError(failureText(failure))),
    );
  }, [projectPath, hash, lang]);

  useEffect(() => {
    if (!filesWanted || files !== null) return;
    const at = hash;
    listAllFilesAt(projectPath, at).then(
      (list) => loadedRef.current === at && setFiles(list),
      (failure) => loadedRef.current === at && setError(describeError(failureText(failure))),
    );
  }, [filesWanted, files, hash, projectPath]);

  return { changes, files, error, setError, previewPath, setPreviewPath };
}
