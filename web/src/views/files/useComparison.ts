// The comparison of a file with its version at the previous save point,
// while the compare tab is shown: a text diff, else a plugin's picture, else
// the reason there is none.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { compareWithPlugin, diffFileVersions } from '../../commands';
import type { PluginCompareResult, VersionDiff } from '../../commands/types';
import { currentLanguage } from '../../i18n';
import { describeError, failureText } from '../../notices/describeError';

export type Comparison =
  | { state: 'loading' }
  | { state: 'text'; diff: VersionDiff }
  | { state: 'plugin'; result: PluginCompareResult }
  | { state: 'fallback'; reason: string };

export interface ComparedVersions {
  projectPath: string;
  previousHash: string | null;
  hash: string;
  path: string;
}

export function useComparison(shown: boolean, { projectPath, previousHash, hash, path }: ComparedVersions, setError: (text: string) => void) {
  const { t } = useTranslation();
  const [comparison, setComparison] = useState<Comparison | null>(null);
  const compareGen = useRef(0);
  const failed = useRef(setError);
  failed.current = setError;
  useEffect(() => {
    setComparison(null);
    if (!shown) return;
    const gen = ++compareGen.current;
    const current = () => gen === compareGen.current;
    setComparison({ state: 'loading' });
    (async () => {
      let diff: VersionDiff;
      try {
        diff = await diffFileVersions(projectPath, previousHash, hash, path);
      } catch (failure) {
        if (current()) {
          setComparison(null);
          failed.current(describeError(failureText(failure)));
        }
        return;
      }
      if (!current()) return;
      if (diff.status === 'text' || diff.status === 'identical') {
        setComparison({ state: 'text', diff });
        return;
      }
      if (diff.status === 'tooLarge') {
        setComparison({ state: 'fallback', reason: t('file.compare.tooLarge') });
        return;
      }
      try {
        const result = await compareWithPlugin(projectPath, previousHash, hash, path, currentLanguage());
        if (current()) setComparison({ state: 'plugin', result });
      } catch (failure) {
        if (!current()) return;
        const text = failureText(failure);
        setComparison({ state: 'fallback', reason: text.includes('noCompareProvider::') ? t('file.compare.notText') : describeError(text) });
      }
    })();
  }, [shown, projectPath, hash, previousHash, path, t]);
  return comparison;
}
