import { useTranslation } from 'react-i18next';
import { onSavepointProgress } from '../../commands/events';
import { Icon } from '../../foundation/Icon';
import { NoteField } from '../../foundation/NoteField';
import { FilesDone, useRunCount } from '../main/LocalRun';
import { isSaveChord } from './changeKinds';
import type { ChangesColumnProps } from './changesColumnProps';

/** The note and the button that record a save point of the changes above. */
export function Composer(p: ChangesColumnProps) {
  const { t } = useTranslation();
  const id = `note-${p.project.path}`;
  const count = p.changes.length;
  const noteMissing = p.requireSavepointNote && p.note.trim() === '';
  const saved = useRunCount(onSavepointProgress, (c) => c.project_path === p.project.path, p.saving);
  const saveTitle = !p.atLatest ? t('position.saveDisabledHint') : noteMissing ? t('savepoint.noteRequired') : undefined;
  return (
    <div className={p.atLatest ? 'composer' : 'composer disabled'}>
      <label htmlFor={id}>{count > 0 ? t('composer.summary', { count }) : p.statusLoaded ? t('composer.nothing') : t('status.checking')}</label>
      <NoteField
        id={id}
        ref={p.noteRef}
        value={p.note}
        disabled={!p.atLatest}
        placeholder={t('savepoint.placeholder')}
        title={t('composer.noteHint')}
        onValue={p.setNote}
        onKeyDown={(e) => {
          if (e.key !== 'Enter') return;
          e.preventDefault();
          if (isSaveChord(e) && p.canSave) p.onSave();
        }}
      />
      <div className="composer-actions">
        <button type="button" className="btn primary save-btn" disabled={!p.canSave} title={saveTitle} onClick={p.onSave}>
          {p.saving ? (
            <>
              <span className="spinner" aria-hidden="true" /> {t('savepoint.creating')}
            </>
          ) : (
            <>
              <Icon name="save" /> {t('action.savepoint')}
            </>
          )}
        </button>
        {p.saving && (
          <button type="button" className="btn" title={t('savepoint.cancelHint')} disabled={p.cancelling} onClick={p.onCancelSave}>
            {p.cancelling ? t('savepoint.cancelling') : t('savepoint.cancel')}
          </button>
        )}
      </div>
      {p.saving && saved && <FilesDone count={saved} />}
    </div>
  );
}
