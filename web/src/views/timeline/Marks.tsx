import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { SavepointMark } from '../../commands/types';
import { Icon, type IconName } from '../../foundation/Icon';
import { NoteField } from '../../foundation/NoteField';

export type MarkKind = NonNullable<SavepointMark['kind']>;
export const MARK_KINDS: readonly MarkKind[] = ['final', 'delivered', 'favorite'];
export const NOTE_LIMIT = 200;
const ICONS: Record<MarkKind, IconName> = { favorite: 'star', delivered: 'archive', final: 'bookmark' };

export function MarkBadge({ mark }: { mark: SavepointMark }) {
  const { t } = useTranslation();
  const text = mark.kind ? t(`mark.kind.${mark.kind}`) : t('mark.noteOnly');
  return (
    // No tooltip of its own: the row shows the note under it, and the row's tip is the one that shows.
    <span className={`mark-badge mark-${mark.kind ?? 'note'}`}>
      <Icon name={mark.kind ? ICONS[mark.kind] : 'bookmark'} size={12} /> {text}
    </span>
  );
}

/** Save is offered only when the kind or the trimmed note differ from the stored mark. */
export function markChanged(mark: SavepointMark | undefined, kind: MarkKind | null, note: string): boolean {
  return kind !== (mark?.kind ?? null) || note.trim() !== (mark?.note ?? '');
}

export function MarkEditor({
  mark,
  onSave,
  onClose,
}: {
  mark: SavepointMark | undefined;
  onSave: (kind: MarkKind | null, note: string) => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const [kind, setKind] = useState<MarkKind | null>(mark?.kind ?? null);
  const [note, setNote] = useState(mark?.note ?? '');
  const noteRef = useRef<HTMLTextAreaElement>(null);
  useEffect(() => noteRef.current?.focus(), []);
  return (
    <form
      className="mark-editor"
      onSubmit={(e) => {
        e.preventDefault();
        if (markChanged(mark, kind, note)) onSave(kind, note.trim());
      }}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          e.nativeEvent.stopImmediatePropagation();
          onClose();
        }
      }}
    >
      <div className="mark-kinds" role="group" aria-label={t('mark.title')}>
        <button type="button" className="chip" aria-pressed={kind === null} onClick={() => setKind(null)}>
          {t('mark.kind.none')}
        </button>
        {MARK_KINDS.map((k) => (
          <button key={k} type="button" className="chip" aria-pressed={kind === k} onClick={() => setKind(k)}>
            <Icon name={ICONS[k]} size={12} /> {t(`mark.kind.${k}`)}
          </button>
        ))}
      </div>
      <NoteField
        ref={noteRef}
        aria-label={t('mark.noteLabel')}
        maxLength={NOTE_LIMIT}
        placeholder={t('mark.notePlaceholder')}
        value={note}
        onValue={setNote}
        onKeyDown={(e) => {
          // Enter submits the note, as it would from a one-line field; not while an input method composes.
          if (e.key !== 'Enter' || e.nativeEvent.isComposing || e.keyCode === 229) return;
          e.preventDefault();
          e.currentTarget.form?.requestSubmit();
        }}
      />
      <p className="hint">{t('mark.localHint')}</p>
      <div className="row-actions">
        <button type="button" className="btn" onClick={onClose}>
          {t('mark.cancel')}
        </button>
        <button type="submit" className="btn primary" disabled={!markChanged(mark, kind, note)}>
          {t('mark.save')}
        </button>
      </div>
    </form>
  );
}
