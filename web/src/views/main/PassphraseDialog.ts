// A small modal that asks for one line of text. It is built from plain page
// elements so that any view, in any window, can await it.

function ask(prompt: string, okLabel: string, cancelLabel: string, type: 'password' | 'text', initial: string): Promise<string | null> {
  return new Promise((resolve) => {
    const dialog = document.createElement('dialog');
    dialog.className = 'modal passphrase-dialog';
    const form = document.createElement('form');
    const label = document.createElement('label');
    label.className = 'field';
    const text = document.createElement('span');
    text.textContent = prompt;
    const input = document.createElement('input');
    input.type = type;
    input.required = true;
    input.autocomplete = type === 'password' ? 'current-password' : 'off';
    input.value = initial;
    label.append(text, input);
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
    form.append(label, actions);
    dialog.append(form);

    let result: string | null = null;
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      result = input.value;
      dialog.close();
    });
    cancel.addEventListener('click', () => dialog.close());
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve(result);
    });
    document.body.append(dialog);
    dialog.showModal();
    input.focus();
    input.select();
  });
}

export const promptPassphrase = (prompt: string, okLabel: string, cancelLabel: string) => ask(prompt, okLabel, cancelLabel, 'password', '');
export const promptText = (prompt: string, initial: string, okLabel: string, cancelLabel: string) =>
  ask(prompt, okLabel, cancelLabel, 'text', initial);
