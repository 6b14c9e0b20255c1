// The recovery-phrase dialogs. Each is mounted into a node of its own and
// awaited like a prompt, so the key actions read as one sequence.
import { useMemo, useRef, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { I18nextProvider, useTranslation } from 'react-i18next';
import { useModal } from '../../foundation/modal';
import { i18n } from '../../i18n';
import { countPhrase, fillWords, PHRASE_WORDS, repeatStyles, splitPhraseWords } from './logic';

function mount<T>(render: (done: (value: T) => void) => React.ReactNode): Promise<T> {
  return new Promise((resolve) => {
    const host = document.createElement('div');
    document.body.append(host);
    const root = createRoot(host);
    const done = (value: T) => {
      root.unmount();
      host.remove();
      resolve(value);
    };
    root.render(<I18nextProvider i18n={i18n}>{render(done)}</I18nextProvider>);
  });
}

function PhraseView({ title, note, warning, phrase, onClose }: { title: string; note: string; warning?: string; phrase: string; onClose: () => void }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  const words = phrase.split(' ');
  const repeats = useMemo(() => repeatStyles(phrase.split(' ')), [phrase]);
  const ref = useRef<HTMLDivElement>(null);
  useModal(ref, onClose);
  const copy = () =>
    navigator.clipboard.writeText(phrase).then(
      () => setCopied(true),
      () => undefined,
    );
  return (
    <div className="modal-backdrop">
      <div ref={ref} tabIndex={-1} className="modal phrase-dialog" role="dialog" aria-modal="true" aria-label={title}>
        <h2>{title}</h2>
        <p className="hint">{note}</p>
        {warning && <p className="phrase-warning">{warning}</p>}
        <ol className="phrase-words">
          {words.map((w, i) => {
            const r = repeats.get(w);
            return (
              <li key={i} className={r ? `phrase-word repeat-${r.style}` : 'phrase-word'} title={r ? `${w} ×${r.count}` : undefined}>
                <span className="phrase-index">{i + 1}</span> <span className="mono">{w}</span>
              </li>
            );
          })}
        </ol>
        <div className="modal-actions">
          <button type="button" className="btn copy-phrase" onClick={() => void copy()}>
            {copied ? t('settings.backupKey.phraseCopied') : t('settings.backupKey.phraseCopy')}
          </button>
          <button type="button" className="btn primary close-phrase" onClick={onClose}>
            {t('settings.backupKey.phraseClose')}
          </button>
        </div>
      </div>
    </div>
  );
}

/** `warning`, when given, is said apart from the note: something about this key the user must know now. */
export const showRecoveryPhrase = (title: string, note: string, phrase: string, warning?: string) =>
  mount<void>((done) => <PhraseView title={title} note={note} warning={warning} phrase={phrase} onClose={() => done()} />);

function PhraseInput({ title, hint, wordList, onDone }: { title: string; hint: string; wordList: string[]; onDone: (phrase: string | null) => void }) {
  const { t } = useTranslation();
  const [fields, setFields] = useState<string[]>(() => Array(PHRASE_WORDS).fill(''));
  const refs = useRef<(HTMLInputElement | null)[]>([]);
  const list = useMemo(() => new Set(wordList), [wordList]);
  const count = countPhrase(fields, list);
  const anyInvalid = count.invalid.some(Boolean);
  const focus = (i: number) => refs.current[Math.min(PHRASE_WORDS - 1, Math.max(0, i))]?.focus();
  const dialog = useRef<HTMLDivElement>(null);
  useModal(dialog, () => onDone(null));

  const place = (at: number, words: string[]) => {
    const { fields: next, last } = fillWords(fields, at, words);
    setFields(next);
    focus(last + 1);
  };
  const onPaste = (i: number, e: React.ClipboardEvent<HTMLInputElement>) => {
    const words = splitPhraseWords(e.clipboardData.getData('text'));
    if (!words.length) return;
    e.preventDefault();
    place(i, words);
  };
  const onType = (i: number, text: string) => {
    if (!/[^A-Za-z]/.test(text)) {
      setFields((f) => f.map((v, k) => (k === i ? text : v)));
      return;
    }
    const words = splitPhraseWords(text);
    if (words.length === 0) {
      setFields((f) => f.map((v, k) => (k === i ? '' : v)));
      return;
    }
    const { fields: next, last } = fillWords(fields, i, words);
    setFields(next);
    if (words.length > 1 || i < PHRASE_WORDS - 1) focus(last + 1);
  };
  const confirm = () => onDone(fields.map((f) => f.trim().toLowerCase()).join(' '));
  return (
    <div className="modal-backdrop">
      <div ref={dialog} tabIndex={-1} className="modal phrase-input-dialog" role="dialog" aria-modal="true" aria-label={title}>
        <h2>{title}</h2>
        <p className="hint">{hint}</p>
        <datalist id="phrase-word-list">
          {wordList.map((w) => (
            <option key={w} value={w} />
          ))}
        </datalist>
        <div className="phrase-grid">
          {fields.map((value, i) => (
            <label key={i} className="phrase-cell">
              <span className="phrase-index">{i + 1}</span>
              <input
                ref={(el) => {
                  refs.current[i] = el;
                }}
                aria-label={t('settings.backupKey.phraseInputWord', { index: i + 1 })}
                className={count.invalid[i] ? 'invalid' : undefined}
                aria-invalid={count.invalid[i] || undefined}
                list="phrase-word-list"
                autoComplete="off"
                autoCorrect="off"
                autoCapitalize="off"
                spellCheck={false}
                value={value}
                onPaste={(e) => onPaste(i, e)}
                onChange={(e) => onType(i, e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && !count.complete) {
                    e.preventDefault();
                    focus(i + 1);
                  } else if (e.key === 'Enter') {
                    e.preventDefault();
                    confirm();
                  } else if (e.key === 'Backspace' && value === '' && i > 0) {
                    e.preventDefault();
                    focus(i - 1);
                  }
                }}
              />
            </label>
          ))}
        </div>
        <p className={anyInvalid ? 'fd-error phrase-status' : 'hint phrase-status'}>
          {anyInvalid ? t('settings.backupKey.phraseInputInvalid') : t('settings.backupKey.phraseInputCount', { count: count.valid })}
        </p>
        <div className="modal-actions">
          <button type="button" className="btn" onClick={() => onDone(null)}>
            {t('settings.backupKey.cancel')}
          </button>
          <button type="button" className="btn primary confirm-phrase" disabled={!count.complete} onClick={confirm}>
            {t('settings.backupKey.confirm')}
          </button>
        </div>
      </div>
    </div>
  );
}

export const askRecoveryPhrase = (title: string, hint: string, wordList: string[]) =>
  mount<string | null>((done) => <PhraseInput title={title} hint={hint} wordList={wordList} onDone={done} />);
