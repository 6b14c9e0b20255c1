// A small modal that asks for one line of text, or for a new passphrase typed
// twice. It is built from plain page elements so that any view, in any
// window, can await it.
import { holdModal } from '../../foundation/modal';

interface Field {
  label: string;
  type: 'password' | 'text';
  autocomplete: string;
  initial: string;
}

/** A form of labelled fields; `check` may refuse the texts with a message shown in the dialog. */
function ask(fields: Field[], okLabel: string, cancelLabel: string, check: (values: string[]) => string | null = () => null): Promise<string[] | null> {
  return new Promise((resolve) => {
    const dialog = document.createElement('dialog');
    dialog.className = 'modal passphrase-dialog';
    dialog.setAttribute('aria-label', fields[0].label);
    const form = document.createElement('form');
    const inputs = fields.map((f) => {
      const label = document.createElement('label');
      label.className = 'field';
      const text = document.createElement('span');
      text.textContent = f.label;
      const input = document.createElement('input');
      input.type = f.type;
      input.required = true;
      input.autocomplete = f.autocomplete as AutoFill;
      input.value = f.initial;
      label.append(text, input);
      form.append(label);
      return input;
    });
    const problem = document.createElement('p');
    problem.className = 'fd-error dialog-problem';
    problem.setAttribute('role', 'alert');
    problem.hidden = true;
    const actions = document.createElement('div');
    actions.className = 'modal-actions';
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.className = 'btn';
    cancel.textContent = cancelLabel;
    const ok = document.createElement('button');
    ok.type = 'submit';
    ok.className = 'btn primary';
    ok.textContent = okLabel;
    actions.append(cancel, ok);
    form.append(problem, actions);
    dialog.append(form);

    let result: string[] | null = null;
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const values = inputs.map((i) => i.value);
      const refused = check(values);
      if (refused) {
        problem.textContent = refused;
        problem.hidden = false;
        const last = inputs[inputs.length - 1];
        last.focus();
        last.select();
        return;
      }
      result = values;
      dialog.close();
    });
    cancel.addEventListener('click', () => dialog.close());
    // One Escape closes, wherever the focus is inside; the dialog's own
    // cancel handling is not left to the web view, which may want two.
    dialog.addEventListener('cancel', (e) => e.preventDefault());
    const release = holdModal(dialog, () => dialog.close());
    dialog.addEventListener('close', () => {
      release();
      dialog.remove();
      resolve(result);
    });
    document.body.append(dialog);
    dialog.showModal();
    inputs[0].focus();
    inputs[0].select();
  });
}

const one = (answer: string[] | null) => (answer === null ? null : answer[0]);

export const promptPassphrase = (prompt: string, okLabel: string, cancelLabel: string) =>
  ask([{ label: prompt, type: 'password', autocomplete: 'current-password', initial: '' }], okLabel, cancelLabel).then(one);
export const promptText = (prompt: string, initial: string, okLabel: string, cancelLabel: string) =>
  ask([{ label: prompt, type: 'text', autocomplete: 'off', initial }], okLabel, cancelLabel).then(one);

/** A passphrase chosen now: typed twice, refused with `mismatch` until both agree. */
export const promptNewPassphrase = (labels: { prompt: string; repeat: string; mismatch: string; ok: string; cancel: string }) =>
  ask(
    [
      { label: labels.prompt, type: 'password', autocomplete: 'new-password', initial: '' },
      { label: labels.repeat, type: 'password', autocomplete: 'new-password', initial: '' },
    ],
    labels.ok,
    labels.cancel,
    ([first, second]) => (first === second ? null : labels.mismatch),
  ).then(one);
