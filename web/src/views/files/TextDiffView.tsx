import { useTranslation } from 'react-i18next';
import type { VersionDiff } from '../../commands/types';

const SIGN: Record<string, string> = { add: '+', del: '-' };

export function TextDiffView({ diff }: { diff: VersionDiff }) {
  const { t } = useTranslation();
  if (diff.status === 'identical') return <p className="diff-note">{t('file.compare.identical')}</p>;
  if (diff.added === 0 && diff.removed === 0) return <p className="diff-note">{t('file.compare.lineEndingsOnly')}</p>;
  return (
    <div className="text-diff">
      <p className="diff-summary">{t('file.compare.summary', { added: diff.added, removed: diff.removed })}</p>
      <table className="diff-table">
        <tbody>
          {diff.lines.map((line, i) =>
            line.tag === 'skip' ? (
              <tr key={i} className="diff-skip">
                <td colSpan={4}>{t('file.compare.skipped', { count: line.skipped })}</td>
              </tr>
            ) : (
              <tr key={i} className={`diff-${line.tag}`}>
                <td className="ln">{line.old ?? ''}</td>
                <td className="ln">{line.new ?? ''}</td>
                <td className="sign">{SIGN[line.tag] ?? ''}</td>
                <td className="text">{line.text}</td>
              </tr>
            ),
          )}
        </tbody>
      </table>
      {diff.truncated && <p className="diff-note">{t('file.compare.truncated')}</p>}
    </div>
  );
}
