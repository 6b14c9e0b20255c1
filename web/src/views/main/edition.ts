import { useEffect, useState } from 'react';
import { getEdition } from '../../commands';
import type { EditionInfo } from '../../commands/types';

// Asked once per page; every later user gets the same answer.
let answer: EditionInfo | null = null;
let asking: Promise<EditionInfo | null> | null = null;

function askEdition(): Promise<EditionInfo | null> {
  asking ??= getEdition().then(
    (info) => (answer = info),
    () => null,
  );
  return asking;
}

export function useEdition(): EditionInfo | null {
  const [info, setInfo] = useState<EditionInfo | null>(answer);
  useEffect(() => {
    let current = true;
    void askEdition().then((v) => current && setInfo(v));
    return () => {
      current = false;
    };
  }, []);
  return info;
}

export function isDebugEdition(info: EditionInfo | null): boolean {
  return info?.edition === 'debug';
}
